/*
 * Reads headers, the bearer token and the JSON body out of a request, and builds the replies,
 * including ones flagged as stalled or held. bearer() relies on header(), error() on json(), and
 * partial() on text().
 */
#include "relay-standin/standinrequest.h"

namespace tessary::test {

QByteArray StandinRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QString StandinRequest::bearer() const
{
    const QByteArray value = header("Authorization");
    if (!value.startsWith("Bearer "))
        return {};
    return QString::fromUtf8(value.mid(7));
}

Json StandinRequest::json() const
{
    // Malformed JSON gives a discarded value instead of an exception, so callers must check the
    // type before using it.
    return Json::parse(body.constBegin(), body.constEnd(), nullptr, false);
}

StandinReply StandinReply::json(const Json &value, int status)
{
    StandinReply reply;
    reply.status = status;
    reply.body = compactJsonBytes(value);
    return reply;
}

StandinReply StandinReply::error(int status, const QString &detail)
{
    Json body = Json::object();
    body["detail"] = toStd(detail);
    return json(body, status);
}

StandinReply StandinReply::text(int status, const QByteArray &body, const QByteArray &type)
{
    StandinReply reply;
    reply.status = status;
    reply.body = body;
    reply.contentType = type;
    return reply;
}

StandinReply StandinReply::stalled()
{
    StandinReply reply;
    reply.stall = true;
    return reply;
}

StandinReply StandinReply::partial(const QByteArray &body, qint64 announced)
{
    StandinReply reply = text(200, body, "application/octet-stream");
    // The announced length is independent of the body: 10 bytes announced as 100 make a download
    // that stays incomplete.
    reply.contentLength = announced;
    reply.hold = true;
    return reply;
}

} // namespace tessary::test
