/*
 * Turns a pasted link into an invitation object and throws a FormatFailure at the first rule it
 * breaks. dataOf takes the single query value out of the URL, decodeData turns its base64url text
 * into a JSON object, and parse then runs checkForm before checkContent. That order is needed
 * because checkContent indexes a const object, which is defined only for keys known to be present.
 */
#include "security/pairinginvitation.h"

#include "common/exactpattern.h"
#include "common/failurekinds.h"
#include "security/signing.h"

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

namespace tessary {
namespace {

const char *const invitationKeys[] = {"version", "id", "secret", "network", "target", "owner_key", "device_key",
                                      "expires"};

FormatFailure malformed()
{
    return FormatFailure(QStringLiteral("Некорректный код подключения"));
}

FormatFailure expiredOrDamaged()
{
    return FormatFailure(QStringLiteral("Код подключения истёк или повреждён"));
}

bool isDeviceId(const Json &value)
{
    static const QRegularExpression pattern = exactPattern(QStringLiteral("[A-Za-z0-9_-]{1,100}"));
    return value.is_string() && pattern.match(fromStd(value.get<std::string>())).hasMatch();
}

QString dataOf(const QString &link)
{
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid())
        throw FormatFailure(url.errorString());
    // Percent escapes are resolved here, so padding written as %3D arrives as "=". The item count
    // is tested before first(), which needs a non-empty list.
    const QList<QPair<QString, QString>> items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    if (url.scheme() != QLatin1String("velmiran") || url.host() != QLatin1String("pair") || items.size() != 1
        || items.first().first != QLatin1String("data") || link.size() > PairingInvitation::linkLimit)
        throw malformed();
    return items.first().second;
}

Json decodeData(QString data)
{
    // The link may leave off trailing padding: 43 characters get one "=", 42 get two, and a length
    // divisible by four gets none.
    while (data.size() % 4 != 0)
        data.append(QLatin1Char('='));
    const auto bytes = signing::base64UrlDecode(toStd(data));
    if (!bytes)
        throw malformed();
    // The JSON reader refuses ill-formed UTF-8 inside strings as well.
    const Json value = parseBoundedJson(*bytes);
    if (value.is_discarded() || !value.is_object())
        throw malformed();
    return value;
}

void checkForm(const Json &invitation)
{
    // Exactly eight members, with each of the eight names found below, leaves no room for an
    // unknown one.
    if (invitation.size() != PairingInvitation::keyCount)
        throw malformed();
    for (const char *key : invitationKeys) {
        if (!invitation.contains(key))
            throw malformed();
    }
    if (!isDeviceId(invitation["network"]) || !isDeviceId(invitation["target"]))
        throw malformed();
}

bool isKey(const Json &value)
{
    const auto bytes = PairingInvitation::decodeKey(value);
    // The size is that of the decoded bytes; 32 bytes are 44 characters of padded base64.
    return bytes && bytes->size() == 32;
}

void checkContent(const Json &invitation, qint64 now)
{
    static const QRegularExpression idPattern = exactPattern(QStringLiteral("[a-f0-9]{32}"));
    const Json &expires = invitation["expires"];
    if (invitation["version"] != Json(1) || !expires.is_number_integer())
        throw expiredOrDamaged();
    const qint64 until = expires.get<qint64>();
    // With now at 1000, expiry times 1001 to 1660 pass, while 1000 and 1661 are refused.
    if (until <= now || until > now + PairingInvitation::longestValidity)
        throw expiredOrDamaged();
    if (!invitation["id"].is_string() || !idPattern.match(fromStd(invitation["id"].get<std::string>())).hasMatch())
        throw expiredOrDamaged();
    if (!isKey(invitation["secret"]) || !isKey(invitation["owner_key"]) || !isKey(invitation["device_key"]))
        throw expiredOrDamaged();
}

} // namespace

const char *const *PairingInvitation::keys()
{
    // The array has no end marker, so callers must stop at keyCount.
    return invitationKeys;
}

std::optional<std::string> PairingInvitation::decodeKey(const Json &value)
{
    if (!value.is_string())
        return std::nullopt;
    return signing::base64DecodeEither(value.get<std::string>());
}

Json PairingInvitation::decode(const QString &link)
{
    return decodeData(dataOf(link));
}

Json PairingInvitation::parse(const QString &link, qint64 now)
{
    const Json invitation = decodeData(dataOf(link));
    checkForm(invitation);
    checkContent(invitation, now);
    return invitation;
}

} // namespace tessary
