// The console's grants: adopting the owner-signed grant of a pairing or of a restore, and
// signing commands against the stored grant.
#include "security/peersigner.h"

#include "common/failurekinds.h"
#include "security/canonicaljson.h"
#include "security/devicevault.h"
#include "security/pairingpacket.h"
#include "security/securityintent.h"
#include "security/signing.h"

namespace tessary {

using pairingpacket::integer;
using pairingpacket::listHolds;
using pairingpacket::objectAt;

namespace {

// Seconds, the unit of PeerSigner's clock. The grant check and the command body share this
// constant, so a command is not signed to live longer than the grant behind it.
constexpr qint64 commandLifetime = 45;

// Runs over every byte of the expected MAC whatever the received length, so the time
// taken tells nothing about where the two differ.
bool sameMac(const std::string &expected, const std::string &received)
{
    // A length mismatch marks the result at once. Without it, the zero that stands in for a
    // missing byte below could match a real zero, and a longer MAC would pass on its prefix.
    unsigned char difference = expected.size() == received.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i) {
        const unsigned char other = i < received.size() ? static_cast<unsigned char>(received[i]) : 0;
        difference |= static_cast<unsigned char>(expected[i]) ^ other;
    }
    return difference == 0;
}

bool equalMembers(const Json &left, const Json &right, std::initializer_list<const char *> keys)
{
    // A key that is missing counts as a mismatch, even when it is missing on both sides.
    for (const char *key : keys) {
        if (!left.contains(key) || !right.contains(key) || left[key] != right[key])
            return false;
    }
    return true;
}

void checkMac(const Json &pending, const Json &packet)
{
    // The HMAC is recomputed over the body text exactly as received. Parsing and writing the body
    // again could change its bytes and break the match.
    const std::string body = jsonText(packet, "body");
    const Json expected = PeerSigner::mac(pending.value("secret", Json()), fromStd(body));
    const auto received = signing::base64DecodeEither(jsonText(packet, "mac"));
    const auto wanted = signing::base64DecodeEither(expected["mac"].get<std::string>());
    // The test of received must come before sameMac, which dereferences it. The other value is
    // decoded from our own encoding and is dereferenced without a test.
    if (!packet.is_object() || !packet.contains("body") || !packet["body"].is_string() || !received
        || !sameMac(*wanted, *received))
        throw FormatFailure(QStringLiteral("Ответ подключения не подтверждён кодом с основного устройства"));
}

void checkResponse(const Json &response, const Json &pending, const std::string &publicKey)
{
    // The response must answer this very invitation and repeat its network, target, peer and both
    // keys. The grant's signature is checked last, once the grant is known to be an object, and
    // under the owner key held in the pending pairing.
    const bool fits = response.value("version", Json()) == Json(1)
        && jsonText(response, "kind") == "pair-response" && response.value("invitation", Json()) == pending["id"]
        && equalMembers(response, pending, {"network", "target", "peer", "owner_key", "device_key"})
        && jsonText(response, "public_key") == publicKey && response.value("grant", Json()).is_object()
        && signing::verifyObject(response["grant"], jsonText(pending, "owner_key"));
    if (!fits)
        throw FormatFailure(QStringLiteral("Подпись владельца сети не подтверждена"));
}

void checkGrantFor(const Json &grant, const Json &pending, const std::string &publicKey)
{
    // A valid owner signature does not say whom the grant is for, so subject and key must name
    // this console. A missing member reads as null here, so without the contains test a grant with
    // no subject would match a pairing with no peer.
    const bool fits = grant.value("version", Json()) == Json(1) && jsonText(grant, "kind") == "grant"
        && grant.contains("subject") && grant["subject"] == pending.value("peer", Json())
        && jsonText(grant, "subject_key") == publicKey && equalMembers(grant, pending, {"target", "network"});
    if (!fits)
        throw FormatFailure(QStringLiteral("Разрешение выдано другому пульту"));
}

// A stored record of the same host must carry the same keys and may not be newer.
void checkReplacement(const std::optional<Json> &record, const Json &pending, const Json &grant)
{
    if (!record)
        return;
    // Pairing again with a known host can renew its grant but cannot swap the owner or device key
    // under the same record.
    if (!equalMembers(*record, pending, {"owner_key", "device_key"}))
        throw FormatFailure(QStringLiteral("Смена корневого ключа требует отдельного подтверждения владельца"));
    const auto storedGrant = objectAt(*record, "grant");
    if (!storedGrant)
        return;
    const auto storedRevision = integer(pairingpacket::body(*storedGrant), "revision");
    const auto revision = integer(grant, "revision");
    // An equal revision passes, so the same packet can be adopted twice. With revision 7 stored, 6
    // is refused and 7 or 8 accepted; a grant without an integer revision is refused too.
    if (storedRevision && (!revision || *storedRevision > *revision))
        throw FormatFailure(QStringLiteral("Устаревшее разрешение не заменяет текущее"));
}

void checkRestored(const Json &restored, const Json &record, const std::string &publicKey)
{
    // There is no pairing secret in a restore, so trust rests on the stored record: same peer,
    // same keys, and a grant signed by the owner key already on file.
    const bool fits = jsonText(restored, "kind") == "pair-response" && restored.value("version", Json()) == Json(1)
        && restored.contains("peer") && restored["peer"] == record.value("peer", Json())
        && jsonText(restored, "public_key") == publicKey && equalMembers(restored, record, {"owner_key", "device_key"})
        && restored.value("grant", Json()).is_object()
        && signing::verifyObject(restored["grant"], jsonText(record, "owner_key"));
    if (!fits)
        throw FormatFailure(QStringLiteral("Восстановление не подписано прежним владельцем"));
}

void checkRestoredGrant(const Json &grant, const Json &stored, const Json &restored, const Json &record,
                        const std::string &publicKey, qint64 now)
{
    const auto notBefore = integer(grant, "not_before");
    const auto expires = integer(grant, "expires");
    // The grant must keep the id of the stored one and be valid now: at time 1000 an expires of
    // 1000 is refused and 1001 passes. Requiring an integer revision here lets storeRestored
    // dereference it without a test.
    const bool fits = grant.value("version", Json()) == Json(1) && jsonText(grant, "kind") == "grant"
        && grant.contains("id") && grant["id"] == stored.value("id", Json()) && grant.contains("subject")
        && grant["subject"] == record.value("peer", Json()) && jsonText(grant, "subject_key") == publicKey
        && equalMembers(grant, restored, {"network", "target"}) && integer(grant, "revision") && notBefore
        && expires && *notBefore <= now && *expires > now;
    if (!fits)
        throw FormatFailure(QStringLiteral("Неверная привязка восстановленного разрешения"));
}

bool grantAllows(const Json &grant, const Json &intent, const std::string &publicKey, qint64 now)
{
    const std::string action = grantActionFor(jsonText(intent, "action"));
    const auto notBefore = integer(grant, "not_before");
    const auto expires = integer(grant, "expires");
    // An action that maps to an empty name is refused. The grant must last for the command's whole
    // life: at time 1000 an expires of 1044 is too early and 1045 is enough.
    return !action.empty() && grant.contains("subject") && grant["subject"] == intent["sender"]
        && jsonText(grant, "subject_key") == publicKey && equalMembers(grant, intent, {"network", "target"})
        && notBefore && *notBefore <= now && expires && *expires >= now + commandLifetime
        && listHolds(grant.value("actions", Json()), action)
        && listHolds(grant.value("resources", Json()), "ai-workspace");
}

Json commandBody(const Json &intent, const Json &grant, const std::string &payload, qint64 now)
{
    Json body = Json::object();
    body["version"] = 1;
    body["kind"] = "command";
    body["network"] = intent["network"];
    body["id"] = intent["id"];
    body["subject"] = intent["sender"];
    body["target"] = intent["target"];
    // Id and revision tie the command to the exact grant that is sent beside it.
    body["grant_id"] = grant.value("id", Json());
    body["grant_revision"] = grant.value("revision", Json());
    body["action"] = grantActionFor(jsonText(intent, "action"));
    body["resource"] = "ai-workspace";
    body["epoch"] = 0;
    body["issued"] = now;
    body["expires"] = now + commandLifetime;
    // The payload itself stays out of the signed body and is bound to it by this hash.
    body["payload_hash"] = signing::sha256Hex(payload);
    return body;
}

} // namespace

