/*
 * Keeps a console's one pending pairing in the vault state and builds the authenticated request
 * for it. acceptLink checks a link and stores it as "pair_pending", request adds the packet and
 * the peer to that record, and finishPending or cancelPending removes it. These changes run inside
 * the vault's exclusive section, where a static function loads the state, edits its own copy and
 * saves it whole, so one change does not overwrite another. The static functions share ownership
 * of the vault and use no signer object.
 */
#include "security/peersigner.h"

#include "common/failurekinds.h"
#include "security/canonicaljson.h"
#include "security/devicevault.h"
#include "security/pairinginvitation.h"
#include "security/pairingpacket.h"
#include "security/signing.h"

#include <QDateTime>

namespace tessary {

using pairingpacket::integer;
using pairingpacket::objectAt;

namespace {

// When four replaced invitations are kept, a further replacement is refused; the oldest is not
// dropped to make room.
constexpr size_t previousLimit = 4;

Failure noPending()
{
    // Not a format failure: the pairing runtime retries it.
    return Failure(QStringLiteral("Нет ожидающего подключения пульта"));
}

// An expired invitation without a saved grant may give way to a newer one for the same
// network, host and keys; anything else needs the person to look first.
bool replaceable(const Json &stored, const Json &invitation, qint64 now)
{
    const auto expires = integer(stored, "expires");
    // An invitation expiring at 1000 can be replaced from 1001 on. A saved grant rules replacement
    // out whatever the time.
    if (!expires || *expires >= now || stored.value("grant_saved", Json()) == Json(true))
        return false;
    for (const char *key : {"network", "target", "owner_key", "device_key"}) {
        if (stored.value(key, Json()) != invitation[key])
            return false;
    }
    return true;
}

Json requestBody(const Json &pending, const QString &network, const QString &peer, const QString &publicKey)
{
    // The secret is left out of the body; it serves only as the key of the packet's MAC.
    Json body = Json::object();
    body["version"] = 1;
    body["kind"] = "pair-request";
    body["invitation"] = pending["id"];
    body["network"] = toStd(network);
    body["target"] = pending["target"];
    body["peer"] = toStd(peer);
    body["public_key"] = toStd(publicKey);
    return body;
}

} // namespace

PeerSigner::PeerSigner(std::shared_ptr<DeviceVault> vault, Clock clock)
    : _vault(std::move(vault))
    , _clock(clock ? std::move(clock) : Clock(&PeerSigner::systemNow))
{
}

qint64 PeerSigner::systemNow()
{
    return QDateTime::currentSecsSinceEpoch();
}

std::string PeerSigner::grantKey(const std::string &network, const std::string &target)
{
    // Ids that passed PairingInvitation::parse cannot contain "|", so two different pairs never
    // give the same key.
    return network + "|" + target;
}

Json PeerSigner::mac(const Json &secret, const QString &body)
{
    const auto key = PairingInvitation::decodeKey(secret);
    if (!key)
        throw FormatFailure(QStringLiteral("Секрет подключения не в base64"));
    // The MAC covers the base64 text as sent, not the bytes it decodes to, so encoding the body
    // again in another form would break the match.
    const std::string bodyText = toStd(body);
    Json packet = Json::object();
    packet["body"] = bodyText;
    packet["mac"] = signing::base64Encode(signing::hmacSha256(*key, bodyText));
    return packet;
}

QCoro::Task<> PeerSigner::acceptLink(QString link)
{
    // One reading of the clock serves both the validity check and the replacement rule. Parsing
    // comes before the exclusive section, so a bad link never touches the vault.
    const qint64 now = _clock();
    const Json invitation = PairingInvitation::parse(link, now);
    std::function<QCoro::Task<>()> action = std::bind(&PeerSigner::storeInvitation, _vault, invitation, now);
    co_await _vault->exclusive<void>(action);
}

QCoro::Task<> PeerSigner::storeInvitation(std::shared_ptr<DeviceVault> vault, Json invitation, qint64 now)
{
    Json state = co_await vault->state();
    const std::optional<Json> stored = objectAt(state, "pair_pending");
    // Another id must earn its place through replaceable, the same id must carry the same values,
    // and with nothing stored the invitation is simply saved.
    if (stored && stored->value("id", Json()) != invitation["id"]) {
        if (!replaceable(*stored, invitation, now))
            throw FormatFailure(QStringLiteral("Сначала проверьте предыдущее подключение пульта"));
        Json previous = state.value("pair_previous", Json::array());
        if (!previous.is_array() || previous.size() >= previousLimit)
            throw FormatFailure(QStringLiteral("История подключений требует проверки"));
        previous.push_back(*stored);
        // Only the local copy changes here. The archived record and its successor reach the vault
        // in the single save below, so a failure before it leaves the old pairing in place.
        state["pair_previous"] = previous;
        state.erase("pair_pending");
    } else if (stored) {
        // Only the invitation's own keys are compared, because the stored record may also hold
        // "request" and "peer".
        for (int i = 0; i < PairingInvitation::keyCount; ++i) {
            const char *key = PairingInvitation::keys()[i];
            if (stored->value(key, Json()) != invitation[key])
                throw FormatFailure(QStringLiteral("Сохранённое подключение имеет другие ключи"));
        }
        co_return; // accepted before: nothing changes
    }
    state["pair_pending"] = invitation;
    co_await vault->save(state);
}

QCoro::Task<std::optional<Json>> PeerSigner::pending()
{
    // The local pointer keeps the vault alive during the wait even if the signer is destroyed.
    std::shared_ptr<DeviceVault> vault = _vault;
    const Json state = co_await vault->state();
    co_return objectAt(state, "pair_pending");
}

QCoro::Task<Json> PeerSigner::request(QString peer, QString network)
{
    std::function<QCoro::Task<Json>()> action = std::bind(&PeerSigner::buildRequest, _vault, peer, network, _clock());
    co_return co_await _vault->exclusive<Json>(action);
}

QCoro::Task<Json> PeerSigner::buildRequest(std::shared_ptr<DeviceVault> vault, QString peer, QString network,
                                           qint64 now)
{
    Json state = co_await vault->state();
    std::optional<Json> pending = objectAt(state, "pair_pending");
    if (!pending)
        throw noPending();
    if (jsonText(*pending, "network") != toStd(network) || !(*pending)["network"].is_string())
        throw FormatFailure(QStringLiteral("Код относится к другой сети устройств"));
    // One invitation, one packet: every later attempt sends the very same request.
    if (const auto sent = objectAt(*pending, "request"))
        co_return *sent;
    // Checked after the saved packet, so a request built in time can be repeated past the expiry,
    // while a new one cannot be built.
    const auto expires = integer(*pending, "expires");
    if (!expires || *expires <= now)
        throw FormatFailure(QStringLiteral("Код подключения истёк. Создайте новый на основном устройстве"));
    const QString publicKey = co_await vault->publicKey();
    const Json body = requestBody(*pending, network, peer, publicKey);
    const Json packet = mac((*pending)["secret"], fromStd(signing::base64Encode(goJson(body))));
    (*pending)["request"] = packet;
    (*pending)["peer"] = toStd(peer);
    state["pair_pending"] = *pending;
    // Saved before the packet is handed out, so a later attempt, even after a restart, finds the
    // same one.
    co_await vault->save(state);
    co_return packet;
}

QCoro::Task<> PeerSigner::finishPending(QString invitationId)
{
    std::function<QCoro::Task<>()> action = std::bind(&PeerSigner::dropFinished, _vault, invitationId);
    co_await _vault->exclusive<void>(action);
}

QCoro::Task<> PeerSigner::dropFinished(std::shared_ptr<DeviceVault> vault, QString invitationId)
{
    Json state = co_await vault->state();
    const auto found = state.find("pair_pending");
    // Nothing pending counts as done, so finishing again after a success does not fail.
    if (found == state.end() || found->is_null())
        co_return;
    const std::optional<Json> stored = objectAt(state, "pair_pending");
    // Without a saved grant the record is still needed, and another id means a different
    // invitation has taken its place; neither may be erased here.
    if (!stored || jsonText(*stored, "id") != toStd(invitationId) || stored->value("grant_saved", Json()) != Json(true))
        throw FormatFailure(QStringLiteral("Сохранённое подключение изменилось"));
    state.erase("pair_pending");
    co_await vault->save(state);
}

QCoro::Task<> PeerSigner::cancelPending()
{
    std::function<QCoro::Task<>()> action = std::bind(&PeerSigner::dropPending, _vault);
    co_await _vault->exclusive<void>(action);
}

QCoro::Task<> PeerSigner::dropPending(std::shared_ptr<DeviceVault> vault)
{
    Json state = co_await vault->state();
    // Unlike dropFinished, this asks for no id or saved grant. Erasing an absent key does nothing,
    // and "pair_previous" stays as it is.
    state.erase("pair_pending");
    co_await vault->save(state);
}

QCoro::Task<> PeerSigner::dispatch(Json, std::optional<QString>, Effect)
{
    throw FormatFailure(QStringLiteral("Этот пульт не является исполнителем AI-команд"));
    // Never reached, but it makes the function a coroutine, so the failure is delivered when the
    // task is awaited and not at the call.
    co_return;
}

} // namespace tessary
