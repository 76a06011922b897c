#pragma once

#include <QDateTime>
#include <QString>

namespace tessary {

// A moment as every screen shows it to a person: in the computer's own time zone, the day,
// month and year, then the hour and minute ("15.12.2026 · 21:20"). Seconds and fractions
// mean nothing to a person reading a list or a card; an invalid time gives "".
QString personTime(const QDateTime &time);

} // namespace tessary