QCoro::Task<> PeerSigner::adopt(Json packet)
{
    // The whole load, check and save goes to the vault as one exclusive step, since save writes
    // back the full state that was loaded. The bound function is static and carries its own vault
    // reference, so it reads no member of this signer.
    std::function<QCoro::Task<>()> action = std::bind(&PeerSigner::storeGrant, _vault, packet);
    co_await _vault->exclusive<void>(action);
}

QCoro::Task<> PeerSigner::storeGrant(std::shared_ptr<DeviceVault> vault, Json packet)
{
    Json state = co_await vault->state();
    std::optional<Json> pending = objectAt(state, "pair_pending");
    if (!pending)
        throw Failure(QStringLiteral("Нет ожидающего подключения пульта"));
    // The MAC comes first: the body is not parsed until it is confirmed. In the same way, the
    // grant's body is read below only after checkResponse has verified its signature.
    checkMac(*pending, packet);
    const Json response = pairingpacket::body(packet);
    const std::string publicKey = toStd(co_await vault->publicKey());
    checkResponse(response, *pending, publicKey);
    const Json grant = pairingpacket::body(response["grant"]);
    checkGrantFor(grant, *pending, publicKey);

    const std::string key = grantKey(jsonText(*pending, "network"), jsonText(*pending, "target"));
    Json grants = objectAt(state, "peer_grants").value_or(Json::object());
    checkReplacement(objectAt(grants, key.c_str()), *pending, grant);
    // The whole response is stored, not just the grant, because signIntent later needs its
    // owner_key and checkRestored its peer and keys. The pending pairing is kept and marked, and
    // one save writes both changes together.
    grants[key] = response;
    (*pending)["grant_saved"] = true;
    state["peer_grants"] = grants;
    state["pair_pending"] = *pending;
    co_await vault->save(state);
}

