#pragma once

#include "common/json.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QRegularExpressionMatch>
#include <QString>
#include <QUrlQuery>
#include <memory>
#include <optional>

namespace tessary::localrelay {

class RelayLater;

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
    // The two ends of the loopback connection it came on (0 when unknown): which local
    // program, and so which user of this computer, sent it.
    quint16 peerPort = 0;
    quint16 localPort = 0;
    // That user, found when the connection was accepted ("user:<uid>", or "unknown" when
    // the kernel no longer listed it): whose share of the relay's budgets it spends.
    QString user;

    QByteArray header(const QByteArray &name) const;
    QString bearer() const;          // the token after "Bearer ", or empty
    // The body read as JSON ahead of the request's turn (JsonBodyReader), or once asked.
    mutable std::shared_ptr<const Json> parsed;

    // The body as JSON: an empty body is an empty object; a body that is not JSON, nests
    // too deep or holds an object of too many members is a discarded value. Read once.
    const Json &json() const;
    // The body's hash (resourceHash) worked out ahead of the request's turn
    // (JsonBodyReader), or once asked.
    mutable std::optional<QString> hashed;
    QString bodyHash() const;
    QString capture(int index) const { return match.captured(index); }
};

// JSON from a request or a host's frame: refused (a discarded value) when it nests deeper
// than the common bound or any object holds more than `members` members, so that neither
// the reader nor the key-ordered objects cost more than linear time.
Json relayJson(QByteArrayView bytes, int members = 512);
// A request's body as RelayRequest::json() reads it.
Json requestJson(const QByteArray &body);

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
    bool passed = false;         // not this route's: the next route that matches answers
    // Set: the answer comes later, from this (the rest of the reply is not sent).
    std::shared_ptr<RelayLater> later;

    static RelayReply json(const Json &value, int status = 200);
    static RelayReply error(int status, const QString &detail);
    static RelayReply text(int status, const QByteArray &body, const QByteArray &type = "text/html");
    static RelayReply stalled();
    // A 200 that announces `announced` bytes, sends `body` and then goes silent.
    static RelayReply partial(const QByteArray &body, qint64 announced);
    static RelayReply pass();
};

} // namespace tessary::localrelay
