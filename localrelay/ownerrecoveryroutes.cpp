/*
 * Lets the device that owns a network become a trusted member of it again by proving that it holds
 * its key. A caller with a session asks status whether it may, has begin issue a context, and
 * sends finish a proof over that context; finish then stores a receipt and trusts the device, and
 * result tells how a request stands. Requests live in memory in _requests, with _byAge and
 * _byDevice as indexes and one share booked for each. forget undoes all four together, so removals
 * go through it.
 */
#include "localrelay/ownerrecoveryroutes.h"

#include "common/crypto.h"
#include "localrelay/authchecks.h"
#include "localrelay/deviceroutes.h"

#include <QDateTime>
#include <nlohmann/json.hpp>

namespace tessary::localrelay {
namespace {

QString text(const Json &map, const char *key)
{
    return jsonString(map, key);
}

// The re-enrolment descriptor's hash as the relay computes it: sorted keys, compact.
QString descriptorHash(const QString &network, const QString &device, const QString &publicKey)
{
    // nlohmann::json keeps object keys sorted and dump() adds no spaces, so the order of the
    // assignments does not matter: the text starts with "device", then "inherits_native_grants".
    // An insertion-ordered type or an indented dump would change the hash.
    nlohmann::json descriptor;
    descriptor["version"] = 1;
    descriptor["kind"] = "local-reenrollment-v1";
    descriptor["network"] = network.toStdString();
    descriptor["device"] = device.toStdString();
    descriptor["public_key"] = publicKey.toStdString();
    descriptor["scope"] = "self-directory-membership";
    descriptor["inherits_native_grants"] = false;
    return resourceHash(QByteArray::fromStdString(descriptor.dump()));
}

RelayReply refused(int status, const char *detail)
{
    // The details are UTF-8 literals with Cyrillic text, so they must not be read as Latin-1.
    return RelayReply::error(status, QString::fromUtf8(detail));
}

} // namespace

// The handlers capture `this`, so the object must stay alive and in place while the relay can
// still call them. `pairing` may be null; mayRecover is then false and begin refuses.
OwnerRecoveryRoutes::OwnerRecoveryRoutes(RelayServer &relay, AuthRoutes &auth, DeviceRoutes *pairing)
    : _relay(relay)
    , _auth(auth)
    , _pairing(pairing)
{
    _relay.route("GET", QStringLiteral("/api/auth/owner-recovery/status"),
                 [this](const RelayRequest &request) { return status(request); });
    _relay.route("POST", QStringLiteral("/api/auth/owner-recovery/begin"),
                 [this](const RelayRequest &request) { return begin(request); });
    _relay.route("POST", QStringLiteral("/api/auth/owner-recovery/finish"),
                 [this](const RelayRequest &request) { return finish(request); });
    _relay.route("POST", QStringLiteral("/api/auth/owner-recovery/result"),
                 [this](const RelayRequest &request) { return result(request); });
}

const Json *OwnerRecoveryRoutes::sessionOf(const RelayRequest &request) const
{
    return _auth.session(request.bearer());
}

bool OwnerRecoveryRoutes::mayRecover(const QString &device) const
{
    const Json *record = _pairing ? _pairing->device(device) : nullptr;
    return record && jsonIsTrue(*record, "_owner");
}

// The device record's key comes first; only without one are the remembered sign-ins searched,
// where the last match wins. The result is empty when neither knows the device, and begin refuses
// that.
QString OwnerRecoveryRoutes::keyOf(const QString &device) const
{
    const Json *record = _pairing ? _pairing->device(device) : nullptr;
    if (record && jsonIsString(*record, "_public_key"))
        return jsonString(*record, "_public_key");
    QString key;
    for (const auto &[id, record] : _auth.remembered()) {
        if (text(record["context"], "device") == device)
            key = text(record["context"], "public_key");
    }
    return key;
}

RelayReply OwnerRecoveryRoutes::status(const RelayRequest &request)
{
    const Json *session = sessionOf(request);
    if (!session)
        return refused(401, "Сессия не найдена");
    Json answer = Json::object();
    answer["device"] = (*session)["device_id"];
    answer["network"] = (*session)["network_id"];
    answer["scope"] = "self-directory-membership";
    answer["inherits_native_grants"] = false;
    // A device that may not recover still gets a normal answer with "eligible" false and a reason,
    // where begin would refuse it with 403. The reason is null when it may.
    const bool may = mayRecover(text(*session, "device_id"));
    answer["eligible"] = may;
    answer["reason"] = may ? Json() : Json("Восстановление доступно только устройству владельца сети");
    return RelayReply::json(answer);
}

RelayReply OwnerRecoveryRoutes::begin(const RelayRequest &request)
{
    const Json &body = request.json();
    const Json *session = sessionOf(request);
    if (!session)
        return refused(401, "Сессия не найдена");
    const QString id = text(body, "request_id");
    const QString device = text(*session, "device_id");
    const QString network = text(*session, "network_id");
    const QString key = keyOf(device);
    if (!id.startsWith(QLatin1String("recover-")) || id.size() > 128 || key.isEmpty())
        return refused(422, "Запрос восстановления не принят");
    if (!mayRecover(device))
        return refused(403, "Восстановление доступно только устройству владельца сети");
    // Old requests go first, so that they do not take up the shares this one needs.
    prune();
    if (_requests.count(id))
        forget(id);
    // A device's newest requests are its own to keep: its oldest makes room.
    std::vector<QString> &mine = _byDevice[device];
    // The id is copied and taken off the list before forget, so the loop moves on even if the
    // request is already gone. `mine` stays valid because forget empties a device's list but
    // leaves its entry in _byDevice.
    while (int(mine.size()) >= kRequestsPerDevice) {
        const QString oldest = mine.front();
        mine.erase(mine.begin());
        forget(oldest);
    }
    if (!_shares.take(request.user, network, 1))
        return refused(503, "Сервер занят. Повторите позже");
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    Json context = Json::object();
    context["version"] = 1;
    context["kind"] = "remembered-session";
    context["purpose"] = "bridge";
    context["audience"] = toStd(_relay.base().toString());
    context["network"] = toStd(network);
    context["device"] = toStd(device);
    context["request_id"] = toStd(id);
    context["public_key"] = toStd(key);
    context["nonce"] = toStd(deviceRandom(32));
    context["generation"] = 3;
    context["result_key_hash"] = toStd(descriptorHash(network, device, key));
    context["issued"] = now;
    context["expires"] = now + 60;
    Json record = Json::object();
    record["device"] = toStd(device);
    record["network"] = toStd(network);
    // The stored context is the same one that is answered, because finish checks the proof against
    // this copy.
    record["context"] = context;
    // _created and _user are there for forget, which needs them to find the entry in _byAge and to
    // give the share back to the user who took it.
    record["_created"] = now;
    record["_user"] = toStd(request.user);
    _requests[id] = record;
    _byAge.emplace(now, id);
    _byDevice[device].push_back(id);
    Json answer = Json::object();
    answer["context"] = context;
    return RelayReply::json(answer);
}

// Throws for an id that is not in _requests, so the caller checks that first, as finish does.
Json OwnerRecoveryRoutes::receiptOf(const QString &id) const
{
    const Json &record = _requests.at(id);
    Json receipt = Json::object();
    receipt["request_id"] = toStd(id);
    receipt["device"] = record["device"];
    receipt["network"] = record["network"];
    receipt["restored"] = true;
    receipt["scope"] = "self-directory-membership";
    receipt["inherits_native_grants"] = false;
    return receipt;
}

RelayReply OwnerRecoveryRoutes::finish(const RelayRequest &request)
{
    const Json &body = request.json();
    const QString id = text(body, "request_id");
    const Json *session = sessionOf(request);
    // The count comes before the lookup, so that operator[] does not insert an empty record for an
    // unknown id. No session, an unknown id and another device's request get the same 404.
    if (!session || !_requests.count(id) || text(_requests[id], "device") != text(*session, "device_id"))
        return refused(404, "Запрос восстановления не найден");
    Json &record = _requests[id];
    const QString device = text(record, "device");
    // The key is looked up again instead of being read from the context, so the proof is checked
    // with the key the relay holds for the device now.
    if (!authchecks::provenBody(jsonMember(body, "proof"), keyOf(device), record["context"]))
        return refused(403, "Подпись установки не подтверждена");
    // The stored receipt is what marks the request as complete for result, so a caller that missed
    // this answer can read it there.
    record["receipt"] = receiptOf(id);
    // The owner's installation is a member of its network again.
    _auth.trustDevice(device);
    if (_pairing)
        _pairing->trust(device);
    return RelayReply::json(record["receipt"]);
}

RelayReply OwnerRecoveryRoutes::result(const RelayRequest &request)
{
    const Json &body = request.json();
    const QString id = text(body, "request_id");
    const Json *caller = sessionOf(request);
    // Another device's request is answered as if it did not exist: device and network come from
    // the caller's own session, never from the record, and are null without a session.
    if (!caller || !_requests.count(id) || text(_requests[id], "device") != text(*caller, "device_id")) {
        // Never begun here: it was not admitted and had no effect.
        const Json *session = sessionOf(request);
        Json answer = Json::object();
        answer["phase"] = "not_admitted";
        answer["no_effect"] = true;
        answer["request_id"] = toStd(id);
        answer["device"] = session ? (*session)["device_id"] : Json();
        answer["network"] = session ? (*session)["network_id"] : Json();
        return RelayReply::json(answer);
    }
    const Json &record = _requests[id];
    Json answer = Json::object();
    if (record.contains("receipt")) {
        answer["phase"] = "complete";
        answer["receipt"] = record["receipt"];
        return RelayReply::json(answer);
    }
    // Begun but not finished: no receipt is stored yet, so nothing has been trusted through this
    // request.
    answer["phase"] = "not_admitted";
    answer["no_effect"] = true;
    answer["request_id"] = toStd(id);
    answer["device"] = record["device"];
    answer["network"] = record["network"];
    return RelayReply::json(answer);
}

// Callers pass a copy of the id, since the entries erased here may hold the original. An unknown
// id does nothing, so a share is not given back twice.
void OwnerRecoveryRoutes::forget(const QString &id)
{
    const auto found = _requests.find(id);
    if (found == _requests.end())
        return;
    const QString device = jsonString(found->second, "device");
    _shares.give(jsonString(found->second, "_user"), jsonString(found->second, "network"), 1);
    const Json created = jsonMember(found->second, "_created");
    if (created.is_number_integer()) {
        // Requests begun in the same second share a key in _byAge, so the right one is found by
        // its id.
        const auto [from, to] = _byAge.equal_range(created.get<qint64>());
        for (auto it = from; it != to; ++it) {
            if (it->second == id) {
                _byAge.erase(it);
                break;
            }
        }
    }
    const auto mine = _byDevice.find(device);
    if (mine != _byDevice.end())
        std::erase(mine->second, id);
    _requests.erase(found);
}

void OwnerRecoveryRoutes::prune()
{
    // _byAge is sorted by time, so the loop ends at the first request young enough. At time 10000
    // the limit is 6400: one begun at 6399 goes, one begun at 6400 stays.
    const qint64 oldest = QDateTime::currentSecsSinceEpoch() - 3600;
    while (!_byAge.empty() && _byAge.begin()->first < oldest) {
        const QString id = _byAge.begin()->second;
        // Erased here and not left to forget, which returns early for an unknown id; the loop
        // would then meet the same entry forever.
        _byAge.erase(_byAge.begin());
        forget(id);
    }
}

} // namespace tessary::localrelay
