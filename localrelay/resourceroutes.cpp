/*
 * Passes resource commands from a device to a host and holds short voice recordings for the
 * devices of a network. An action posted here becomes a frame with a job id of the relay's own,
 * sent through the outbox if one is set or else directly to the host's bridge; the host's
 * "job_state" comes back through hostSaid and report, and the sender polls for it. Audio takes
 * three steps: announced for an id, uploaded by its sender, then fetched by the network.
 * Everything is held in maps in memory, and old entries are pruned when a new action or recording
 * is posted.
 */
#include "localrelay/resourceroutes.h"

#include "common/crypto.h"
#include "localrelay/authroutes.h"
#include "localrelay/hostoutbox.h"
#include "localrelay/relayidmaker.h"
#include "localrelay/relayserver.h"

#include <QDateTime>

namespace tessary::localrelay {

ResourceRoutes::ResourceRoutes(RelayServer &relay, AuthRoutes &auth, QObject *parent)
    : QObject(parent)
    , _relay(relay)
    , _auth(auth)
{
    connect(&relay, &RelayServer::bridgeMessageFrom, this, &ResourceRoutes::hostSaid);
    addRoutes();
}

// The device behind a session token, or an empty string when there is no session. Callers have to
// treat empty as not signed in before they compare it with a device.
QString ResourceRoutes::caller(const QString &token) const
{
    const Json *session = _auth.session(token);
    return session ? jsonString(*session, "device_id") : QString();
}

// There is no timer behind this: it runs before the shares are counted, so that expired entries do
// not use them up.
void ResourceRoutes::prune()
{
    const qint64 oldest = QDateTime::currentSecsSinceEpoch() - kLifetime;
    // An action with no creation time is kept, whatever its age.
    std::erase_if(_actions, [oldest](const auto &entry) { return entry.second.created > 0 && entry.second.created < oldest; });
    // `_audioOwners` alone carries the time of a recording, so it leads: the announcement and the
    // bytes under the same id go with it, and none of the three outlives the others.
    for (auto it = _audioOwners.begin(); it != _audioOwners.end();) {
        if (it->second.created < oldest) {
            _announcements.erase(it->first);
            _audio.erase(it->first);
            it = _audioOwners.erase(it);
        } else {
            ++it;
        }
    }
}

// Audio is its sender's to upload and its network's to play; audio nobody announced is
// nobody's.
bool ResourceRoutes::ownAudio(const RelayRequest &request, const QString &id, bool senderOnly) const
{
    const Json *session = _auth.session(request.bearer());
    const auto owner = _audioOwners.find(id);
    if (!session || owner == _audioOwners.end())
        return false;
    // The network has to match in both cases; `senderOnly` asks for the announcing device as well.
    return owner->second.network == jsonString(*session, "network_id")
        && (!senderOnly || owner->second.sender == jsonString(*session, "device_id"));
}

// Bridges are known by their tokens, so each token is resolved to its device and compared with the
// host.
void ResourceRoutes::deliver(const Json &frame, const QString &host)
{
    _relay.sendToBridgeOf(frame, [this, host](const QString &token) { return caller(token) == host; });
}

void ResourceRoutes::setOutbox(HostOutbox *outbox)
{
    _outbox = outbox;
    // Entries are put into the outbox with the job id as their key, which is how an expired one
    // finds its action. Only an action still "queued" is failed: a state the host has already
    // reported stands.
    _outbox->setExpired(QStringLiteral("resource"), [this](const HostOutbox::Entry &entry) {
        for (auto &[id, action] : _actions) {
            if (action.job == entry.key && action.state == "queued") {
                action.state = "failed";
                action.detail = "Устройство было не в сети, и запрос не дошёл до него вовремя. Повторите, когда оно подключится.";
            }
        }
    });
}

// A host's snapshot says which resource protocol it speaks (0 while its security broker
// cannot run resource commands); its job states answer the actions given to it.
void ResourceRoutes::hostSaid(const QString &token, const Json &message)
{
    const QString host = caller(token);
    // A bridge whose token has no session is not heard at all, neither its snapshot nor its job
    // states.
    if (host.isEmpty())
        return;
    const Json type = jsonMember(message, "type");
    if (type == "snapshot") {
        const Json protocol = jsonMember(message, "resource_protocol");
        // Accepts 1 to 999. A missing value, a string, -1 or 1000 is stored as 0, so a later bad
        // snapshot also withdraws the protocol given before.
        _protocols[host] = protocol.is_number_integer() && protocol.get<qint64>() > 0 && protocol.get<qint64>() < 1000
                               ? int(protocol.get<qint64>())
                               : 0;
    } else if (type == "job_state") {
        report(host, message);
    }
}

void ResourceRoutes::report(const QString &host, const Json &message)
{
    // Checked before the search: other kinds of job states are passed over, and so is a message
    // above 256 KiB, since its detail would be kept in memory until the action is pruned.
    if (jsonMember(message, "response_kind") != "resource-result-v1" || !jsonIsString(message, "state")
        || compactJson(message).size() > 256 * 1024)
        return;
    // Actions are keyed by the sender's command_id while the host answers with the relay's job id,
    // so all of them are searched.
    for (auto &[id, action] : _actions) {
        // Only the host the action went to answers it.
        if (jsonMember(message, "job_id") == Json(action.job) && jsonString(action.packet, "host_id") == host) {
            action.state = jsonText(message, "state");
            action.detail = jsonText(message, "detail");
        }
    }
}

RelayReply ResourceRoutes::capabilitiesOf(const RelayRequest &request) const
{
    if (caller(request.bearer()).isEmpty())
        return RelayReply::error(401, QStringLiteral("Войдите снова"));
    const QString device = request.capture(1);
    const std::optional<RelayServer::Caller> from = _relay.caller(request);
    // An unknown device and one the caller may not reach get the same answer.
    if (!from || !_relay.reaches(*from, device))
        return RelayReply::error(404, QStringLiteral("Устройство не найдено"));
    bool online = false;
    // Online means that one of the bridges connected now belongs to the device. The protocol comes
    // from its last snapshot and stays after it leaves, so the two are answered separately.
    for (const QString &token : _relay.bridgeTokens())
        online = online || caller(token) == device;
    const auto protocol = _protocols.find(device);
    Json answer = Json::object();
    answer["online"] = online;
    answer["protocol"] = protocol == _protocols.end() ? 0 : protocol->second;
    return RelayReply::json(answer);
}

// The host gets two ids: the relay's job_id, which its answers must carry for report to find the
// action, and the sender's own command_id. Intent and security are passed on as they came, without
// being interpreted here.
Json ResourceRoutes::commandFrame(const Action &action)
{
    Json frame = Json::object();
    frame["type"] = "resource_command";
    frame["job_id"] = action.job;
    frame["command_id"] = action.packet["command_id"];
    frame["sender_id"] = toStd(action.sender);
    frame["text"] = action.packet["intent"];
    frame["security"] = action.packet["security"];
    frame["project_id"] = "resource-native-v1";
    frame["full_access"] = false;
    return frame;
}

void ResourceRoutes::addRoutes()
{
    _relay.route("GET", QStringLiteral("/api/resource-capabilities/([^/]+)"),
                 [this](const RelayRequest &request) { return capabilitiesOf(request); });
    _relay.route("POST", QStringLiteral("/api/resource-actions"), [this](const RelayRequest &request) {
        const QString sender = caller(request.bearer());
        if (sender.isEmpty())
            return RelayReply::error(401, QStringLiteral("Войдите снова"));
        const Json &packet = request.json();
        // Proves the fields that commandFrame reads from the packet to be strings, and bounds
        // command_id, which becomes a key of `_actions`.
        if (!packet.is_object() || !jsonIsString(packet, "command_id") || !jsonIsString(packet, "host_id")
            || !jsonIsString(packet, "intent") || !jsonIsString(packet, "security") || jsonText(packet, "command_id").size() > 128)
            return RelayReply::error(422, QStringLiteral("Некорректный запрос ресурса"));
        const std::optional<RelayServer::Caller> from = _relay.caller(request);
        if (!from || !_relay.reaches(*from, jsonString(packet, "host_id")))
            return RelayReply::error(404, QStringLiteral("Устройство не найдено"));
        const QString id = jsonString(packet, "command_id");
        // A number taken by another device is refused. The same sender may repeat its own: the
        // entry is then replaced with a new job, and a late answer to the former job matches
        // nothing.
        if (const auto known = _actions.find(id); known != _actions.end() && known->second.sender != sender)
            return RelayReply::error(409, QStringLiteral("Запрос с таким номером уже принят"));
        prune();
        // An action counts towards the share when the caller can reach its host, whichever device
        // sent it.
        const auto mine = std::count_if(_actions.begin(), _actions.end(), [&](const auto &entry) {
            return _relay.reaches(*from, jsonString(entry.second.packet, "host_id"));
        });
        if (mine >= kActionsPerNetwork)
            return RelayReply::error(507, QStringLiteral("Слишком много запросов к устройствам. Повторите позже"));
        Action action;
        action.packet = packet;
        action.sender = sender;
        action.created = QDateTime::currentSecsSinceEpoch();
        action.job = RelayIdMaker::make("rjob-");
        const Json frame = commandFrame(action);
        if (_outbox) {
            HostOutbox::Entry entry;
            entry.key = action.job;
            entry.host = jsonString(packet, "host_id");
            entry.frame = frame;
            // Deadlines are reckoned in milliseconds, unlike `created`, which is in seconds.
            entry.deadline = HostOutbox::deadlineOf(frame, QDateTime::currentMSecsSinceEpoch());
            entry.kind = QStringLiteral("resource");
            // The outbox is asked before the action is stored, so a refused one leaves nothing to
            // poll for.
            if (!_outbox->put(std::move(entry)))
                return RelayReply::error(429, QStringLiteral("Слишком много запросов ждут устройство. Повторите позже"));
        } else {
            deliver(frame, jsonString(packet, "host_id"));
        }
        _actions[id] = action;
        Json answer = Json::object();
        answer["id"] = action.job;
        return RelayReply::json(answer);
    });
    _relay.route("GET", QStringLiteral("/api/resource-actions/([^/]+)"), [this](const RelayRequest &request) {
        const auto found = _actions.find(request.capture(1));
        // An action of another device is answered like one that does not exist.
        if (found == _actions.end() || found->second.sender != caller(request.bearer()))
            return RelayReply::error(404, QStringLiteral("Запрос не найден"));
        Json answer = Json::object();
        answer["state"] = found->second.state;
        answer["detail"] = found->second.detail;
        return RelayReply::json(answer);
    });
    _relay.route("POST", QStringLiteral("/api/resource-audio"), [this](const RelayRequest &request) {
        const Json *session = _auth.session(request.bearer());
        if (!session)
            return RelayReply::error(401, QStringLiteral("Войдите снова"));
        prune();
        const QString network = jsonString(*session, "network_id");
        // Announcements are counted whether or not their audio was uploaded, so one never followed
        // by an upload holds its place until it is pruned.
        const auto mine = std::count_if(_audioOwners.begin(), _audioOwners.end(),
                                        [&network](const auto &entry) { return entry.second.network == network; });
        if (mine >= kAudioPerNetwork)
            return RelayReply::error(507, QStringLiteral("Слишком много голосовых сообщений ждут отправки. Повторите позже"));
        // 20 random bytes make 40 lowercase hex digits, the form the upload and playback routes
        // accept.
        const QString id = QString::fromLatin1(crypto::secureRandom(20).toHex());
        _announcements[id] = request.json();
        _audioOwners[id] = Owner{network, jsonString(*session, "device_id"), QDateTime::currentSecsSinceEpoch(), request.user};
        Json answer = Json::object();
        answer["id"] = toStd(id);
        return RelayReply::json(answer);
    });
    _relay.route("PUT", QStringLiteral("/api/resource-audio/([a-f0-9]{40})"), [this](const RelayRequest &request) {
        const QString id = request.capture(1);
        if (!_auth.session(request.bearer()))
            return RelayReply::error(401, QStringLiteral("Войдите снова"));
        // The upload needs its announcement and has to come from the device that made it.
        if (!_announcements.count(id) || !ownAudio(request, id, true))
            return RelayReply::error(404, QStringLiteral("Запись не найдена"));
        // Recordings of one network and of one user of the computer (the one that uploads
        // them) hold their own share.
        const Owner &owner = _audioOwners.at(id);
        qint64 held = 0;
        qint64 heldHere = 0;
        qint64 heldByUser = 0;
        for (const auto &[each, bytes] : _audio) {
            // An upload replaces what the id held before, so the old bytes are left out. With 3 MB
            // under this id and 5 MB under others, a new 4 MB is checked as 9 MB, not 12.
            if (each == id)
                continue;
            held += bytes.size();
            const auto other = _audioOwners.find(each);
            if (other != _audioOwners.end()) {
                heldHere += other->second.network == owner.network ? bytes.size() : 0;
                // Compared with the user uploading now, not with the one who announced the
                // recording.
                heldByUser += other->second.user == request.user ? bytes.size() : 0;
            }
        }
        const qint64 size = request.body.size();
        // Three bounds hold at once: for all recordings, for the network and for the computer's
        // user. A refusal here leaves an earlier upload under this id as it was.
        if (held + size > kAudioBytesInAll || heldHere + size > kAudioBytesPerNetwork || heldByUser + size > kAudioBytesPerUser)
            return RelayReply::error(507, QStringLiteral("На сервере нет места для записи. Повторите позже"));
        _audio[id] = request.body;
        // From now on the bytes count towards the user who uploaded them, even if another one
        // announced them.
        _audioOwners.at(id).user = request.user;
        return RelayReply::json(Json::object());
    });
    _relay.route("GET", QStringLiteral("/api/resource-audio/([a-f0-9]{40})"), [this](const RelayRequest &request) {
        const QString id = request.capture(1);
        if (!_auth.session(request.bearer()))
            return RelayReply::error(401, QStringLiteral("Войдите снова"));
        const auto found = _audio.find(id);
        // Any device of the sender's network may play it. An id announced but not yet uploaded
        // gives 404 as well.
        if (found == _audio.end() || !ownAudio(request, id, false))
            return RelayReply::error(404, QStringLiteral("Запись не найдена"));
        // The type is fixed: the bytes go out as they were uploaded, and their format is not
        // looked at.
        return RelayReply::text(200, found->second, "audio/wav");
    });
}

} // namespace tessary::localrelay