QCoro::Task<> PeerSigner::adoptRestored(Json packet)
{
    std::function<QCoro::Task<>()> action = std::bind(&PeerSigner::storeRestored, _vault, packet, _clock());
    co_await _vault->exclusive<void>(action);
}

QCoro::Task<> PeerSigner::storeRestored(std::shared_ptr<DeviceVault> vault, Json packet, qint64 now)
{
    const Json restored = pairingpacket::body(packet);
    Json state = co_await vault->state();
    Json grants = objectAt(state, "peer_grants").value_or(Json::object());
    // These names are not verified yet. They merely select a record, whose own keys the packet
    // must then satisfy.
    const std::string key = grantKey(jsonText(restored, "network"), jsonText(restored, "target"));
    const std::optional<Json> record = objectAt(grants, key.c_str());
    // A restore can renew a known host but cannot introduce a new one, because there would be no
    // stored owner key to check it against.
    if (!record)
        throw FormatFailure(QStringLiteral("Для первого подключения нужен QR-код владельца"));
    const std::string publicKey = toStd(co_await vault->publicKey());
    checkRestored(restored, *record, publicKey);
    const Json grant = pairingpacket::body(restored["grant"]);
    const Json stored = pairingpacket::body(record->value("grant", Json()));
    checkRestoredGrant(grant, stored, restored, *record, publicKey, now);
    // Unlike storeGrant, an older or equal revision is ignored without an error: with 7 stored, 6
    // and 7 change nothing and 8 replaces the record. A stored grant without a revision is
    // replaced.
    const auto storedRevision = integer(stored, "revision");
    if (storedRevision && *integer(grant, "revision") <= *storedRevision)
        co_return; // not newer: nothing to change
    grants[key] = restored;
    state["peer_grants"] = grants;
    co_await vault->save(state);
}

QCoro::Task<Json> PeerSigner::prepare(Json intent)
{
    // The time is read here, at the call, so a wait for the vault counts against the command's
    // lifetime.
    std::function<QCoro::Task<Json>()> action = std::bind(&PeerSigner::signIntent, _vault, intent, _clock());
    co_return co_await _vault->exclusive<Json>(action);
}

QCoro::Task<Json> PeerSigner::signIntent(std::shared_ptr<DeviceVault> vault, Json intent, qint64 now)
{
    // Equal size together with the presence of each expected key rules out extra members, which
    // would otherwise be left out of the signed payload without notice.
    bool complete = intent.is_object() && intent.size() == securityIntentKeys.size();
    for (const char *key : securityIntentKeys)
        complete = complete && intent.contains(key);
    if (!complete)
        throw FormatFailure(QStringLiteral("Некорректный состав команды"));
    const Json state = co_await vault->state();
    const Json grants = objectAt(state, "peer_grants").value_or(Json::object());
    const auto record = objectAt(grants, grantKey(jsonText(intent, "network"), jsonText(intent, "target")).c_str());
    if (!record)
        throw FormatFailure(QStringLiteral("Пульт ещё не подключён по защищённому коду основного устройства"));
    // The signature is verified again at each signing, so a grant altered in the stored state is
    // refused before its fields are used.
    if (!signing::verifyObject(record->value("grant", Json()), jsonText(*record, "owner_key")))
        throw FormatFailure(QStringLiteral("Разрешение владельца повреждено"));
    const Json grant = pairingpacket::body((*record)["grant"]);
    const std::string publicKey = toStd(co_await vault->publicKey());
    if (!grantAllows(grant, intent, publicKey, now))
        throw FormatFailure(QStringLiteral("Команда не разрешена для этого пульта"));

    Json payloadMap = Json::object();
    for (const char *key : securityIntentKeys)
        payloadMap[key] = intent[key];
    // This one string is both hashed into the command and encoded into the envelope. Serializing
    // it a second time could give other bytes and a hash that does not match.
    const std::string payload = goJson(payloadMap);
    const Json signedBody = co_await vault->sign(commandBody(intent, grant, payload, now));
    Json envelope = Json::object();
    // The envelope carries the grant as the owner signed it, next to the command signed by this
    // device.
    envelope["request"] = Json::object();
    envelope["request"]["grant"] = (*record)["grant"];
    envelope["request"]["command"] = signedBody;
    envelope["payload"] = signing::base64Encode(payload);
    co_return envelope;
}

} // namespace tessary
