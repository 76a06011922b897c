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
// Local "dd.MM.yyyy HH:mm"; "" for an invalid time.
QString dateTime(const QDateTime &time);
// A row's "started_at" (seconds since the epoch) as a local date and time; "—" when absent.
QString startedAt(const Json &seconds);
QString quality(const Json &value);
QString status(const Json &value);
QString coverage(const Json &value);
QString operation(const Json &value);
// The agent account of a row as the table shows it.
QString aiAccountLabel(const Json &account);
// A value of the relay as a line shows it: text as it is, a number or truth value as
// written, null as nothing and a list or map as "—"; cut to `shownText` characters and an
// ellipsis, as a table cell or a chooser holds no more.
inline constexpr qsizetype shownText = 200;
QString text(const Json &value);
QString shortened(const QString &text);

} // namespace UsageReportFormat
} // namespace tessary
