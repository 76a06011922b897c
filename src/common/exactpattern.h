#pragma once

#include <QRegularExpression>
#include <QString>

namespace tessary {

// A pattern that matches a whole text or nothing: "\A(?:…)\z". Ids and names that come
// from outside are checked with these and never with "^…$", whose "$" also matches before
// a final line feed, so that "id\n" would pass as "id" and then reach a path or a file name.
inline QRegularExpression exactPattern(const QString &body,
                                       QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(body), options);
}

} // namespace tessary
