#pragma once

#include <string_view>

namespace tessary {

// Hands `visit` each character of JSON text that stands outside its strings (the quote that
// opens a string included), in one pass; `visit` returns false to stop, and so does this.
// The scanners that bound a text before it is parsed (nesting, members, memory) share it, so
// that none of them miscounts a brace inside a string or an escaped quote.
template <typename Visit>
bool jsonOutsideStrings(std::string_view text, Visit &&visit)
{
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        if (!visit(c))
            return false;
    }
    return true;
}

} // namespace tessary
