#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

namespace tessary {

// ISO 8601 in UTC as state files keep it: "2026-01-02T03:04:05.678Z" (milliseconds always,
// the clock keeps no microseconds).
QString isoUtc(const QDateTime &time);

// Reads an ISO 8601 date and time (a "Z" or an offset, else local time) and converts it
// to UTC; none when the text is not such a time.
std::optional<QDateTime> parseIsoTime(const QString &text);

} // namespace tessary
