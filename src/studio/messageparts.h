#pragma once

#include <QString>
#include <QStringView>
#include <string_view>
#include <vector>

namespace tessary {

// A message's text cut into the parts a list draws one by one, so that a long answer is
// laid out only where it shows, and a streamed one only where it grows. A part ends after
// the first line break once it holds `kShortest` characters, or, with no break by then,
// after the last space before `kLongest` (or at `kLongest`). Where a part ends depends only
// on its own text, so appending changes the last part and adds parts after it, and the
// parts of a text that grew piece by piece are those of the same text given at once.
class MessageParts
{
public:
    static constexpr qsizetype kShortest = 1000;
    static constexpr qsizetype kLongest = 2000;

    void reset(QString text);
    void append(QStringView more);

    // At least one part, the last running to the text's end (empty for an empty text).
    qsizetype count() const { return qsizetype(_starts.size()); }
    QString part(qsizetype index) const;
    const QString &text() const { return _text; }
    // Whether `utf8` opens with exactly this text, `bytes` long in UTF-8: compared part by
    // part, so a mismatch early in a long text stops there and no whole copy is made.
    bool opens(std::string_view utf8, std::size_t bytes) const;

private:
    // Closes the last part for as long as the text decides where it ends.
    void settle();
    qsizetype endOfOpenPart() const;

    QString _text;
    std::vector<qsizetype> _starts{0};
    // Where the search for the open part's line break goes on.
    qsizetype _searched = 0;
};

} // namespace tessary
