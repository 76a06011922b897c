/*
 * Answers the steps of a remembered sign-in: begin, finish, result and ack. A begin by password
 * passes through passwordLogin, the key derivation and passwordChecked before it reaches
 * pendingBegin; a bind or a refresh goes there straight from rememberedBegin. pendingBegin stores
 * a record under the device's request_id in AuthRoutes' `_remembered` and answers the context to
 * be signed. rememberedFinish needs that record, checks the signature and issues the session; the
 * sealed reply it leaves in the record is what rememberedResult reads. Changes of a record are
 * told to the relay under "sign_ins".
 */
#include "localrelay/rememberedroutes.h"

#include "common/crypto.h"
#include "localrelay/authchecks.h"
#include "localrelay/authroutes.h"
#include "localrelay/relaylater.h"
#include "localrelay/relaylog.h"
#include "common/failure.h"

#include <memory>

namespace tessary::localrelay {

using namespace authchecks;

RememberedRoutes::RememberedRoutes(AuthRoutes &auth)
    : _auth(auth)
{
    // The handlers keep `this`, so the object has to live for as long as AuthRoutes may call them.
    add();
}

void RememberedRoutes::add()
{
    // One route serves the three purposes: the captured word becomes `begin.purpose`, which goes
    // into the signed context and decides in rememberedFinish what is consumed.
    _auth.on("POST", QStringLiteral("/api/auth/remembered/(login|bind|refresh)/begin"),
       [this](const RelayRequest &request) { return rememberedBegin(request); });
    _auth.on("POST", QStringLiteral("/api/auth/remembered/finish"),
       [this](const RelayRequest &request) { return rememberedFinish(request); });
    _auth.on("POST", QStringLiteral("/api/auth/remembered/result"),
       [this](const RelayRequest &request) { return rememberedResult(request); });
    _auth.on("POST", QStringLiteral("/api/auth/remembered/ack"), [this](const RelayRequest &request) {
        const auto found = _auth._remembered.find(text(request.json(), "request_id"));
        if (found == _auth._remembered.end())
            return refused(404, "Запрос не найден");
        // Only a mark on the record: the reply stays readable through rememberedResult for as long
        // as the record is there.
        found->second["acknowledged"] = true;
        _auth._relay.changed("sign_ins", found->first);
        return RelayReply::json(Json::object());
    });
}

// The password is checked off the relay's thread. The attempt counts as failed while it
// is checked, so that attempts checked together cannot pass the bound together.
RelayReply RememberedRoutes::passwordLogin(Begin begin)
{
    const QString username = text(begin.body, "username");
    const QString password = text(begin.body, "password");
    // A name that is not valid is counted by the guard under the empty account, together with the
    // computer's user who asked.
    const QString account = AuthRoutes::validUsername(username) ? username : QString();
    const qint64 now = nowSeconds();
    // The wait is asked for before this attempt is booked; the other way round, an attempt would
    // count against itself.
    if (const qint64 wait = _auth._guard.passwordWait(account, begin.user, now))
        return waitFirst(wait);
    _auth._guard.failed(account, begin.user, now);
    // The attempt is already booked here, so an overlong password costs as much as a wrong one,
    // but no derivation is spent on it.
    if (password.size() > 1024)
        return refused(401, "Неверное имя или пароль");
    // An unknown account has an empty hash and still goes through the derivation; it then gets the
    // same 401 as a wrong password.
    const QString hash = _auth._users.count(account) ? _auth._users.at(account).hash : QString();
    const RelayReply reply = _auth.derived(begin.user, password, _auth.saltOf(account), [this, begin, account, hash, now](const QByteArray &key) {
        // The account may change while the key is derived. The hash is compared with the one read
        // before, so a password replaced or an account removed meanwhile is refused even if the
        // old password was right.
        const bool same = _auth._users.count(account) && _auth._users.at(account).hash == hash;
        return passwordChecked(begin, account, now, same && AuthRoutes::keyMatches(hash, key));
    });
    // Without `later` the answer is already final and no check is under way, so the booking made
    // above is taken back.
    if (!reply.later)
        _auth._guard.retract(account, begin.user, now);
    return reply;
}

RelayReply RememberedRoutes::passwordChecked(Begin begin, const QString &account, qint64 attempt, bool matches)
{
    if (!matches)
        return refused(401, "Неверное имя или пароль");
    // Only a matching password lifts the failure booked in passwordLogin; `attempt` is the time it
    // was booked with, which tells it from other attempts.
    _auth._guard.withdraw(account, begin.user, attempt);
    // Which device this is may take the broker of this computer a moment to say: the
    // answer waits for it, the relay does not.
    auto later = std::make_shared<RelayLater>();
    // The callback holds the answer weakly: if nobody waits for it any more, lock() gives null and
    // no pending record is made.
    std::weak_ptr<RelayLater> waiting = later;
    _auth.assignDevice(_auth.networkOf(begin.username), begin.body, [this, begin, waiting](AuthRoutes::Assigned assigned) mutable {
        const std::shared_ptr<RelayLater> answer = waiting.lock();
        if (!answer)
            return;
        if (!assigned.refusal.isEmpty()) {
            answer->finish(RelayReply::error(403, assigned.refusal));
            return;
        }
        begin.device = assigned.device;
        begin.trusted = assigned.trusted;
        // This may run long after the handler returned, where no caller could turn an exception
        // into a reply. It is caught here so that the waiting request still gets an answer.
        try {
            answer->finish(pendingBegin(begin));
        } catch (const std::exception &failure) {
            relayLog(QStringLiteral("вход: %1").arg(failureText(failure)));
            answer->finish(RelayReply::error(500, QStringLiteral("Сервер не смог выполнить запрос. Повторите позже")));
        }
    });
    // The device may have been assigned before assignDevice returned. The answer is then already
    // there and is returned at once; otherwise the request is left pending on `later`.
    return later->done() ? later->reply() : RelayLater::pending(later);
}

RelayReply RememberedRoutes::rememberedBegin(const RelayRequest &request)
{
    Begin begin;
    begin.body = request.json();
    // The body is checked before anything is read from it; the code below and pendingBegin take
    // its fields as present.
    if (!validBegin(begin.body))
        return badSignIn();
    begin.purpose = request.capture(1);
    begin.user = sourceOf(request);
    begin.bearer = request.bearer();
    begin.username = text(begin.body, "username");
    const Json &body = begin.body;
    if (begin.purpose == QLatin1String("login"))
        return passwordLogin(std::move(begin));
    if (begin.purpose == QLatin1String("bind")) {
        // A bind adds a key to a session that exists: device, trust and name come from that
        // session, and the body's device_id has to agree with it.
        const Json *session = _auth.sessionOf(request);
        if (!session || text(*session, "device_id") != text(body, "device_id"))
            return refused(401, "Сессия не найдена");
        begin.device = text(*session, "device_id");
        begin.trusted = jsonIsTrue(*session, "trusted");
        begin.username = text(*session, "username");
    } else {
        // Refresh tokens are stored under their SHA-256, so the secret is hashed before it is
        // looked up. A token whose expiry is this very second still passes.
        const QString hash = AuthRoutes::sha256Hex(text(body, "auth_secret"));
        const auto found = _auth._refreshTokens.find(hash);
        if (found == _auth._refreshTokens.end() || jsonMember(found->second, "expires").get<qint64>() < nowSeconds())
            return refused(401, "Вход отозван");
        // A renewal is for the key that signed in, and for nobody who only read its token.
        const QString key = text(found->second, "public_key");
        // A token stored without a key accepts whichever key the body brings; one stored with a
        // key accepts that key alone.
        if (!key.isEmpty() && key != text(body, "public_key"))
            return refused(403, "Вход отозван");
        begin.device = text(found->second, "device_id");
        begin.username = text(found->second, "username");
        // The old session may be gone by now. Trust is then taken from the device's other
        // sessions: one trusted session among them is enough.
        const auto old = _auth._sessions.find(text(found->second, "session"));
        begin.trusted = old != _auth._sessions.end() ? jsonIsTrue(old->second, "trusted") : false;
        for (const QString &each : _auth._sessions.ofDevice(begin.device)) {
            if (jsonIsTrue(_auth._sessions.find(each)->second, "trusted"))
                begin.trusted = true;
        }
        // Carried as a string only for a refresh. For the other purposes it stays null, and
        // pendingBegin tells them apart by that.
        begin.renewal = toStd(hash);
        // A refresh token begins one renewal at a time: a new begin replaces the last.
        const auto renewing = _auth._renewing.find(hash);
        // An unfinished sign-in is forgotten. A finished one keeps its record, so that its result
        // can still be read, and only the token's link to it is dropped.
        if (renewing != _auth._renewing.end()) {
            const auto pending = _auth._remembered.find(renewing->second);
            if (pending != _auth._remembered.end() && !pending->second.contains("reply"))
                _auth.forgetRemembered(pending);
            else
                _auth._renewing.erase(renewing);
        }
    }
    return pendingBegin(begin);
}

RelayReply RememberedRoutes::pendingBegin(const Begin &begin)
{
    const Json &body = begin.body;
    const QString purpose = begin.purpose;
    const QString device = begin.device;
    const bool trusted = begin.trusted;
    const QString username = begin.username;
    const Json renewal = begin.renewal;
    const QString requestId = text(body, "request_id");
    // A begin that repeats a request_id starts over: the former record goes before the new one
    // asks for its share.
    const auto same = _auth._remembered.find(requestId);
    if (same != _auth._remembered.end())
        _auth.forgetRemembered(same);
    Json record = Json::object();
    // The share is taken before the record is filled in and stored, so a refusal leaves no new
    // record behind.
    if (!_auth.takePending(_auth._rememberedShare, _auth._remembered, record, begin.user, _auth.networkOf(username)))
        return refused(503, "Сервер занят. Повторите вход позже");
    // This is what the device signs. The same object is kept in the record, and rememberedFinish
    // checks the signature against that copy, not against anything the device sends back.
    Json map = _auth.context(QStringLiteral("remembered-session"));
    map["public_key"] = body["public_key"];
    map["version"] = 1;
    map["purpose"] = toStd(purpose);
    map["request_id"] = toStd(requestId);
    map["result_key_hash"] = body["result_key_hash"];
    map["device"] = toStd(device);
    map["network"] = toStd(_auth.networkOf(username));
    map["issued"] = nowSeconds();
    map["expires"] = nowSeconds() + AuthRoutes::kContextLifetime;
    Json asked = body;
    // The password has done its work by now and must not reach the stored record.
    asked.erase("password");
    // The secret and the bearer are only compared: kept as their hashes, they are nothing
    // a reader of the relay's database could sign in with.
    asked["auth_secret"] = toStd(AuthRoutes::sha256Hex(text(body, "auth_secret")));
    record["request"] = asked;
    record["context"] = map;
    record["trusted"] = trusted;
    record["username"] = toStd(username);
    record["bearer"] = toStd(AuthRoutes::sha256Hex(begin.bearer));
    record["renewal"] = renewal;
    record["_created"] = nowSeconds();
    _auth._remembered[requestId] = record;
    _auth._relay.changed("sign_ins", requestId);
    // Lets the next begin with the same refresh token find this record and replace it.
    if (renewal.is_string())
        _auth._renewing[jsonString(record, "renewal")] = requestId;
    Json reply = Json::object();
    reply["context"] = map;
    return RelayReply::json(reply);
}

RelayReply RememberedRoutes::rememberedFinish(const RelayRequest &request)
{
    const Json &body = request.json();
    const auto found = _auth._remembered.find(text(body, "request_id"));
    if (found == _auth._remembered.end())
        return refused(404, "Запрос не найден");
    Json &record = found->second;
    // One context yields one session: after the first finish, a device that lost the answer asks
    // for the result instead.
    if (record.contains("reply"))
        return refused(409, "Запрос уже завершён");
    const Json &asked = record["request"];
    // The record holds hashes only, so what is sent now is hashed before it is compared. The
    // bearer has to be the one the begin came with.
    if (AuthRoutes::sha256Hex(text(body, "auth_secret")) != text(asked, "auth_secret")
        || AuthRoutes::sha256Hex(request.bearer()) != text(record, "bearer"))
        return refused(403, "Запрос не подтверждён");
    if (!provenBody(jsonMember(body, "proof"), text(asked, "public_key"), record["context"]))
        return refused(403, "Подпись устройства не подтверждена");
    const QByteArray key = resultKey(body);
    // The key was promised at the begin by its hash, which is part of the signed context. A
    // different key, even of the right length, is refused.
    if (key.isEmpty() || resourceHash(key) != text(asked, "result_key_hash"))
        return refused(422, "Ключ результата не совпал");
    if (key.size() != AuthRoutes::kResultKeyBytes)
        return badSignIn();
    const QString username = text(record, "username");
    const QString network = _auth.networkOf(username);
    const QString device = text(record["context"], "device");
    const QString purpose = text(record["context"], "purpose");
    bool trusted = jsonIsTrue(record, "trusted");
    // Nothing has been changed up to here, so a refusal above leaves the record open for another
    // try. A bind takes neither branch and keeps the device and trust found at the begin.
    if (purpose == QLatin1String("refresh")) {
        // Each renewal is used once: the next one is this answer's own.
        const QString used = jsonString(record, "renewal");
        const auto renewal = _auth._refreshTokens.find(used);
        // The token was valid at the begin but may have been used or revoked since, so it is
        // looked up again.
        if (renewal == _auth._refreshTokens.end())
            return refused(401, "Вход отозван");
        const auto old = _auth._sessions.find(text(renewal->second, "session"));
        if (old != _auth._sessions.end()) {
            // Requests already under way with the old session still finish.
            const qint64 soon = nowSeconds() + 60;
            const Json expires = jsonMember(old->second, "expires");
            // The old session's life is only ever shortened: one with an hour left is cut to 60
            // seconds, one with 20 seconds left keeps its 20. An expiry that is not an integer is
            // replaced too.
            if (!expires.is_number_integer() || expires.get<qint64>() > soon)
                old->second["expires"] = soon;
            _auth._relay.changed("sessions", old->first);
        }
        _auth._refreshTokens.erase(used);
        _auth._relay.changed("renewals", used);
        _auth.markChanged();
    } else if (purpose == QLatin1String("login")) {
        // The device chosen at the begin may have been taken meanwhile. No adoption, or no
        // `adoptDevice` set, ends in 409 before a session is made.
        const std::optional<AuthRoutes::Assigned> adopted =
            _auth.adoptDevice ? _auth.adoptDevice(network, asked, device) : std::nullopt;
        if (!adopted)
            return refused(409, "Устройство уже занято. Повторите вход");
        // For a login, the trust decided now replaces the one noted at the begin.
        trusted = adopted->trusted;
    }
    Json session = _auth.newSession(device, trusted, username, network, nowSeconds() + _auth._accessLifetime);
    const QString sessionHash = AuthRoutes::sha256Hex(text(session, "token"));
    _auth.replaceOlder(username, device, sessionHash);
    // The new refresh token is tied to the signing key, which rememberedBegin compares at the next
    // renewal.
    session["refresh_token"] = toStd(_auth.issueRefresh(sessionHash, _auth._sessions.find(sessionHash)->second, text(asked, "public_key")));
    session["remembered"] = true;
    session["authority_changed"] = false;
    session["access_expires"] = nowSeconds() + _auth._accessLifetime;
    const QString hash = proofHash(body["proof"]);
    Json reply = Json::object();
    reply["device_id"] = toStd(device);
    reply["proof_hash"] = toStd(hash);
    // The session with its tokens leaves only in sealed form, and only that form is stored. The
    // proof's hash is beside it in the clear, as rememberedResult asks for it.
    reply["encrypted_result"] = toStd(AuthRoutes::seal(session, key, text(asked, "request_id") + QLatin1Char('|') + hash));
    record["reply"] = reply;
    _auth._relay.changed("sign_ins", found->first);
    if (_auth.signedIn)
        _auth.signedIn(network, device, trusted);
    return RelayReply::json(reply);
}

RelayReply RememberedRoutes::rememberedResult(const RelayRequest &request)
{
    const Json &body = request.json();
    const auto found = _auth._remembered.find(text(body, "request_id"));
    if (found == _auth._remembered.end() || !found->second.contains("reply"))
        return refused(404, "Результат не найден");
    const Json &record = found->second;
    // The caller shows the same secret as at the begin and the proof's hash. Nothing is changed
    // here, so a result may be read repeatedly.
    if (AuthRoutes::sha256Hex(text(body, "auth_secret")) != text(record["request"], "auth_secret")
        || text(body, "proof_hash") != text(record["reply"], "proof_hash"))
        return refused(403, "Запрос не подтверждён");
    return RelayReply::json(record["reply"]);
}

} // namespace tessary::localrelay
