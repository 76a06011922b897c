#pragma once

#include "common/json.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QCoroTask>
#include <optional>

namespace tessary {

// One HTTPS exchange of the sign-in protocols with the relay. Each exchange has its own
// network manager and asks the server to close the connection, so nothing of a sign-in
// lingers in a shared pool; TLS trust comes from the system plus "SSL_CERT_FILE" and
// "SSL_CERT_DIR", redirects are never followed (a bearer token must not travel on).
class SignInHttp
{
public:
    struct Limits
    {
        int connectMs = 12000;   // until the request has gone out
        int stageMs = 15000;     // the answer's head, then each pause in its body
        qint64 largestBody = 65536;
        QString tooLarge;        // the failure text of a longer body
    };
    struct Answer
    {
        int status = 0;
        QByteArray body;
    };

    // GET without a body, POST of the body as JSON with one. Transport failures and
    // time-outs throw Failure; an HTTP error status is an answer.
    static QCoro::Task<Answer> exchange(QUrl url, std::optional<Json> body, std::optional<QString> bearer,
                                        Limits limits);

    // The path without its leading "/" resolved against the base, whose own path stays in front.
    static QUrl resolve(const QUrl &base, const QString &path);
};

} // namespace tessary
