/*
 * Answers the installation routes that AuthRoutes dispatches and keeps no state of its own: bound
 * keys and pending requests live in AuthRoutes. A challenge stores a record under the client's
 * request_id, with the context to be signed and the key that must have signed it. A bind or
 * restore proof is checked against that record and leaves its reply there, once. The result route
 * hands a stored reply out again, and ack only marks the record.
 */
#include "localrelay/installationroutes.h"

#include "common/crypto.h"
#include "localrelay/authchecks.h"
#include "localrelay/authroutes.h"

namespace tessary::localrelay {

using namespace authchecks;

// The handlers capture this, so the object must stay where it is for as long as AuthRoutes may
// call them.
InstallationRoutes::InstallationRoutes(AuthRoutes &auth)
    : _auth(auth)
{
    add();
}

void InstallationRoutes::add()
{
    _auth.on("GET", QStringLiteral("/api/auth/installations/current"), [this](const RelayRequest &request) {
        const Json *session = _auth.sessionOf(request);
        if (!session)
            return refused(401, "Сессия не найдена");
        const QString device = text(*session, "device_id");
        // A device with no bound key gets an empty string here, which the reply turns into
        // public_key null and bound false.
        const QString key = _auth._installationKeys.count(device) ? _auth._installationKeys.at(device) : QString();
        Json reply = Json::object();
        reply["device_id"] = toStd(device);
        reply["public_key"] = key.isEmpty() ? Json() : Json(toStd(key));
        reply["network_id"] = jsonMember(*session, "network_id");
        reply["bound"] = !key.isEmpty();
        return RelayReply::json(reply);
    });
    _auth.on("POST", QStringLiteral("/api/auth/installations/challenge"),
       [this](const RelayRequest &request) { return installationChallenge(request); });
    _auth.on("POST", QStringLiteral("/api/auth/installations/bind"),
       [this](const RelayRequest &request) { return installationProof(request, false); });
    _auth.on("POST", QStringLiteral("/api/auth/installations/restore"),
       [this](const RelayRequest &request) { return installationProof(request, true); });
    _auth.on("POST", QStringLiteral("/api/auth/installations/result"),
       [this](const RelayRequest &request) { return installationResult(request); });
    _auth.on("POST", QStringLiteral("/api/auth/installations/ack"), [this](const RelayRequest &request) {
        const auto found = _auth._installations.find(text(request.json(), "request_id"));
        if (found == _auth._installations.end() || !_auth.sessionOf(request))
            return refused(404, "Запрос не найден");
        found->second["acknowledged"] = true;
        _auth._relay.changed("installation_requests", found->first);
        return RelayReply::json(Json::object());
    });
}

RelayReply InstallationRoutes::installationChallenge(const RelayRequest &request)
{
    const Json *session = _auth.sessionOf(request);
    if (!session)
        return refused(401, "Сессия не найдена");
    const Json &body = request.json();
    const QString purpose = text(body, "purpose");
    const QString target = text(body, "device_id");
    // Both members are read below with no look at whether they exist, and request_id becomes the
    // map key, so they are checked before anything is stored.
    if (!isRequestId(jsonMember(body, "request_id")) || !isDigest(jsonMember(body, "result_key_hash")))
        return badSignIn();
    QString key;
    // A bind takes the key from the body, for the session's own device only. Otherwise the key
    // already bound is used, and an unknown device, an unknown caller and an unreachable device
    // get the same 404.
    if (purpose == QLatin1String("bind")) {
        if (target != text(*session, "device_id"))
            return refused(403, "Привязка другого устройства");
        if (!isPublicKey(jsonMember(body, "public_key")))
            return badSignIn();
        key = text(body, "public_key");
    } else {
        const std::optional<RelayServer::Caller> caller = _auth._relay.caller(request);
        if (!_auth._installationKeys.count(target) || !caller || !_auth._relay.reaches(*caller, target))
            return refused(404, "Установка не найдена");
        key = _auth._installationKeys.at(target);
    }
    Json record = Json::object();
    // A repeated request_id starts over: the earlier record goes, with any reply it held, before
    // room is asked for the new one.
    const auto same = _auth._installations.find(text(body, "request_id"));
    if (same != _auth._installations.end())
        _auth.forgetPending(_auth._installationShare, _auth._installations, same);
    if (!_auth.takePending(_auth._installationShare, _auth._installations, record, sourceOf(request), text(*session, "network_id")))
        return refused(503, "Сервер занят. Повторите позже");
    // The context is both returned for signing and kept, so the proof is later checked against the
    // relay's own copy. When device B restores device A, device is A and login_device is B; in a
    // bind the two are equal.
    Json map = Json::object();
    map["request_id"] = body["request_id"];
    map["device"] = toStd(target);
    map["login_device"] = jsonMember(*session, "device_id");
    map["network"] = jsonMember(*session, "network_id");
    map["audience"] = toStd(_auth._relay.base().toString());
    map["kind"] = "session";
    map["purpose"] = toStd(purpose);
    map["result_key_hash"] = body["result_key_hash"];
    record["context"] = map;
    record["key"] = toStd(key);
    record["username"] = jsonMember(*session, "username");
    record["_created"] = nowSeconds();
    _auth._installations[text(body, "request_id")] = record;
    _auth._relay.changed("installation_requests", text(body, "request_id"));
    Json reply = Json::object();
    reply["public_key"] = toStd(key);
    reply["context"] = map;
    return RelayReply::json(reply);
}

RelayReply InstallationRoutes::installationProof(const RelayRequest &request, bool restore)
{
    const Json &body = request.json();
    const auto found = _auth._installations.find(text(body, "request_id"));
    if (found == _auth._installations.end())
        return refused(404, "Запрос не найден");
    // A reference into the map: nothing called below may erase this entry while it is in use.
    Json &record = found->second;
    // A request succeeds once; a client that lost the answer to a restore asks the result route
    // instead of proving again.
    if (record.contains("reply"))
        return refused(409, "Запрос уже выполнен");
    const Json &map = record["context"];
    if (!provenBody(jsonMember(body, "proof"), text(record, "key"), map))
        return refused(403, "Подпись установки не подтверждена");
    const QString target = text(map, "device");
    if (!restore) {
        _auth._installationKeys[target] = text(record, "key");
        _auth.markChanged();
        // Even an empty reply counts, since the check above asks only whether the member exists: a
        // second proof gets 409.
        record["reply"] = Json::object();
        _auth._relay.changed("installations", target);
        _auth._relay.changed("installation_requests", found->first);
        return RelayReply::json(Json::object());
    }
    const QByteArray key = resultKey(body);
    // The signed context already fixed this key by its hash, so a different one cannot be put in
    // now. No session is made until both hash and size hold.
    if (key.isEmpty() || resourceHash(key) != text(map, "result_key_hash"))
        return refused(422, "Ключ результата не совпал");
    if (key.size() != AuthRoutes::kResultKeyBytes)
        return badSignIn();
    const bool trusted = _auth.deviceTrusted && _auth.deviceTrusted(target);
    Json restored = _auth.newSession(target, trusted, text(record, "username"), _auth.networkOf(text(record, "username")),
                                     nowSeconds() + AuthRoutes::kRestoredLifetime);
    _auth.replaceOlder(text(record, "username"), target, AuthRoutes::sha256Hex(text(restored, "token")));
    // Set before sealing, so both flags travel inside the encrypted result.
    restored["identity_restored"] = true;
    restored["authority_changed"] = false;
    const QString requestHash = proofHash(body["proof"]);
    // Whoever opens the result must rebuild this string: for login device d1 and request r1 it is
    // sha256Hex of "d1|r1", then "|" and the proof's hash, which the reply carries as
    // request_hash.
    const QString associated = AuthRoutes::sha256Hex(text(map, "login_device") + QLatin1Char('|') + text(map, "request_id"))
        + QLatin1Char('|') + requestHash;
    Json reply = Json::object();
    reply["target"] = toStd(target);
    reply["request_hash"] = toStd(requestHash);
    reply["key_hash"] = map["result_key_hash"];
    reply["encrypted_result"] = toStd(AuthRoutes::seal(restored, key, associated));
    record["reply"] = reply;
    _auth._relay.changed("installation_requests", found->first);
    return RelayReply::json(reply);
}

RelayReply InstallationRoutes::installationResult(const RelayRequest &request)
{
    const Json &body = request.json();
    const auto found = _auth._installations.find(text(body, "request_id"));
    if (found == _auth._installations.end() || !found->second.contains("reply") || !_auth.sessionOf(request))
        return refused(404, "Результат не найден");
    // Nothing is changed from here on, so a client can fetch the same reply repeatedly.
    const Json &record = found->second;
    if (text(body, "request_hash") != text(record["reply"], "request_hash"))
        return refused(403, "Запрос не подтверждён");
    return RelayReply::json(record["reply"]);
}

} // namespace tessary::localrelay
