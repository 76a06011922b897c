/*
 * Formats a moment for display, converting it to local time first.
 */
#include "common/persontime.h"

namespace tessary {

QString personTime(const QDateTime &time)
{
    if (!time.isValid())
        return {};
    return time.toLocalTime().toString(QStringLiteral("dd.MM.yyyy · HH:mm"));
}

} // namespace tessary
