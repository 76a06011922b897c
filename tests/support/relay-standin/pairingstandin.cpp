#include "relay-standin/pairingstandin.h"

namespace tessary::test {
namespace {

// The parentheses make the id capture(1) in each route built from these. A pairing id is exactly
// 32 lowercase hex digits, so one with capitals matches no route here.
const QString pairingId = QStringLiteral("([a-f0-9]{32})");
const QString deviceId = QStringLiteral("([A-Za-z0-9_-]{1,100})");

// Lists are wrapped as {"items": [...]}, and an empty list is still a successful answer.
StandinReply items(const Json &list)
{
    Json answer = Json::object();
    answer["items"] = list;
    return StandinReply::json(answer);
}

} // namespace

PairingStandin::PairingStandin(RelayStandin &relay, AuthStandin &auth)
    : _relay(relay)
    , _auth(auth)
{
    addDevices();
    addPairings();
}

// Only builds a record; it is not added to devices here.
Json PairingStandin::record(const char *id, bool trusted)
{
    Json device = Json::object();
    device["id"] = id;
    device["name"] = std::string("Устройство ") + id;
    device["platform"] = "linux";
    device["trusted"] = trusted;
    return device;
}

// Points at the kept record itself, so the handlers' writes through it change what the device list
// shows next. Null when no record has the id.
Json *PairingStandin::device(const QString &id)
{
    for (Json &record : devices) {
        if (record.value("id", Json()) == Json(toStd(id)))
            return &record;
    }
    return nullptr;
}

// A bearer without a session gives an empty id, not an error; the handlers compare the result with
// the ids they hold.
QString PairingStandin::caller(const StandinRequest &request) const
{
    const auto found = _auth.sessions().find(request.bearer());
    return found == _auth.sessions().end() ? QString() : jsonString(found->second, "device_id");
}

void PairingStandin::addDevices()
{
    _relay.route("GET", QStringLiteral("/api/devices"), [this](const StandinRequest &) {
        Json list = Json::array();
        for (const Json &record : devices)
            list.push_back(record);
        return items(list);
    });
    _relay.route("POST", QStringLiteral("/api/devices/") + deviceId + QStringLiteral("/approve"),
                 [this](const StandinRequest &request) {
                     Json *record = device(request.capture(1));
                     if (!record)
                         return StandinReply::error(404, QStringLiteral("Устройство не найдено"));
                     (*record)["trusted"] = true;
                     _auth.trustDevice(request.capture(1));
                     return StandinReply::json(*record);
                 });
    _relay.route("POST", QStringLiteral("/api/devices/") + deviceId + QStringLiteral("/settings"),
                 [this](const StandinRequest &request) {
                     Json *record = device(request.capture(1));
                     // A device may change only its own settings. Another device's id gets the
                     // same 404 as one that does not exist.
                     if (!record || request.capture(1) != caller(request))
                         return StandinReply::error(404, QStringLiteral("Устройство не найдено"));
                     // Merges the posted members into the record: {"name": "X"} changes the name
                     // and leaves platform and trusted alone.
                     record->update(request.json());
                     return StandinReply::json(*record);
                 });
    _relay.route("POST", QStringLiteral("/api/devices/") + deviceId + QStringLiteral("/lifecycle"),
                 [this](const StandinRequest &request) {
                     // The request is only recorded, with the device id added: the id is not
                     // looked up, and no device record changes.
                     Json body = request.json();
                     body["_device"] = toStd(request.capture(1));
                     lifecycles.push_back(body);
                     return StandinReply::json(Json::object());
                 });
    _relay.route("GET", QStringLiteral("/api/network/profile"), [this](const StandinRequest &) {
        // An empty profile stands for a network without one.
        if (profile.empty())
            return StandinReply::error(404, QStringLiteral("Профиль сети не создан"));
        return StandinReply::json(profile);
    });
    _relay.route("GET", QStringLiteral("/api/security/restored-grants"),
                 [this](const StandinRequest &) { return items(restoredGrants); });
}

void PairingStandin::addPairings()
{
    _relay.route("GET", QStringLiteral("/api/security/pairings/pending"), [this](const StandinRequest &request) {
        Json list = Json::array();
        for (const auto &[id, pairing] : pairings) {
            // Only the target sees a pairing here, and only until respond stores a "response";
            // after that it drops off the list though the entry remains for result.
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
                 [this](const StandinRequest &request) { return submit(request); });
    _relay.route("POST", QStringLiteral("/api/security/pairings/") + pairingId + QStringLiteral("/response"),
                 [this](const StandinRequest &request) { return respond(request); });
    _relay.route("GET", QStringLiteral("/api/security/pairings/") + pairingId + QStringLiteral("/result"),
                 [this](const StandinRequest &request) { return result(request); });
}

// Repeating a post with the same packet from the same peer succeeds and changes nothing, so a peer
// can retry. The same id with another packet or from another peer is a 409. The target of the
// first post stands: a repeat that names a different one does not move the pairing.
StandinReply PairingStandin::submit(const StandinRequest &request)
{
    const QString id = request.capture(1);
    const Json body = request.json();
    if (!body.is_object() || !body.value("packet", Json()).is_object() || !body.value("target", Json()).is_string())
        return StandinReply::error(422, QStringLiteral("Некорректный запрос подключения"));
    const auto found = pairings.find(id);
    if (found != pairings.end() && (found->second["packet"] != body["packet"] || jsonString(found->second, "peer") != caller(request)))
        return StandinReply::error(409, QStringLiteral("Подключение уже запрошено другим устройством"));
    if (found == pairings.end()) {
        Json pairing = Json::object();
        pairing["id"] = toStd(id);
        pairing["peer"] = toStd(caller(request));
        pairing["target"] = body["target"];
        pairing["packet"] = body["packet"];
        pairings[id] = pairing;
    }
    return StandinReply::json(Json::object());
}

StandinReply PairingStandin::respond(const StandinRequest &request)
{
    const auto found = pairings.find(request.capture(1));
    if (found == pairings.end() || jsonString(found->second, "target") != caller(request))
        return StandinReply::error(404, QStringLiteral("Подключение не найдено"));
    // A later response replaces the earlier one. A body without "packet" stores null, which still
    // counts as a response, so the pairing leaves the pending list and becomes complete.
    found->second["response"] = request.json().value("packet", Json());
    return StandinReply::json(Json::object());
}

// Only the peer that submitted the pairing may ask; others get the same 404 as for an unknown id.
// Asking changes nothing, so the peer can poll: it reads "pending" without a packet until the
// target has responded, then "complete" with the target's packet.
StandinReply PairingStandin::result(const StandinRequest &request)
{
    const auto found = pairings.find(request.capture(1));
    if (found == pairings.end() || jsonString(found->second, "peer") != caller(request))
        return StandinReply::error(404, QStringLiteral("Подключение не найдено"));
    Json answer = Json::object();
    answer["phase"] = found->second.contains("response") ? "complete" : "pending";
    if (found->second.contains("response"))
        answer["packet"] = found->second["response"];
    return StandinReply::json(answer);
}

} // namespace tessary::test
