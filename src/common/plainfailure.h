#pragma once

#include <QNetworkReply>
#include <QString>

namespace tessary {

// What a person reads instead of the system's own words when a server cannot be reached
// or a desktop program is missing: in Russian, naming what went wrong and what to do. The
// system's text (Qt's or the C library's, in English) never reaches the screen.
namespace plainfailure {

// A request to the VELMIRAN relay (or its sign-in or update service) that got no answer.
QString network(QNetworkReply::NetworkError error);

// A desktop program that is not installed: which one, what it is for, which package brings it.
QString missingProgram(const QString &program);

} // namespace plainfailure
} // namespace tessary
