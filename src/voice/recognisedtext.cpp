#include "voice/recognisedtext.h"

namespace tessary {
namespace {

bool dropped(char16_t unit)
{
    if (unit < 0x20)
        return unit != u'\t' && unit != u'\n';
    if (unit >= 0x7f && unit <= 0x9f)
        return true;
    return unit == 0x061c                       // Arabic letter mark
           || unit == 0x200e || unit == 0x200f  // left-to-right and right-to-left marks
           || (unit >= 0x202a && unit <= 0x202e)   // embeddings, pop, overrides
           || (unit >= 0x2066 && unit <= 0x2069);  // isolates and their pop
}

} // namespace

QString cleanRecognisedText(const QString &text)
{
    QString clean;
    clean.reserve(text.size());
    for (qsizetype index = 0; index < text.size(); ++index) {
        const char16_t unit = text.at(index).unicode();
        if (unit == u'\r') {
            // "\r\n" is one line break.
            if (index + 1 >= text.size() || text.at(index + 1) != QLatin1Char('\n'))
                clean += QLatin1Char('\n');
            continue;
        }
        if (!dropped(unit))
            clean += QChar(unit);
    }
    return clean;
}

} // namespace tessary
