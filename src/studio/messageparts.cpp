#include "studio/messageparts.h"

#include <QByteArray>

#include <algorithm>

namespace tessary {

void MessageParts::reset(QString text)
{
    _text = std::move(text);
    _starts.assign(1, 0);
    _searched = 0;
    settle();
}

void MessageParts::append(QStringView more)
{
    if (more.isEmpty())
        return;
    _text.append(more);
    settle();
}

QString MessageParts::part(qsizetype index) const
{
    if (index < 0 || index >= count())
        return {};
    const qsizetype start = _starts[std::size_t(index)];
    const qsizetype end = index + 1 < count() ? _starts[std::size_t(index) + 1] : _text.size();
    return _text.mid(start, end - start);
}

bool MessageParts::opens(std::string_view utf8, std::size_t bytes) const
{
    if (utf8.size() < bytes)
        return false;
    std::size_t at = 0;
    for (qsizetype index = 0; index < count(); ++index) {
        const qsizetype start = _starts[std::size_t(index)];
        const qsizetype end = index + 1 < count() ? _starts[std::size_t(index) + 1] : _text.size();
        const QByteArray encoded = QStringView(_text).mid(start, end - start).toUtf8();
        const auto size = std::size_t(encoded.size());
        if (bytes - at < size || utf8.compare(at, size, std::string_view(encoded.constData(), size)) != 0)
            return false;
        at += size;
    }
    return at == bytes;
}

// The end of the open part once the text decides it; -1 while more text could move it. A
// part never ends at the text's end, so the last part is never an empty one left behind.
qsizetype MessageParts::endOfOpenPart() const
{
    const qsizetype start = _starts.back();
    const qsizetype size = _text.size();
    const qsizetype limit = std::min(size, start + kLongest);
    for (qsizetype at = std::max(_searched, start + kShortest - 1); at < limit; ++at) {
        if (_text[at] == QLatin1Char('\n'))
            return at + 1 < size ? at + 1 : -1;
    }
    if (size <= start + kLongest)
        return -1;
    for (qsizetype at = start + kLongest - 1; at >= start + kShortest - 1; --at) {
        if (_text[at] == QLatin1Char(' '))
            return at + 1;
    }
    // No word ends in reach: cut there, but not inside a character of two code units.
    return _text[start + kLongest - 1].isHighSurrogate() ? start + kLongest - 1 : start + kLongest;
}

void MessageParts::settle()
{
    for (qsizetype end = endOfOpenPart(); end > 0; end = endOfOpenPart()) {
        _starts.push_back(end);
        _searched = end;
    }
    // The text up to here holds no break that ends the open part; a break at the very end
    // is looked at again once more text follows it.
    const qsizetype start = _starts.back();
    qsizetype searched = std::min(_text.size(), start + kLongest);
    if (searched > 0 && _text[searched - 1] == QLatin1Char('\n'))
        --searched;
    _searched = std::max(_searched, searched);
}

} // namespace tessary
