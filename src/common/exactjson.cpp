/*
 * Writes a JSON value as compact text by walking it recursively and appending to one byte array.
 * Strings and object keys go through the escaping code here, so their bytes do not depend on the
 * JSON library's own escaping; numbers, booleans and null are left to compactJsonBytes. Changing
 * any byte written here changes every digest taken over the text.
 */
#include "common/exactjson.h"

namespace tessary {

namespace {

const char hexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(QByteArray &out, char16_t unit)
{
    out += "\\u";
    out += hexDigits[(unit >> 12) & 0xf];
    out += hexDigits[(unit >> 8) & 0xf];
    out += hexDigits[(unit >> 4) & 0xf];
    out += hexDigits[unit & 0xf];
}

// Plain UTF-8 encoding in one to four bytes. U+20AC takes the three-byte branch: 0xe0 | 2, 0x80 |
// 2, 0x80 | 0x2c, which is e2 82 ac. Surrogates must not come here, since they have no valid UTF-8
// form.
void appendCodePoint(QByteArray &out, char32_t point)
{
    if (point < 0x80) {
        out += char(point);
    } else if (point < 0x800) {
        out += char(0xc0 | (point >> 6));
        out += char(0x80 | (point & 0x3f));
    } else if (point < 0x10000) {
        out += char(0xe0 | (point >> 12));
        out += char(0x80 | ((point >> 6) & 0x3f));
        out += char(0x80 | (point & 0x3f));
    } else {
        out += char(0xf0 | (point >> 18));
        out += char(0x80 | ((point >> 12) & 0x3f));
        out += char(0x80 | ((point >> 6) & 0x3f));
        out += char(0x80 | (point & 0x3f));
    }
}

// Returns false with nothing written when the unit has no short escape, which leaves the choice of
// form to the caller.
bool appendShortEscape(QByteArray &out, char16_t unit)
{
    switch (unit) {
    case u'"': out += "\\\""; return true;
    case u'\\': out += "\\\\"; return true;
    case u'\b': out += "\\b"; return true;
    case u'\t': out += "\\t"; return true;
    case u'\n': out += "\\n"; return true;
    case u'\f': out += "\\f"; return true;
    case u'\r': out += "\\r"; return true;
    default: return false;
    }
}

void appendString(QByteArray &out, QStringView text)
{
    out += '"';
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = text[i].unicode();
        if (appendShortEscape(out, unit))
            continue;
        if (unit < 0x20) {
            appendUnicodeEscape(out, unit);
        } else if (QChar::isHighSurrogate(unit) && i + 1 < size && QChar::isLowSurrogate(text[i + 1].unicode())) {
            // The two halves form one code point: d83d de00 is U+1F600, written as f0 9f 98 80.
            // The extra step keeps the low half from being read again as an unpaired one.
            appendCodePoint(out, QChar::surrogateToUcs4(unit, text[i + 1].unicode()));
            ++i;
        } else if (QChar::isSurrogate(unit)) {
            appendUnicodeEscape(out, unit);
        } else {
            appendCodePoint(out, unit);
        }
    }
    out += '"';
}

QString textOf(const Json &value)
{
    // get_ref throws when the value is not a string, so callers check the type first. Passing the
    // size keeps text after an embedded zero character.
    const auto &text = value.get_ref<const std::string &>();
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Recurses once per nesting level, so the depth of the value must be bounded beforehand.
void appendValue(QByteArray &out, const Json &value)
{
    if (value.is_string()) {
        appendString(out, textOf(value));
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const Json &element : value) {
            if (!first)
                out += ',';
            first = false;
            appendValue(out, element);
        }
        out += ']';
    } else if (value.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += ',';
            first = false;
            appendString(out, fromStd(it.key()));
            out += ':';
            appendValue(out, it.value());
        }
        out += '}';
    } else {
        // Numbers, booleans and null carry no text to escape.
        out += compactJsonBytes(value);
    }
}

} // namespace

QByteArray exactJsonString(QStringView text)
{
    QByteArray out;
    // Room for the text and its two quotes; escapes and non-ASCII characters make the array grow
    // further.
    out.reserve(text.size() + 2);
    appendString(out, text);
    return out;
}

QByteArray exactJson(const Json &value)
{
    QByteArray out;
    appendValue(out, value);
    return out;
}

} // namespace tessary
