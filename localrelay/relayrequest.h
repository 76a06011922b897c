#pragma once

#include "common/json.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QRegularExpressionMatch>
#include <QString>
#include <QUrlQuery>

namespace tessary::localrelay {

// One request as the relay received it (the path without the "/tessary" prefix).
struct RelayRequest
{
    QByteArray method;
    QString path;
    QString rawPath;                 // the path as sent, percent-encoding and all
    QUrlQuery query;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QRegularExpressionMatch match;   // of the route that took it

    QByteArray header(const QByteArray &name) const;
    QString bearer() const;          // the token after "Bearer ", or empty
    Json json() const;               // the body as JSON, null when it is not
    QString capture(int index) const { return match.captured(index); }
};

// What the relay answers. The default is 200 with an empty JSON object.
struct RelayReply
{
    int status = 200;
    QByteArray body = "{}";
    QByteArray contentType = "application/json";
    QList<QPair<QByteArray, QByteArray>> headers;
    bool stall = false;          // never answer (or, with `hold`, never finish); the connection stays open
    bool hold = false;           // write the head and the body, then stall before the announced end
    bool drop = false;           // close the connection without an answer
    qint64 contentLength = -1;   // announce another length than the body's (then close)

    static RelayReply json(const Json &value, int status = 200);
    static RelayReply error(int status, const QString &detail);
    static RelayReply text(int status, const QByteArray &body, const QByteArray &type = "text/html");
    static RelayReply stalled();
    // A 200 that announces `announced` bytes, sends `body` and then goes silent.
    static RelayReply partial(const QByteArray &body, qint64 announced);
};

} // namespace tessary::localrelay
