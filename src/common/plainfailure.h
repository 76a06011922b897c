#pragma once

#include <QNetworkReply>
#include <QString>
#include <QUrl>

namespace tessary {

// What a person reads instead of the system's own words when a server cannot be reached
// or a desktop program is missing: in Russian, naming what went wrong and what to do. The
// system's text (Qt's or the C library's, in English) never reaches the screen.
namespace plainfailure {

// A request to the VELMIRAN relay (or its sign-in or update service) that got no answer.
QString network(QNetworkReply::NetworkError error);
// The same for a request to `url`: when it is this computer's own relay and this process
// knows why that relay does not answer (another program holds its port, it is being
// started again), that is said instead.
QString network(QNetworkReply::NetworkError error, const QUrl &url);
// What this process knows of this computer's relay on 127.0.0.1:<port>; empty clears it.
void setLoopbackProblem(quint16 port, const QString &text);

// A desktop program that is not installed: which one, what it is for, which package brings it.
QString missingProgram(const QString &program);

} // namespace plainfailure
} // namespace tessary
