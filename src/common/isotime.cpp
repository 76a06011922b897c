/*
 * Converts between QDateTime and ISO 8601 text, with UTC as the result on both sides.
 */
#include "common/isotime.h"

#include <QTimeZone>

namespace tessary {

QString isoUtc(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

std::optional<QDateTime> parseIsoTime(const QString &text)
{
    // Ten characters is the length of a bare date, "2026-01-02"; blanks around the text are
    // refused, not trimmed.
    if (text.size() < 10 || text.trimmed() != text)
        return std::nullopt;
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid())
        return std::nullopt;
    return time.toUTC();
}

} // namespace tessary
