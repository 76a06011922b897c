/*
 * Keeps the account's device list and network profile in step with the relay and carries out
 * device actions for both roles. refresh() is the centre: it updates the link's session, reloads
 * the cached lists, then starts the pairing or the host session that a new trust makes possible;
 * approvals, lifecycle actions and the end of a pairing come back to it. On a host, polled pairing
 * requests pass through the local broker before the relay hears of an approval. The object can be
 * destroyed during a network wait, so the coroutines hold a QPointer to it and test it before
 * touching members again.
 */
#include "relay/linkdevices.h"

#include "common/exactpattern.h"
#include "common/failurekinds.h"
#include "common/safeid.h"
#include "relay/hostsession.h"
#include "relay/ingresscommandsigner.h"
#include "relay/networklink.h"
#include "relay/networklinksession.h"
#include "relay/relayfailure.h"
#include "security/linuxsecurityingress.h"
#include "security/pairingpacket.h"
#include "security/pairingruntime.h"
#include "security/peersigner.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace tessary {
namespace {

// Ids from the relay or the screens become path segments: only the plain id forms pass.
QString deviceSegment(const QString &id)
{
    if (!isDeviceId(id))
        throw FormatFailure(QStringLiteral("Некорректный идентификатор устройства"));
    return id;
}

// Expects 32 characters from a-f and 0-9, so an id written in uppercase hex is refused, not
// converted.
QString pairingSegment(const QString &id)
{
    static const QRegularExpression pattern = exactPattern(QStringLiteral("[a-f0-9]{32}"));
    if (!pattern.match(id).hasMatch())
        throw FormatFailure(QStringLiteral("Некорректный идентификатор подключения"));
    return id;
}

// A missing "items", or one that is not an array, counts as an empty list, so callers can loop
// without a check.
Json itemsOf(const Json &answer)
{
    const Json items = answer.value("items", Json());
    return items.is_array() ? items : Json::array();
}

// Returns a copy of the first match: changing it does not change the cached list. An entry without
// an id compares as null and so matches no text.
std::optional<Json> recordOf(const Json &devices, const QString &id)
{
    for (const Json &device : devices) {
        if (device.is_object() && device.value("id", Json()) == Json(toStd(id)))
            return device;
    }
    return std::nullopt;
}

} // namespace

// The constructor makes the object a direct child of the link, which is how the next call finds
// it. Go through here and not through the constructor, or a link ends up with two device lists and
// two pairing runtimes.
LinkDevices *LinkDevices::of(NetworkLink *link)
{
    if (auto *existing = link->findChild<LinkDevices *>(QString(), Qt::FindDirectChildrenOnly))
        return existing;
    return new LinkDevices(link);
}

LinkDevices::LinkDevices(NetworkLink *link)
    : QObject(link)
    , _link(link)
{
}

LinkDevices::~LinkDevices()
{
    // The runtime's callbacks are bound to this object, and as a QObject child it is deleted only
    // after the members here are gone, so it is disposed of first.
    if (_pairing)
        _pairing->dispose();
}

// Gives null on a host, when the security gate is of another kind, and when its ingress is not a
// peer signer. A null result also empties pairingContext(), which keeps startPairing() from
// starting anything.
std::shared_ptr<PeerSigner> LinkDevices::peerSigner() const
{
    if (!_link || !_link->controlOnly())
        return {};
    std::shared_ptr<CommandSigner> security;
    try {
        security = _link->security();
    } catch (const Failure &) {
        return {}; // the vault belongs to another relay endpoint: no pairing here
    }
    const auto gate = std::dynamic_pointer_cast<IngressCommandSigner>(security);
    return gate ? std::dynamic_pointer_cast<PeerSigner>(gate->ingress()) : nullptr;
}

// Drops the cached data only; a pairing in progress is held by pausePairing().
void LinkDevices::forget()
{
    _devices = Json::array();
    _networkProfile = Json::object();
    _invite.forget();
}

