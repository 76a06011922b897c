#include "security/canonicaljson.h"

namespace tessary {

namespace {

// The replacement of one character at `text[i]`, or nullptr when it stays as it is.
const char *escapeAt(const std::string &text, size_t i, size_t &width)
{
    width = 1;
    switch (text[i]) {
    case '<':
        return "\\u003c";
    case '>':
        return "\\u003e";
    case '&':
        return "\\u0026";
    default:
        break;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
    if (static_cast<unsigned char>(text[i]) == 0xE2 && i + 2 < text.size()
        && static_cast<unsigned char>(text[i + 1]) == 0x80) {
        const auto last = static_cast<unsigned char>(text[i + 2]);
        width = 3;
        if (last == 0xA8)
            return "\\u2028";
        if (last == 0xA9)
            return "\\u2029";
        width = 1;
    }
    return nullptr;
}

} // namespace

std::string goJson(const nlohmann::ordered_json &value)
{
    // nlohmann writes \b \t \n \f \r, other controls as lowercase \u00xx and
    // everything else raw, which is the canonical compact form.
    const std::string compact = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    std::string out;
    out.reserve(compact.size() + 16);
    for (size_t i = 0; i < compact.size();) {
        size_t width = 1;
        if (const char *escaped = escapeAt(compact, i, width)) {
            out += escaped;
        } else {
            out.append(compact, i, width);
        }
        i += width;
    }
    return out;
}

} // namespace tessary
