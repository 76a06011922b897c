/*
 * Turns a block's locator into a Russian label, returning an unrecognised one unchanged.
 */
#include "tools/documentlocatorlabel.h"

#include <QRegularExpression>

namespace tessary {

QString documentLocatorLabel(const QString &locator)
{
    static const QString chars = QStringLiteral(":chars:");
    // Tested first, since the part before the marker is a locator of its own: "page:3:chars:0-50"
    // becomes "Страница 3 · символы 0-50".
    if (locator.contains(chars)) {
        const QStringList pieces = locator.split(chars);
        return documentLocatorLabel(pieces.first()) + QStringLiteral(" · символы ") + pieces.last();
    }
    if (locator.startsWith(QLatin1String("page:")))
        return QStringLiteral("Страница ") + locator.mid(5);
    if (locator.startsWith(QLatin1String("line:")))
        return QStringLiteral("Строка ") + locator.mid(5);
    if (locator.contains(QLatin1String(":paragraph:")))
        return QStringLiteral("Абзац ") + locator.mid(locator.lastIndexOf(QLatin1Char(':')) + 1);
    // Anchored at both ends, so "row:2:column:5" matches but anything with a further suffix does
    // not.
    static const QRegularExpression cell(QStringLiteral("\\Arow:(\\d+):column:(\\d+)\\z"));
    const QRegularExpressionMatch match = cell.match(locator);
    if (match.hasMatch())
        return QStringLiteral("Строка ") + match.captured(1) + QStringLiteral(", колонка ") + match.captured(2);
    return locator;
}

} // namespace tessary