// Serves as a gate and as an identity. No value means that pairing may not run now; a value names
// the relay, network and device, and submitPairing() and completeIfCurrent() compare it to notice
// that the link has moved to another one since their step began.
std::optional<PairingContext> LinkDevices::pairingContext() const
{
    if (!_link || _link->disposed() || _link->signingOut() || _link->signInRequired() || !_link->signedIn()
        || !_link->controlOnly() || _link->token().isEmpty()
        || _link->deviceId().isEmpty() || _link->networkId().isEmpty() || !peerSigner())
        return std::nullopt;
    return PairingContext{_link->base().toString(), _link->networkId(), _link->deviceId()};
}

QCoro::Task<> LinkDevices::refresh()
{
    QPointer<LinkDevices> self(this);
    QPointer<NetworkLink> link = _link;
    // Read before setSession() overwrites it: the steps below that react to a new trust need the
    // old value.
    const bool wasTrusted = link->trusted();
    const Json me = co_await link->call(QStringLiteral("/api/me"));
    if (!self || !link)
        co_return;
    const bool ownAnswer = me.value("id", Json()) == Json(toStd(link->deviceId()));
    // The network is taken only from an answer about this very device. If the link's device is A
    // and the answer carries the id B, the network becomes empty.
    const QString network = ownAnswer && me.value("network_id", Json()).is_string() ? jsonString(me, "network_id") : QString();
    const QString username = jsonString(me, "username", link->username());
    // Only a JSON true counts; a missing field, a 1 or the text "true" leaves the device
    // untrusted.
    const bool trusted = me.value("trusted", Json()) == Json(true);
    link->setSession(link->token(), link->deviceId(), network, username, trusted);
    // The relay trusts this device (again): whatever refused it before is over, and a
    // waiting host session reconnects on its next watchdog step.
    if (trusted)
        link->setSignInRequired(false);
    const Json devices = co_await link->call(QStringLiteral("/api/devices"));
    if (!self || !link)
        co_return;
    _devices = itemsOf(devices);
    // Any relay failure but a 404 is thrown on from here, and then neither the pairing start nor
    // the notification below takes place.
    co_await loadProfile();
    if (!self || !link)
        co_return;
    startPairing();
    // A console found trusted just now: the host approved it and posts the grant of the
    // pairing at once; a step now takes it in without waiting for the next retry. (Not
    // from inside a step's own completion, which is that step, and would wait on itself.)
    if (trusted && !wasTrusted && link->controlOnly() && pairingContext() && !_completing)
        co_await resumePairing();
    if (!self || !link)
        co_return;
    if (trusted && !wasTrusted)
        co_await switchOnNewlyTrustedHost();
    if (self && link)
        link->notifyListeners();
}

// A host signed in before its device was trusted has no relay session yet; the first
// refresh that finds it trusted switches the session on, unless the person chose
// otherwise ("relay-enabled.json" exists).
QCoro::Task<> LinkDevices::switchOnNewlyTrustedHost()
{
    NetworkLinkSession *lifecycle = NetworkLinkSession::of(_link);
    HostSession *host = _link->hostSession();
    if (_link->controlOnly() || !lifecycle || !host || host->enabled()
        || QFile::exists(QDir(_link->profileDirectory()).filePath(QStringLiteral("relay-enabled.json"))))
        co_return;
    co_await lifecycle->enable();
}

QCoro::Task<> LinkDevices::loadProfile()
{
    QPointer<LinkDevices> self(this);
    std::exception_ptr failure;
    try {
        const Json profile = co_await _link->call(QStringLiteral("/api/network/profile"));
        if (!self)
            co_return;
        // Stored before the next two steps, since both read the directory version from this
        // member.
        _networkProfile = profile;
        co_await adoptRestoredGrants();
        if (!self)
            co_return;
        co_await sendOwnSettings();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !self)
        co_return;
    if (relayStatus(failure) != 404)
        std::rethrow_exception(failure);
    _networkProfile = Json::object(); // no profile yet
}

