#include "localrelay/relayrequest.h"

namespace tessary::localrelay {

QByteArray RelayRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QString RelayRequest::bearer() const
{
    const QByteArray value = header("Authorization");
    if (!value.startsWith("Bearer "))
        return {};
    return QString::fromUtf8(value.mid(7));
}

Json RelayRequest::json() const
{
    return Json::parse(body.constBegin(), body.constEnd(), nullptr, false);
}

RelayReply RelayReply::json(const Json &value, int status)
{
    RelayReply reply;
    reply.status = status;
    reply.body = compactJsonBytes(value);
    return reply;
}

RelayReply RelayReply::error(int status, const QString &detail)
{
    Json body = Json::object();
    body["detail"] = toStd(detail);
    return json(body, status);
}

RelayReply RelayReply::text(int status, const QByteArray &body, const QByteArray &type)
{
    RelayReply reply;
    reply.status = status;
    reply.body = body;
    reply.contentType = type;
    return reply;
}

RelayReply RelayReply::stalled()
{
    RelayReply reply;
    reply.stall = true;
    return reply;
}

RelayReply RelayReply::partial(const QByteArray &body, qint64 announced)
{
    RelayReply reply = text(200, body, "application/octet-stream");
    reply.contentLength = announced;
    reply.hold = true;
    return reply;
}

} // namespace tessary::localrelay
