/*
 * Keeps the device directory of the networks and serves it over HTTP: sign-in records, trust,
 * standing, presence, auto-host leases, restored grants and the exchange of pairing packets. A
 * sign-in goes through choose(), which picks an id without changing anything, and then adopt(),
 * which writes the record; assign() runs both in one go. Requests, channel messages and pulses
 * feed the contact times that presence() turns into "online" and "last_seen". The handlers find
 * their caller through the relay and check its reach or trust before they change shared state,
 * then report the changed record's key with _relay.changed().
 */
#include "localrelay/deviceroutes.h"

#include "common/crypto.h"

#include <QDateTime>
#include <set>

namespace tessary::localrelay {
namespace {

// The parentheses make the id the route's first capture, which the handlers read with
// request.capture(1).
const QString pairingId = QStringLiteral("([a-f0-9]{32})");
// A slash is not in the set, so the id cannot run on into the "/approve" or "/settings" that
// follows it in a route.
const QString deviceId = QStringLiteral("([A-Za-z0-9_-]{1,100})");

RelayReply items(const Json &list)
{
    Json answer = Json::object();
    answer["items"] = list;
    return RelayReply::json(answer);
}

// An unknown id, one the caller cannot reach and, in the device routes, a missing session get this
// same answer, so the reply does not tell whether the id exists elsewhere.
RelayReply noDevice()
{
    return RelayReply::error(404, QStringLiteral("Устройство не найдено"));
}

// Whole seconds, for the age of pairings: prune() passes over a "_created" that is not an integer.
// Leases and presence use fractions of a second instead.
qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

// The settings a device may give itself, each a short text.
const std::map<std::string, int> settable = {{"name", 64}, {"usage", 32}, {"platform", 32}, {"form", 32}};

} // namespace

DeviceRoutes::DeviceRoutes(RelayServer &relay, AuthRoutes &auth)
    : _relay(relay)
    , _auth(auth)
{
    // The routes go in first, then the lookups the relay and the sign-in side call back into. Both
    // lookups read the same records, so a change of trust or network made here is seen at their
    // next question.
    addDevices();
    addPairings();
    relay.setDeviceNetworks([this](const QString &device) { return networkOf(device); });
    auth.deviceTrusted = [this](const QString &id) {
        const Json *found = device(id);
        return found && jsonIsTrue(*found, "trusted");
    };
    // A device is seen whenever one of its sessions asks something or its channel speaks.
    _watching.push_back(QObject::connect(&relay, &RelayServer::requestFrom, &relay,
                                         [this](const QString &token) { sawToken(token); }));
    // The message itself does not matter, only that the channel's token spoke. The connection is
    // kept because its context object is the relay, not this object.
    _watching.push_back(QObject::connect(&relay, &RelayServer::bridgeMessageFrom, &relay,
                                         [this](const QString &token, const Json &) { sawToken(token); }));
}

// The lambdas hold `this`, but Qt would drop the connections by itself only when the relay goes.
// Without this loop a later signal would call into a destroyed object.
DeviceRoutes::~DeviceRoutes()
{
    for (const QMetaObject::Connection &connection : _watching)
        QObject::disconnect(connection);
}

void DeviceRoutes::sawToken(const QString &token)
{
    // A contact counts through its session: an empty token, a token without a session or a session
    // without a device id leaves no trace.
    if (token.isEmpty())
        return;
    if (const Json *session = _auth.session(token)) {
        const QString id = jsonString(*session, "device_id");
        if (!id.isEmpty())
            seen(id, double(QDateTime::currentMSecsSinceEpoch()) / 1000.0);
    }
}

// A device's last contact outlives a restart of the relay: it is written into its record,
// at most every `kSeenGranularity` seconds, so that a device seen a moment ago is not
// shown as never seen after one.
void DeviceRoutes::seen(const QString &id, double when)
{
    // A first contact starts from 0. The larger time wins because presence() also passes the time
    // of an old pulse, which must not move the last contact back.
    double &latest = _seen[id];
    latest = std::max(latest, when);
    Json *record = _devices.find(id);
    // A device without a record still keeps its contact time in memory; there is just nothing to
    // write it into.
    if (!record)
        return;
    const Json kept = jsonMember(*record, "_last_seen");
    // With a kept time of 1000, a contact at 1000 + kSeenGranularity is written and an earlier one
    // stays in `_seen` alone. A record without a number there is written at once.
    if (kept.is_number() && latest - kept.get<double>() < kSeenGranularity)
        return;
    (*record)["_last_seen"] = latest;
    _relay.changed("devices", id);
}

// Writes out the contact times that seen() held back, so the records no longer lag by up to
// kSeenGranularity seconds. Records that already hold the same or a later time are not reported as
// changed.
void DeviceRoutes::keepSeen()
{
    for (const auto &[id, when] : _seen) {
        Json *record = _devices.find(id);
        if (!record)
            continue;
        const Json kept = jsonMember(*record, "_last_seen");
        if (kept.is_number() && kept.get<double>() >= when)
            continue;
        (*record)["_last_seen"] = when;
        _relay.changed("devices", id);
    }
}

// Null when no record has the id. The pointer leads into the list's vector, so it must not be kept
// across an append or a removal.
const Json *DeviceRoutes::device(const QString &id) const
{
    return _devices.find(id);
}

// Checks neither a caller nor whether the device is blocked; the approve route makes those checks
// itself. An unknown id is passed over.
void DeviceRoutes::trust(const QString &id)
{
    Json *record = _devices.find(id);
    if (!record)
        return;
    (*record)["trusted"] = true;
    markChanged();
    _relay.changed("devices", id);
}

// A device's network: its record's, else (a device whose record was dropped) that of its
// sessions.
QString DeviceRoutes::networkOf(const QString &id) const
{
    if (const Json *found = device(id))
        return jsonString(*found, "_network");
    // Here the record is gone, so the answer rests on what the sign-in side still knows of the
    // device.
    return _auth.networkOfDevice(id);
}

std::optional<RelayServer::Caller> DeviceRoutes::caller(const RelayRequest &request) const
{
    return _relay.caller(request);
}

// Decides without changing anything, so its answer can be given before the sign-in is complete. A
// known public key gets its old id and trust back, a blocked one is refused, and a new one gets an
// id that adopt() must still accept.
AuthRoutes::Assigned DeviceRoutes::choose(const QString &network, const Json &begin, const QString &preferredId) const
{
    const Json key = jsonMember(begin, "public_key");
    const std::vector<std::size_t> &mine = _devices.of(network);
    const bool first = mine.empty();
    const int count = int(mine.size());
    for (const std::size_t at : mine) {
        const Json &record = _devices[at];
        // The string check matters: a sign-in without a key would otherwise equal a record that
        // was made without one, and two different devices would share an id.
        if (key.is_string() && jsonMember(record, "_public_key") == key) {
            if (jsonString(record, "access_state") == QLatin1String("blocked"))
                return AuthRoutes::Assigned{QString(), false,
                                            QStringLiteral("Это устройство заблокировано в сети. Попросите владельца разблокировать его")};
            return AuthRoutes::Assigned{jsonString(record, "id"), jsonIsTrue(record, "trusted"), QString()};
        }
    }
    // A full network still takes a new device if one of its records is forgotten, since makeRoom()
    // will drop that one in adopt(). A known key has returned above, so signing in again works in
    // a full network too.
    if (count >= kDevicesPerNetwork) {
        const bool forgotten = std::any_of(mine.begin(), mine.end(), [this](std::size_t at) {
            return jsonString(_devices[at], "access_state") == QLatin1String("forgotten");
        });
        if (!forgotten)
            return AuthRoutes::Assigned{QString(), false,
                                        QStringLiteral("В сети слишком много устройств. Забудьте ненужные в «Моя сеть»")};
    }
    QString id = preferredId;
    // The preferred id is used only when no record holds it and it is not set aside; adopt()
    // refuses a set-aside id, so offering one here would end in a failed sign-in.
    if (id.isEmpty() || device(id) || _setAside.count(id))
        id = QStringLiteral("device-") + deviceRandom(18);
    // The first device of a network is trusted from the start, because there is no trusted device
    // yet that could approve it.
    return AuthRoutes::Assigned{id, first, QString()};
}

// Puts the id that choose() picked into effect. It checks the records again, since they may have
// changed between the two calls, and returns nothing when the id is set aside, blocked or held
// under another network or key.
std::optional<AuthRoutes::Assigned> DeviceRoutes::adopt(const QString &network, const Json &begin, const QString &id)
{
    if (_setAside.count(id))
        return std::nullopt;
    markChanged();
    const Json key = jsonMember(begin, "public_key");
    if (Json *known = _devices.find(id)) {
        // The same device signing in again; a record of another network or key keeps its id.
        if (jsonString(*known, "_network") != network || jsonMember(*known, "_public_key") != key
            || jsonString(*known, "access_state") == QLatin1String("blocked"))
            return std::nullopt;
        // Signing in again makes a signed-out or forgotten device active. Its trust stays as the
        // record has it, so a forgotten device, whose trust was taken, comes back untrusted.
        const QString state = jsonString(*known, "access_state");
        if (state == QLatin1String("signed_out") || state == QLatin1String("forgotten")) {
            (*known)["access_state"] = "active";
            (*known)["revoked"] = false;
            _relay.changed("devices", id);
        }
        return AuthRoutes::Assigned{id, jsonIsTrue(*known, "trusted"), QString()};
    }
    // Counted before makeRoom(): a network that loses a record to make room must not look empty
    // and so hand its trust to the newcomer.
    const bool first = _devices.countOf(network) == 0;
    makeRoom(network);
    Json made = Json::object();
    made["id"] = toStd(id);
    // Trimmed before it is cut, so leading spaces do not use up the 64 characters, the same limit
    // the settings route sets for a name.
    const QString name = jsonString(begin, "device_name").trimmed().left(64);
    made["name"] = toStd(name.isEmpty() ? QStringLiteral("Устройство") : name);
    made["platform"] = "linux";
    // Whatever is not exactly "phone" is kept as a host, a missing kind included.
    made["kind"] = jsonString(begin, "device_kind") == QLatin1String("phone") ? "phone" : "host";
    made["trusted"] = first;
    // Keys that start with an underscore stay inside the relay: the handlers that show a record
    // leave them out of the reply.
    made["_owner"] = first;
    made["access_state"] = "active";
    made["revoked"] = false;
    made["lifecycle_generation"] = 0;
    // Must be set before the append, because DeviceList may index the record by "id" and
    // "_network" right there.
    made["_network"] = toStd(network);
    made["_public_key"] = key;
    _devices.append(made);
    _relay.changed("devices", id);
    return AuthRoutes::Assigned{id, first, QString()};
}

AuthRoutes::Assigned DeviceRoutes::assign(const QString &network, const Json &begin, const QString &preferredId)
{
    const AuthRoutes::Assigned chosen = choose(network, begin, preferredId);
    if (!chosen.refusal.isEmpty())
        return chosen;
    // When adopt() declines, the caller gets a default-made Assigned and not the one chosen above.
    return adopt(network, begin, chosen.device).value_or(AuthRoutes::Assigned{});
}

// A full network makes room by dropping its longest-forgotten device.
void DeviceRoutes::makeRoom(const QString &network)
{
    const DeviceList &all = _devices;
    const std::vector<std::size_t> &mine = all.of(network);
    if (int(mine.size()) < kDevicesPerNetwork)
        return;
    // Positions run in the order the records were made, so of several forgotten devices the one
    // whose record was made first goes. If none is forgotten, nothing is dropped.
    for (const std::size_t at : mine) {
        if (jsonString(all[at], "access_state") == QLatin1String("forgotten")) {
            // Copied, because the record it is read from is gone after remove().
            const QString id = jsonString(all[at], "id");
            _devices.remove(id);
            _relay.changed("devices", id);
            _auth.forgetInstallation(id);
            // One free place is enough. The loop must not go on either: `mine` belongs to the
            // list's index, which is now stale and is rebuilt at the next lookup.
            return;
        }
    }
}

void DeviceRoutes::prune()
{
    // Age runs from the request, not from the answer. A pairing answered after 50 minutes can go
    // 10 minutes later; one without an answer stays for 24 hours. Expired entries remain until the
    // next call, which submit() makes before it adds one.
    const qint64 now = nowSeconds();
    std::erase_if(_pairings, [now](const auto &entry) {
        const Json created = jsonMember(entry.second, "_created");
        if (!created.is_number_integer())
            return false;
        const qint64 age = now - created.get<qint64>();
        return age > 24 * 3600 || (entry.second.contains("response") && age > 3600);
    });
}

void DeviceRoutes::addDevices()
{
    // The routes carry no access rule of their own; the handlers look up the caller and decide.
    _relay.route("GET", QStringLiteral("/api/devices"), [this](const RelayRequest &request) { return listDevices(request); });
    _relay.route("POST", QStringLiteral("/api/devices/") + deviceId + QStringLiteral("/approve"),
                 [this](const RelayRequest &request) { return approve(request); });
    _relay.route("POST", QStringLiteral("/api/devices/") + deviceId + QStringLiteral("/settings"),
                 [this](const RelayRequest &request) { return settings(request); });
    _relay.route("POST", QStringLiteral("/api/devices/") + deviceId + QStringLiteral("/lifecycle"),
                 [this](const RelayRequest &request) { return lifecycle(request); });
    _relay.route("GET", QStringLiteral("/api/network/profile"),
                 [this](const RelayRequest &request) { return profileOf(request); });
    _relay.route("POST", QStringLiteral("/api/network/profile"),
                 [this](const RelayRequest &request) { return rename(request); });
    _relay.route("GET", QStringLiteral("/api/security/restored-grants"),
                 [this](const RelayRequest &request) { return restoredGrantsOf(request); });
    _relay.route("POST", QStringLiteral("/api/auto-host/pulse"), [this](const RelayRequest &request) { return pulse(request); });
}

// The network's profile: its name once it was given one, the account it belongs to, and
// a directory of version 2 (devices keep their platform, consoles adopt restored grants).
RelayReply DeviceRoutes::profileOf(const RelayRequest &request) const
{
    const std::optional<RelayServer::Caller> from = caller(request);
    const Json *session = _auth.session(request.bearer());
    if (!from)
        return RelayReply::error(401, QStringLiteral("Войдите снова"));
    const QString network = from->network;
    Json profile = Json::object();
    // A network that was never named gets no "name" key at all, so a console can tell this from a
    // given name.
    const auto named = _names.find(network);
    if (named != _names.end())
        profile["name"] = toStd(named->second);
    if (session && jsonIsString(*session, "username"))
        profile["owner_name"] = (*session)["username"];
    profile["directory_version"] = 2;
    return RelayReply::json(profile);
}

// Only a trusted device of the network names it; the name is one short line.
RelayReply DeviceRoutes::rename(const RelayRequest &request)
{
    const std::optional<RelayServer::Caller> from = caller(request);
    if (!from)
        return RelayReply::error(401, QStringLiteral("Войдите снова"));
    if (!from->trusted)
        return RelayReply::error(403, QStringLiteral("Переименовать сеть может только доверенное устройство сети"));
    // Something other than a string becomes an empty name and is refused below. Trimming first
    // also means a line break at either end is dropped, while one inside the name is refused as a
    // control character.
    const Json given = jsonMember(request.json(), "name");
    const QString name = given.is_string() ? fromStd(given.get<std::string>()).trimmed() : QString();
    const bool printable = std::none_of(name.begin(), name.end(), [](QChar each) { return each.category() == QChar::Other_Control; });
    // The size counts UTF-16 units, so a character outside the basic plane, such as many emoji,
    // takes two of the places.
    if (name.isEmpty() || name.size() > kNameLength || !printable)
        return RelayReply::error(422, QStringLiteral("Название сети — от 1 до 64 символов без служебных знаков"));
    const QString network = from->network;
    _names[network] = name;
    _relay.changed("networks", network);
    return profileOf(request);
}

RelayReply DeviceRoutes::restoredGrantsOf(const RelayRequest &request) const
{
    const std::optional<RelayServer::Caller> from = caller(request);
    if (!from)
        return RelayReply::error(401, QStringLiteral("Войдите снова"));
    Json list = Json::array();
    // A device reads the grants restored for itself, one for each device that restored it; there
    // is no way here to name another device.
    const auto mine = _restoredGrants.find(from->device);
    if (mine != _restoredGrants.end()) {
        for (const auto &[host, grant] : mine->second)
            list.push_back(grant);
    }
    return items(list);
}

// The newest grant a host restored for the device replaces the one it restored before.
void DeviceRoutes::keepRestoredGrant(const QString &device, const QString &from, const Json &grant)
{
    _restoredGrants[device][from] = grant;
    _relay.changed("restored_grants", device);
}

void DeviceRoutes::forgetRestoredGrants(const QString &device)
{
    // erase() returns how many entries went, so a device without grants is not reported as
    // changed.
    if (_restoredGrants.erase(device))
        _relay.changed("restored_grants", device);
}

// The lease of a network goes to the computer that pulses while nobody holds it, and stays
// with it while it pulses; each new holder raises the epoch. Every pulse keeps its own
// computer on line for the lease's length.
RelayReply DeviceRoutes::pulse(const RelayRequest &request)
{
    const std::optional<RelayServer::Caller> from = caller(request);
    if (!from)
        return RelayReply::error(401, QStringLiteral("Войдите снова"));
    if (!from->trusted)
        return RelayReply::error(403, QStringLiteral("Сначала подтвердите это устройство в сети"));
    const Json &body = request.json();
    const Json instance = jsonMember(body, "instance_id");
    // The order of the tests matters: jsonMember() proves that "platform" is a string before the
    // const body is indexed with it, which a missing key would not survive. Sizes here are bytes.
    if (!instance.is_string() || instance.get<std::string>().empty() || instance.get<std::string>().size() > 64
        || !jsonMember(body, "platform").is_string() || body["platform"].get<std::string>().size() > 32)
        return RelayReply::error(422, QStringLiteral("Некорректный сигнал устройства"));
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    Lease &lease = _leases[from->network];
    const QString given = fromStd(instance.get<std::string>());
    // The holder is a device and an instance together. A program that starts again with a new
    // instance id has to wait until the old lease runs out, like a stranger.
    const bool holder = lease.owner == from->device && lease.instance == given;
    // If A pulses at 100, its lease runs to 100 + kLeaseSeconds. B pulsing before that changes
    // nothing and learns that A holds it; B pulsing at that moment or later takes it and the epoch
    // goes up by one. If A itself returns first, even late, the epoch stays.
    if (holder || lease.until <= now) {
        if (!holder)
            ++lease.epoch;
        lease.owner = from->device;
        lease.instance = given;
        lease.until = now + kLeaseSeconds;
    }
    _pulses[from->device] = now;
    // Holder or not, the poster gets the same fields and compares "owner" and "owner_instance"
    // with itself. "server_time" and "lease_until" are from one clock, so the time left can be
    // worked out without trusting the poster's own.
    Json answer = Json::object();
    answer["protocol"] = "auto-host-v1";
    answer["epoch"] = lease.epoch;
    answer["owner"] = toStd(lease.owner);
    answer["owner_instance"] = toStd(lease.instance);
    answer["server_time"] = now;
    answer["lease_until"] = lease.until;
    answer["execution_enabled"] = false;
    return RelayReply::json(answer);
}

RelayReply DeviceRoutes::listDevices(const RelayRequest &request)
{
    const std::optional<RelayServer::Caller> from = caller(request);
    if (!from)
        return RelayReply::error(401, QStringLiteral("Войдите снова"));
    // Gathered once before the loop: an open channel is known by its token, and the session turns
    // that into the device id presence() looks for.
    std::set<QString> online;
    for (const QString &token : _relay.bridgeTokens()) {
        if (const Json *open = _auth.session(token))
            online.insert(jsonString(*open, "device_id"));
    }
    Json list = Json::array();
    for (const std::size_t at : reachable(*from)) {
        const Json &record = _devices[at];
        const QString id = jsonString(record, "id");
        // Being in the same network is only the first sieve; the relay has the last word on each
        // device.
        if (!_relay.reaches(*from, id))
            continue;
        Json shown = Json::object();
        for (const auto &[key, value] : record.items()) {
            if (!key.starts_with('_'))
                shown[key] = value;
        }
        // This may write "_last_seen" into the record in place, but it neither adds nor removes
        // records, so the positions being walked stay right. Its values are copied last and win
        // over record keys of the same name.
        const Json seen = presence(id, online);
        for (const auto &[key, value] : seen.items())
            shown[key] = value;
        list.push_back(shown);
    }
    return items(list);
}

// The positions of the records of the caller's network, in the order they were made.
std::vector<std::size_t> DeviceRoutes::reachable(const RelayServer::Caller &caller) const
{
    // The empty name needs its own case, because the list would look it up like any other network.
    return caller.network.isEmpty() ? std::vector<std::size_t>() : _devices.of(caller.network);
}

// A device is online while a host channel of one of its sessions is open or its auto-host
// lease holds; it counts as online through a recent contact for a while after any request
// of its sessions. It was last seen at the latest of these.
Json DeviceRoutes::presence(const QString &id, const std::set<QString> &channels)
{
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    const auto pulsed = _pulses.find(id);
    const bool leased = pulsed != _pulses.end() && pulsed->second + kLeaseSeconds > now;
    const bool open = channels.count(id) > 0;
    // An open channel counts as a contact right now, a pulse only as one at its own time; seen()
    // keeps whichever is latest.
    if (open)
        seen(id, now);
    else if (pulsed != _pulses.end())
        seen(id, pulsed->second);
    // Kept before a restart of the relay: the record knows it.
    if (const Json *record = _devices.find(id); record && jsonMember(*record, "_last_seen").is_number()) {
        // After a restart `_seen` starts empty and the record fills it. While the relay runs, the
        // record may lag behind memory, so the larger of the two is taken.
        double &latest = _seen[id];
        latest = std::max(latest, (*record)["_last_seen"].get<double>());
    }
    Json shown = Json::object();
    // From here on the name `seen` means this entry and hides the method of that name called
    // above.
    const auto seen = _seen.find(id);
    const bool recent = seen != _seen.end() && seen->second + kRecentSeconds > now;
    shown["online"] = open || leased || recent;
    // The source is named only when recent contact is the sole ground for "online", so a console
    // can tell it from an open channel or a lease.
    if (!open && !leased && recent)
        shown["presence_source"] = "recent_contact";
    // Without a known contact the key is left out, so that it does not read as a contact at time
    // 0.
    if (seen != _seen.end())
        shown["last_seen"] = seen->second;
    return shown;
}

// A device is approved only by a trusted device of its own network.
RelayReply DeviceRoutes::approve(const RelayRequest &request)
{
    const std::optional<RelayServer::Caller> from = caller(request);
    Json *record = _devices.find(request.capture(1));
    if (!record || !from || !_relay.reaches(*from, request.capture(1)))
        return noDevice();
    if (!from->trusted)
        return RelayReply::error(403, QStringLiteral("Подтвердить устройство может только доверенное устройство сети"));
    // Trust and standing are separate fields: approving would leave the device blocked, so the
    // caller is told to unblock it first.
    if (jsonString(*record, "access_state") == QLatin1String("blocked"))
        return RelayReply::error(409, QStringLiteral("Устройство заблокировано. Сначала разблокируйте его"));
    (*record)["trusted"] = true;
    markChanged();
    _relay.changed("devices", request.capture(1));
    _auth.trustDevice(request.capture(1));
    // The stored record without its underscore keys; unlike the device list, this reply has no
    // presence in it.
    Json shown = Json::object();
    for (const auto &[key, value] : record->items()) {
        if (!key.starts_with('_'))
            shown[key] = value;
    }
    return RelayReply::json(shown);
}

// A device names itself: only the settings listed, each a short text; never its trust.
RelayReply DeviceRoutes::settings(const RelayRequest &request)
{
    const std::optional<RelayServer::Caller> from = caller(request);
    Json *record = _devices.find(request.capture(1));
    // The id in the path must be the caller's own, so even a trusted device cannot set another's
    // name here.
    if (!record || !from || request.capture(1) != from->device)
        return noDevice();
    const Json &body = request.json();
    // The whole body is checked before the first write, so one bad value leaves the record as it
    // was. Unknown keys, "trusted" among them, are passed over without an error.
    for (const auto &[key, value] : body.items()) {
        const auto allowed = settable.find(key);
        if (allowed == settable.end())
            continue;
        // The length is taken after the conversion, in UTF-16 units: a name of 64 Cyrillic letters
        // passes, though it is 128 bytes long in UTF-8.
        if (!value.is_string() || fromStd(value.get<std::string>()).size() > allowed->second)
            return RelayReply::error(422, QStringLiteral("Некорректные настройки устройства"));
    }
    // Goes over the permitted keys and not over the body, so nothing else can reach the record.
    for (const auto &[key, limit] : settable) {
        if (body.contains(key))
            (*record)[key] = body[key];
    }
    markChanged();
    _relay.changed("devices", request.capture(1));
    Json shown = Json::object();
    for (const auto &[key, value] : record->items()) {
        if (!key.starts_with('_'))
            shown[key] = value;
    }
    return RelayReply::json(shown);
}

// A trusted device of the network changes a device's standing: "disconnect" ends its
// sign-in, "block" also refuses its next ones, "forget" also takes its trust; "restore"
// and "unblock" bring it back when the caller saw its latest generation.
RelayReply DeviceRoutes::lifecycle(const RelayRequest &request)
{
    const QString id = request.capture(1);
    const std::optional<RelayServer::Caller> from = caller(request);
    if (!from || !_relay.reaches(*from, id))
        return noDevice();
    if (!from->trusted)
        return RelayReply::error(403, QStringLiteral("Изменить устройство может только доверенное устройство сети"));
    const Json &body = request.json();
    const QString action = jsonString(body, "action");
    static const std::set<QString> actions = {QStringLiteral("disconnect"), QStringLiteral("block"), QStringLiteral("forget"),
                                              QStringLiteral("restore"), QStringLiteral("unblock")};
    if (!actions.count(action))
        return RelayReply::error(422, QStringLiteral("Некорректное действие с устройством"));
    // What a host restored for the device it brings back: a signed packet the device adopts.
    const bool bringsBack = action == QLatin1String("restore") || action == QLatin1String("unblock");
    const Json grant = jsonMember(body, "grant");
    // A grant is optional, but one that is given must come with "restore" or "unblock", be an
    // object with a text "body" and fit kGrantSize in compact form. It is refused here, before the
    // record changes.
    if (!grant.is_null() && (!bringsBack || !grant.is_object() || !jsonIsString(grant, "body")
                             || qint64(compactJson(grant).size()) > kGrantSize))
        return RelayReply::error(422, QStringLiteral("Некорректное восстановленное разрешение"));
    // A device can be reachable through its sessions alone. Without a record the change of
    // standing is skipped, yet a grant that came along is still kept below.
    Json *record = _devices.find(id);
    if (record) {
        // A missing generation counts as 0 on both sides. If the record is at 3, a restore that
        // expects 2 gets a 409, and one that expects 3 goes through and leaves it at 4. Ending a
        // device's access is not compared, so a stale list cannot hold it up.
        const Json generation = jsonMember(*record, "lifecycle_generation", Json(0));
        if ((action == QLatin1String("restore") || action == QLatin1String("unblock"))
            && jsonMember(body, "expected_generation", Json(0)) != generation)
            return RelayReply::error(409, QStringLiteral("Список устройств изменился. Обновите его и повторите"));
        // Only the standing comes back. An unblocked device still has the trust it had, while a
        // forgotten one stays untrusted until it is approved again.
        if (action == QLatin1String("restore") || action == QLatin1String("unblock")) {
            (*record)["access_state"] = "active";
            (*record)["revoked"] = false;
        } else {
            (*record)["access_state"] = action == QLatin1String("disconnect") ? "signed_out"
                : action == QLatin1String("block")                          ? "blocked"
                                                                              : "forgotten";
            (*record)["revoked"] = true;
            // A forgotten device is not restored from its installation key either.
            if (action == QLatin1String("forget")) {
                (*record)["trusted"] = false;
                _auth.forgetInstallation(id);
            }
            // The new standing alone would leave open sessions running, so they end here, and the
            // grants restored for the device go with its access.
            _auth.endSessionsOf(id);
            forgetRestoredGrants(id);
        }
        (*record)["lifecycle_generation"] = generation.is_number_integer() ? generation.get<qint64>() + 1 : 1;
        markChanged();
        _relay.changed("devices", id);
    }
    // Kept under the caller's device, so grants from two hosts stand side by side and a new one
    // from the same host replaces its old one.
    if (grant.is_object())
        keepRestoredGrant(id, from->device, grant);
    return RelayReply::json(Json::object());
}

void DeviceRoutes::addPairings()
{
    _relay.route("GET", QStringLiteral("/api/security/pairings/pending"), [this](const RelayRequest &request) {
        // Without a session the list is simply empty, not a 401, since no pairing can match.
        const std::optional<RelayServer::Caller> from = caller(request);
        Json list = Json::array();
        for (const auto &[id, pairing] : _pairings) {
            // A pairing is shown to its target until it is answered, and only while the target can
            // still reach the device that asked.
            if (from && jsonString(pairing, "target") == from->device && !pairing.contains("response")
                && _relay.reaches(*from, jsonString(pairing, "peer"))) {
                Json item = Json::object();
                item["id"] = pairing["id"];
                item["peer"] = pairing["peer"];
                item["packet"] = pairing["packet"];
                list.push_back(item);
            }
        }
        return items(list);
    });
    _relay.route("POST", QStringLiteral("/api/security/pairings/") + pairingId,
                 [this](const RelayRequest &request) { return submit(request); });
    _relay.route("POST", QStringLiteral("/api/security/pairings/") + pairingId + QStringLiteral("/response"),
                 [this](const RelayRequest &request) { return respond(request); });
    _relay.route("GET", QStringLiteral("/api/security/pairings/") + pairingId + QStringLiteral("/result"),
                 [this](const RelayRequest &request) { return result(request); });
}

RelayReply DeviceRoutes::submit(const RelayRequest &request)
{
    const QString id = request.capture(1);
    const Json &body = request.json();
    const std::optional<RelayServer::Caller> from = caller(request);
    if (!from)
        return RelayReply::error(401, QStringLiteral("Войдите снова"));
    if (!jsonIsObject(body, "packet") || !jsonIsString(body, "target") || compactJson(body["packet"]).size() > 16 * 1024)
        return RelayReply::error(422, QStringLiteral("Некорректный запрос подключения"));
    if (!_relay.reaches(*from, jsonString(body, "target")))
        return noDevice();
    // The asking device is taken from the session, not from the body, so a request cannot speak
    // for another device.
    const QString peer = from->device;
    const auto found = _pairings.find(id);
    // The id comes from the requester, which may safely send the same request again: the same
    // packet from the same peer gets the same empty reply and adds nothing. Another packet or peer
    // under that id is a conflict.
    if (found != _pairings.end() && (found->second["packet"] != body["packet"] || jsonString(found->second, "peer") != peer))
        return RelayReply::error(409, QStringLiteral("Подключение уже запрошено другим устройством"));
    if (found == _pairings.end()) {
        // Runs before the count, so that expired pairings do not use up the network's places.
        prune();
        // Counts by the asking device, as far as the caller can reach it. Answered pairings count
        // too until prune() drops them.
        const auto mine = std::count_if(_pairings.begin(), _pairings.end(), [&](const auto &entry) {
            return _relay.reaches(*from, jsonString(entry.second, "peer"));
        });
        if (mine >= kPairingsPerNetwork)
            return RelayReply::error(507, QStringLiteral("Слишком много незавершённых подключений. Повторите позже"));
        Json pairing = Json::object();
        pairing["id"] = toStd(id);
        pairing["peer"] = toStd(peer);
        pairing["target"] = body["target"];
        pairing["packet"] = body["packet"];
        pairing["_created"] = nowSeconds();
        _pairings[id] = pairing;
    }
    return RelayReply::json(Json::object());
}

RelayReply DeviceRoutes::respond(const RelayRequest &request)
{
    const auto found = _pairings.find(request.capture(1));
    const std::optional<RelayServer::Caller> from = caller(request);
    const Json &body = request.json();
    // Only the device the request was meant for may answer; for others the pairing does not seem
    // to exist.
    if (found == _pairings.end() || !from || jsonString(found->second, "target") != from->device)
        return RelayReply::error(404, QStringLiteral("Подключение не найдено"));
    if (!jsonIsObject(body, "packet") || compactJson(body["packet"]).size() > 16 * 1024)
        return RelayReply::error(422, QStringLiteral("Некорректный ответ подключения"));
    // One write does three things: the pairing leaves the pending list, result() reports it
    // complete and prune() applies the shorter limit. A second answer replaces the first.
    found->second["response"] = body["packet"];
    return RelayReply::json(Json::object());
}

RelayReply DeviceRoutes::result(const RelayRequest &request)
{
    const auto found = _pairings.find(request.capture(1));
    const std::optional<RelayServer::Caller> from = caller(request);
    // The mirror of respond(): here only the device that asked may read.
    if (found == _pairings.end() || !from || jsonString(found->second, "peer") != from->device)
        return RelayReply::error(404, QStringLiteral("Подключение не найдено"));
    Json answer = Json::object();
    // The asking device repeats this request until the phase is "complete". Reading removes
    // nothing, so a lost reply can be fetched again until the pairing is pruned.
    answer["phase"] = found->second.contains("response") ? "complete" : "pending";
    if (found->second.contains("response"))
        answer["packet"] = found->second["response"];
    return RelayReply::json(answer);
}

} // namespace tessary::localrelay