// Takes in the grants the relay holds for a restored console; this needs directory version 2, a
// trusted console and a signer. The grants go in one by one, and a failure leaves the later ones
// for another refresh.
QCoro::Task<> LinkDevices::adoptRestoredGrants()
{
    const std::shared_ptr<PeerSigner> signer = peerSigner();
    if (!_link->controlOnly() || !_link->trusted() || _networkProfile.value("directory_version", Json()) != Json(2)
        || !signer)
        co_return;
    const Json answer = co_await _link->call(QStringLiteral("/api/security/restored-grants"));
    for (const Json &item : itemsOf(answer))
        co_await signer->adoptRestored(item);
}

// Reports this device's platform once. With a record whose platform is null or "unknown", it sends
// "linux" along with the known name, usage and form; when a later list carries that platform, the
// check below returns early.
QCoro::Task<> LinkDevices::sendOwnSettings()
{
    const Json version = _networkProfile.value("directory_version", Json());
    const std::optional<Json> own = recordOf(_devices, _link->deviceId());
    if ((version != Json(1) && version != Json(2)) || !own)
        co_return;
    const Json platform = own->value("platform", Json());
    if (!platform.is_null() && platform != Json("unknown"))
        co_return;
    Json settings = Json::object();
    settings["name"] = own->value("name", Json());
    settings["usage"] = own->value("usage", Json("personal"));
    settings["platform"] = "linux";
    settings["form"] = own->value("form", Json("unknown"));
    const QString path = QStringLiteral("/api/devices/") + deviceSegment(_link->deviceId()) + QStringLiteral("/settings");
    QPointer<LinkDevices> self(this);
    const Json answer = co_await _link->call(path, settings);
    if (!self || !answer.is_object())
        co_return;
    // The record found above is a copy, so the answer is merged into the cached list itself.
    for (Json &device : _devices) {
        if (device.is_object() && device.value("id", Json()) == own->value("id", Json()))
            device.update(answer);
    }
}

QCoro::Task<> LinkDevices::approve(QString deviceId)
{
    QPointer<LinkDevices> self(this);
    const QString path = QStringLiteral("/api/devices/") + deviceSegment(deviceId) + QStringLiteral("/approve");
    const Json empty = Json::object();
    co_await _link->call(path, empty);
    if (self)
        co_await refresh();
}

// Runs the local part of an action first and the relay part second, then reloads the list.
// "disconnect" has no local part and goes straight to the relay.
QCoro::Task<> LinkDevices::deviceLifecycle(QString deviceId, QString action)
{
    QPointer<LinkDevices> self(this);
    const QString path = QStringLiteral("/api/devices/") + deviceSegment(deviceId) + QStringLiteral("/lifecycle");
    const bool removes = action == QLatin1String("block") || action == QLatin1String("forget");
    // The host's own permission for the console is withdrawn before the relay is told. A failure
    // here throws, so the relay never lists a device as blocked while this host's broker has
    // refused to drop it. The host's own id is left out, as it is no peer of itself.
    if (removes && !_link->controlOnly() && !_link->networkId().isEmpty() && deviceId != _link->deviceId())
        co_await revokeLocalPeer(deviceId);
    if (!self)
        co_return;
    Json body = Json::object();
    body["action"] = toStd(action);
    if (action == QLatin1String("restore") || action == QLatin1String("unblock")) {
        const std::optional<Json> record = recordOf(_devices, deviceId);
        if (!record)
            throw StateFailure(QStringLiteral("Сначала обновите список устройств"));
        const Json generation = record->value("lifecycle_generation", Json(0));
        // The generation comes from the cached list, so an action on a device that is not in it is
        // refused above until a refresh.
        body["expected_generation"] = generation;
        if (!_link->controlOnly() && !_link->networkId().isEmpty() && _peerRestore) {
            // Called through a copy, so the callable stays alive during the await even when the
            // member is replaced or this object is destroyed.
            PeerRestore restore = _peerRestore;
            const std::optional<Json> grant = co_await restore(generation.is_number_integer() ? generation.get<qint64>() : 0, deviceId);
            if (!self)
                co_return;
            if (grant)
                body["grant"] = *grant;
        }
    }
    co_await _link->call(path, body);
    if (self)
        co_await refresh();
}

