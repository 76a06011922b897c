#include "localrelay/authchecks.h"

#include "common/crypto.h"
#include "common/exactpattern.h"
#include "common/ed25519.h"
#include "localrelay/authroutes.h"
#include "localrelay/peeruser.h"

#include <QDateTime>
#include <QRegularExpression>
#include <string_view>

namespace tessary::localrelay::authchecks {
namespace {

std::string_view view(const QByteArray &bytes)
{
    return std::string_view(bytes.constData(), size_t(bytes.size()));
}

// A text member of at most `limit` characters, or absent.
bool shortText(const Json &body, const char *key, int limit)
{
    const Json value = jsonMember(body, key);
    return value.is_null() || (value.is_string() && fromStd(value.get<std::string>()).size() <= limit);
}

} // namespace

qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

QString text(const Json &map, const char *key)
{
    return jsonString(map, key);
}

// The signed object's body when its signature verifies under the key and the body is
// exactly the given context, else none.
std::optional<Json> provenBody(const Json &proof, const QString &publicKey, const Json &context)
{
    if (!proof.is_object())
        return std::nullopt;
    const QByteArray body = QByteArray::fromBase64(text(proof, "body").toLatin1());
    const QByteArray signature = QByteArray::fromBase64(text(proof, "signature").toLatin1());
    if (!ed25519::verify(view(QByteArray::fromBase64(publicKey.toLatin1())), view(body), view(signature)))
        return std::nullopt;
    const Json parsed = relayJson(body);
    if (!parsed.is_object() || parsed != context)
        return std::nullopt;
    return parsed;
}

QString proofHash(const Json &proof)
{
    return AuthRoutes::sha256Hex(text(proof, "body") + QLatin1Char('.') + text(proof, "signature"));
}

RelayReply refused(int status, const char *detail)
{
    return RelayReply::error(status, QString::fromUtf8(detail));
}

RelayReply badSignIn()
{
    return refused(422, "Некорректный запрос входа. Обновите программу и повторите вход");
}

RelayReply waitFirst(qint64 seconds)
{
    const qint64 minutes = (seconds + 59) / 60;
    RelayReply reply = RelayReply::error(
        429, QStringLiteral("Слишком много неудачных попыток. Подождите %1 мин. и повторите").arg(minutes));
    reply.headers.append({"Retry-After", QByteArray::number(seconds)});
    return reply;
}

// A result key as a device sends it: base64url that decodes; empty for anything else.
QByteArray resultKey(const Json &body)
{
    try {
        return crypto::base64UrlDecode(jsonString(body, "result_key").toLatin1());
    } catch (const std::exception &) {
        return {};
    }
}

bool matches(const Json &value, const QRegularExpression &pattern)
{
    return value.is_string() && pattern.match(fromStd(value.get<std::string>())).hasMatch();
}

bool isPublicKey(const Json &value)
{
    static const QRegularExpression pattern = exactPattern(QStringLiteral("[A-Za-z0-9+/]{43}="));
    return matches(value, pattern) && QByteArray::fromBase64(QByteArray::fromStdString(value.get<std::string>())).size() == 32;
}

bool isRequestId(const Json &value)
{
    static const QRegularExpression pattern = exactPattern(QStringLiteral("[A-Za-z0-9_.:-]{1,128}"));
    return matches(value, pattern);
}

bool isDigest(const Json &value)
{
    static const QRegularExpression pattern = exactPattern(QStringLiteral("[a-f0-9]{64}"));
    return matches(value, pattern);
}

// What a remembered sign-in's begin must hold: a request id, the device's key, the hash
// of the result key and a secret of its own; a name and kind when given are short.
bool validBegin(const Json &body)
{
    const Json secret = jsonMember(body, "auth_secret");
    return isRequestId(jsonMember(body, "request_id")) && isPublicKey(jsonMember(body, "public_key"))
        && isDigest(jsonMember(body, "result_key_hash")) && secret.is_string() && !secret.get<std::string>().empty()
        && secret.get<std::string>().size() <= 512 && shortText(body, "device_name", 64)
        && shortText(body, "device_kind", 16) && shortText(body, "device_id", 100);
}

QString sourceOf(const RelayRequest &request)
{
    return request.user.isEmpty() ? PeerUser::source(request.peerPort, request.localPort) : request.user;
}

} // namespace tessary::localrelay::authchecks
