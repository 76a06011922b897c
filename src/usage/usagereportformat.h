#pragma once

#include "common/json.h"

#include <QDateTime>
#include <QString>

namespace tessary {

// How the usage page writes the relay's figures and words.
namespace UsageReportFormat {

// "—" for anything but a number; a whole number as its digits; else one decimal.
QString number(const Json &value);
// "USD " and six decimals, or "—".
QString money(const Json &value);
// A moment in the form every screen shows (personTime).
QString dateTime(const QDateTime &time);
// A row's "started_at" (seconds since the epoch) as a local date and time; "—" when absent.
QString startedAt(const Json &seconds);
QString quality(const Json &value);
QString status(const Json &value);
QString coverage(const Json &value);
QString operation(const Json &value);
// The agent account of a row as the table shows it.
QString aiAccountLabel(const Json &account);

} // namespace UsageReportFormat
} // namespace tessary