// An answer of "peer_not_enrolled" passes as success: there was nothing to withdraw, and a console
// without a local permission can still be blocked or forgotten.
QCoro::Task<> LinkDevices::revokeLocalPeer(QString deviceId)
{
    LinuxSecurityIngress ingress(LinuxSecurityIngress::directoryFor(_link->profileDirectory()));
    Json request = Json::object();
    request["op"] = "peer.revoke";
    request["network"] = toStd(_link->networkId());
    request["peer"] = toStd(deviceId);
    const Json reply = co_await ingress.sessionCall(request);
    if (reply.value("allowed", Json()) != Json(true) && reply.value("code", Json()) != Json("peer_not_enrolled"))
        throw Failure(QStringLiteral("Не удалось отозвать локальное разрешение. Действие не завершено"));
}

QCoro::Task<> LinkDevices::pollPairings()
{
    if (!_link || _link->controlOnly() || _polling || !_link->signedIn() || !_link->trusted())
        co_return;
    QPointer<LinkDevices> self(this);
    // Only one poll runs at a time; without the flag, two overlapping polls could hand the same
    // request to the broker twice.
    _polling = true;
    try {
        const Json answer = co_await _link->call(QStringLiteral("/api/security/pairings/pending"));
        for (const Json &item : itemsOf(answer)) {
            if (!self || !_link)
                break;
            co_await enrol(item);
        }
    } catch (...) {
        // The remaining items wait for the next poll.
    }
    if (self)
        _polling = false;
}

// Admits one console in a fixed order: the broker enrols it, the relay approves it, and the
// broker's answering packet is posted last. A refusal by the broker ends this item quietly; a
// failed relay call throws and ends the current poll.
QCoro::Task<> LinkDevices::enrol(Json item)
{
    const Json packet = item.value("packet", Json());
    const Json body = pairingpacket::body(packet);
    const std::string peer = jsonText(item, "peer");
    // The relay's claim about the sender must agree with the packet, and the packet must name this
    // device and this network.
    if (peer.empty() || jsonText(body, "peer") != peer
        || jsonText(body, "target") != toStd(_link->deviceId())
        || jsonText(body, "network") != toStd(_link->networkId()))
        co_return; // not for this host
    // Both ids are checked before the broker is asked, so a malformed one cannot leave a console
    // enrolled with no way to answer it.
    const QString id = pairingSegment(jsonString(item, "id"));
    const QString peerSegment = deviceSegment(fromStd(peer));
    LinuxSecurityIngress ingress(LinuxSecurityIngress::directoryFor(_link->profileDirectory()));
    Json request = Json::object();
    request["op"] = "peer.enroll";
    request["pair"] = packet;
    QPointer<LinkDevices> self(this);
    const Json reply = co_await ingress.sessionCall(request);
    if (!self || !_link || reply.value("allowed", Json()) != Json(true))
        co_return;
    // The broker took the invitation: the code shown for it is spent, and the pairing card
    // stops showing it.
    if (_invite.used(fromStd(jsonText(body, "invitation"))))
        _link->notifyListeners();
    const Json empty = Json::object();
    co_await _link->call(QStringLiteral("/api/devices/") + peerSegment + QStringLiteral("/approve"), empty);
    if (!self || !_link)
        co_return;
    Json response = Json::object();
    response["packet"] = reply.value("pair", Json());
    co_await _link->call(QStringLiteral("/api/security/pairings/") + id + QStringLiteral("/response"), response);
}

} // namespace tessary
