#include "localrelay/deviceroutes.h"

#include "common/crypto.h"

#include <QDateTime>
#include <set>

namespace tessary::localrelay {
namespace {

const QString pairingId = QStringLiteral("([a-f0-9]{32})");
const QString deviceId = QStringLiteral("([A-Za-z0-9_-]{1,100})");

RelayReply items(const Json &list)
{
    Json answer = Json::object();
    answer["items"] = list;
    return RelayReply::json(answer);
}

} // namespace

DeviceRoutes::DeviceRoutes(RelayServer &relay, AuthRoutes &auth)
    : _relay(relay)
    , _auth(auth)
{
    addDevices();
    addPairings();
}

Json DeviceRoutes::record(const char *id, bool trusted)
{
    Json device = Json::object();
    device["id"] = id;
    device["name"] = std::string("Устройство ") + id;
    device["platform"] = "linux";
    device["trusted"] = trusted;
    return device;
}

Json *DeviceRoutes::device(const QString &id)
{
    for (Json &record : devices) {
        if (record.value("id", Json()) == Json(toStd(id)))
            return &record;
    }
    return nullptr;
}

AuthRoutes::Assigned DeviceRoutes::assign(const QString &network, const Json &begin, const QString &preferredId)
{
    const Json key = jsonMember(begin, "public_key");
    bool first = true;
    for (const Json &record : devices) {
        if (jsonString(record, "_network") != network)
            continue;
        first = false;
        if (key.is_string() && record.value("_public_key", Json()) == key)
            return AuthRoutes::Assigned{jsonString(record, "id"), record.value("trusted", false)};
    }
    QString id = preferredId;
    if (id.isEmpty() || device(id))
        id = QStringLiteral("device-") + deviceRandom(18);
    Json made = Json::object();
    made["id"] = toStd(id);
    const QString name = jsonString(begin, "device_name").trimmed();
    made["name"] = toStd(name.isEmpty() ? QStringLiteral("Устройство") : name);
    made["platform"] = "linux";
    made["kind"] = jsonString(begin, "device_kind") == QLatin1String("phone") ? "phone" : "host";
    made["trusted"] = first;
    made["_network"] = toStd(network);
    made["_public_key"] = key;
    devices.push_back(made);
    return AuthRoutes::Assigned{id, first};
}

QString DeviceRoutes::caller(const RelayRequest &request) const
{
    const auto found = _auth.sessions().find(request.bearer());
    return found == _auth.sessions().end() ? QString() : jsonString(found->second, "device_id");
}

void DeviceRoutes::addDevices()
{
    _relay.route("GET", QStringLiteral("/api/devices"), [this](const RelayRequest &request) {
        const auto session = _auth.sessions().find(request.bearer());
        const QString network = session == _auth.sessions().end() ? QString() : jsonString(session->second, "network_id");
        // A device of a real account is online while a host channel of one of its sessions
        // is open; it was last seen then.
        std::set<QString> online;
        for (const QString &token : _relay.bridgeTokens()) {
            const auto open = _auth.sessions().find(token);
            if (open != _auth.sessions().end())
                online.insert(jsonString(open->second, "device_id"));
        }
        Json list = Json::array();
        for (Json &record : devices) {
            if (record.contains("_network") && jsonString(record, "_network") != network)
                continue;
            if (record.contains("_network")) {
                record["online"] = online.count(jsonString(record, "id")) > 0;
                if (record["online"] == true)
                    record["last_seen"] = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
            }
            Json shown = Json::object();
            for (const auto &[key, value] : record.items()) {
                if (!key.starts_with('_'))
                    shown[key] = value;
            }
            list.push_back(shown);
        }
        return items(list);
    });
    _relay.route("POST", QStringLiteral("/api/devices/") + deviceId + QStringLiteral("/approve"),
                 [this](const RelayRequest &request) {
                     Json *record = device(request.capture(1));
                     if (!record)
                         return RelayReply::error(404, QStringLiteral("Устройство не найдено"));
                     // A device of a real account is approved only by a trusted device of its network.
                     const auto session = _auth.sessions().find(request.bearer());
                     if (record->contains("_network")
                         && (session == _auth.sessions().end() || session->second.value("trusted", false) != true
                             || jsonString(session->second, "network_id") != jsonString(*record, "_network")))
                         return RelayReply::error(403, QStringLiteral("Подтвердить устройство может только доверенное устройство сети"));
                     (*record)["trusted"] = true;
                     _auth.trustDevice(request.capture(1));
                     return RelayReply::json(*record);
                 });
    _relay.route("POST", QStringLiteral("/api/devices/") + deviceId + QStringLiteral("/settings"),
                 [this](const RelayRequest &request) {
                     Json *record = device(request.capture(1));
                     if (!record || request.capture(1) != caller(request))
                         return RelayReply::error(404, QStringLiteral("Устройство не найдено"));
                     record->update(request.json());
                     return RelayReply::json(*record);
                 });
    _relay.route("POST", QStringLiteral("/api/devices/") + deviceId + QStringLiteral("/lifecycle"),
                 [this](const RelayRequest &request) {
                     Json body = request.json();
                     body["_device"] = toStd(request.capture(1));
                     lifecycles.push_back(body);
                     return RelayReply::json(Json::object());
                 });
    _relay.route("GET", QStringLiteral("/api/network/profile"), [this](const RelayRequest &) {
        if (profile.empty())
            return RelayReply::error(404, QStringLiteral("Профиль сети не создан"));
        return RelayReply::json(profile);
    });
    _relay.route("GET", QStringLiteral("/api/security/restored-grants"),
                 [this](const RelayRequest &) { return items(restoredGrants); });
}

void DeviceRoutes::addPairings()
{
    _relay.route("GET", QStringLiteral("/api/security/pairings/pending"), [this](const RelayRequest &request) {
        Json list = Json::array();
        for (const auto &[id, pairing] : pairings) {
            if (jsonString(pairing, "target") == caller(request) && !pairing.contains("response")) {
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
    const Json body = request.json();
    if (!body.is_object() || !body.value("packet", Json()).is_object() || !body.value("target", Json()).is_string())
        return RelayReply::error(422, QStringLiteral("Некорректный запрос подключения"));
    const auto found = pairings.find(id);
    if (found != pairings.end() && (found->second["packet"] != body["packet"] || jsonString(found->second, "peer") != caller(request)))
        return RelayReply::error(409, QStringLiteral("Подключение уже запрошено другим устройством"));
    if (found == pairings.end()) {
        Json pairing = Json::object();
        pairing["id"] = toStd(id);
        pairing["peer"] = toStd(caller(request));
        pairing["target"] = body["target"];
        pairing["packet"] = body["packet"];
        pairings[id] = pairing;
    }
    return RelayReply::json(Json::object());
}

RelayReply DeviceRoutes::respond(const RelayRequest &request)
{
    const auto found = pairings.find(request.capture(1));
    if (found == pairings.end() || jsonString(found->second, "target") != caller(request))
        return RelayReply::error(404, QStringLiteral("Подключение не найдено"));
    found->second["response"] = request.json().value("packet", Json());
    return RelayReply::json(Json::object());
}

RelayReply DeviceRoutes::result(const RelayRequest &request)
{
    const auto found = pairings.find(request.capture(1));
    if (found == pairings.end() || jsonString(found->second, "peer") != caller(request))
        return RelayReply::error(404, QStringLiteral("Подключение не найдено"));
    Json answer = Json::object();
    answer["phase"] = found->second.contains("response") ? "complete" : "pending";
    if (found->second.contains("response"))
        answer["packet"] = found->second["response"];
    return RelayReply::json(answer);
}

} // namespace tessary::localrelay
