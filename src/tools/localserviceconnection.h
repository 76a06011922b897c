#pragma once

#include "common/json.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

namespace tessary {

// What one local service's calls are told apart by: its texts, its time limits, how large
// an answer it may send and how its error codes read.
struct LocalServiceRules
{
    // The descriptor is missing or larger than it may be.
    QString missingText;
    // "port" or "token" of the descriptor is not what it must be.
    QString badDescriptorText;
    // The answer's body is larger than the cap.
    QString tooLargeText;
    // The descriptor could not be read or is not a JSON object; the service could not be
    // reached, dropped the connection, or took too long; its answer is not a JSON object.
    QString unreadableDescriptorText;
    QString unreachableText;
    QString timeoutText;
    QString badAnswerText;

    std::chrono::milliseconds connectLimit{5000};
    // From the sent request to the answer's status line and headers.
    std::chrono::milliseconds headLimit{0};
    // From the headers to the answer's last byte: a service that sends its headers and
    // then stalls must not keep the call (and the screen waiting on it) for ever.
    std::chrono::milliseconds bodyLimit{0};
    qint64 bodyCap = 0;
    // The text for an answer other than 200, given its "error" member (null when absent).
    std::function<QString(const Json &error)> errorText;
};

// The body of one call: raw bytes (sent as they are, as application/octet-stream), else a
// JSON value, else none (no body and no content type).
struct LocalServiceBody
{
    std::optional<Json> value;
    std::optional<QByteArray> bytes;
};

// The descriptor "local-connection.json" that a local service leaves in its folder, and
// the one way of calling such a service: over HTTP on 127.0.0.1, with the descriptor read
// again for every call, the bearer token on every request, time limits on every stage and
// a cap on the answer. Nothing is kept between calls; each call has a client of its own
// that is closed, with whatever connection it holds, when the call ends.
//
// Failures: FormatFailure with the rules' texts for a missing or bad descriptor, a too
// large answer and an answer other than 200 (the error table); PlatformFailure with the
// rules' texts for everything else (unreadable descriptor, no connection, time-out,
// malformed answer).
class LocalServiceConnection
{
public:
    static constexpr qint64 kLargestDescriptor = 4096;
    static inline const QString kDescriptorName = QStringLiteral("local-connection.json");

    int port = 0;
    QString token;

    // The descriptor as the folder holds it now.
    static LocalServiceConnection read(const QString &folder, const LocalServiceRules &rules);

    // One call: `path` begins with "/" and may end in a query that is already encoded.
    static QCoro::Task<Json> call(QString folder, LocalServiceRules rules, QByteArray method, QString path,
                                  LocalServiceBody body = {});
};

} // namespace tessary
