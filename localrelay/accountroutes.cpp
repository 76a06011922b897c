/*
 * Answers the account requests: who is signed in, registration, password change and logout. The
 * constructor registers the handlers with AuthRoutes, whose accounts, sessions, renewals and guard
 * they read and change directly. Registration and password change pass through derived(), which
 * turns a password into a key and hands it to a callback; the reply may come later, so the
 * callbacks check again what was checked before. Changes to stored rows are reported through
 * markChanged() and the relay's changed().
 */
#include "localrelay/accountroutes.h"

#include "common/crypto.h"
#include "localrelay/authchecks.h"
#include "localrelay/authroutes.h"

#include <algorithm>

namespace tessary::localrelay {

using namespace authchecks;

AccountRoutes::AccountRoutes(AuthRoutes &auth)
    : _auth(auth)
{
    // The handlers capture `this`, so this object must live as long as AuthRoutes may call them.
    add();
}

void AccountRoutes::add()
{
    _auth.on("GET", QStringLiteral("/api/auth/methods"), [this](const RelayRequest &) { return RelayReply::json(_auth._methods); });
    // The values are fixed; the session decides only between this answer and a 401.
    _auth.on("GET", QStringLiteral("/api/auth/account"), [this](const RelayRequest &request) {
        if (!_auth.sessionOf(request))
            return refused(401, "Сессия не найдена");
        Json reply = Json::object();
        reply["google_linked"] = false;
        reply["passkey_count"] = 0;
        return RelayReply::json(reply);
    });
    _auth.on("GET", QStringLiteral("/api/me"), [this](const RelayRequest &request) {
        const Json *session = _auth.sessionOf(request);
        if (!session)
            return refused(401, "Сессия не найдена");
        Json reply = Json::object();
        reply["id"] = jsonMember(*session, "device_id");
        reply["trusted"] = jsonIsTrue(*session, "trusted");
        reply["network_id"] = jsonMember(*session, "network_id");
        reply["username"] = jsonMember(*session, "username");
        return RelayReply::json(reply);
    });
    _auth.on("POST", QStringLiteral("/api/register"), [this](const RelayRequest &request) { return registration(request); });
    _auth.on("POST", QStringLiteral("/api/auth/password"), [this](const RelayRequest &request) { return passwordChange(request); });
    _auth.on("POST", QStringLiteral("/api/logout"), [this](const RelayRequest &request) {
        // Sessions are keyed by the hash of the bearer token, not the token itself, so the lookup
        // needs the hash.
        const QString hash = AuthRoutes::sha256Hex(request.bearer());
        const auto found = _auth._sessions.find(hash);
        if (request.bearer().isEmpty() || found == _auth._sessions.end())
            return refused(401, "Сессия не найдена");
        // A session's renewals are of its device: found among that device's alone.
        const QString device = jsonString(found->second, "device_id");
        // The device was copied out first because erasing the session invalidates `found`.
        _auth._sessions.erase(hash);
        _auth._relay.changed("sessions", hash);
        for (const QString &renewal : _auth._refreshTokens.ofDevice(device)) {
            // A device may hold renewals of other sessions; only those that name this session's
            // hash go, so its other sign-ins stay renewable.
            if (jsonString(_auth._refreshTokens.find(renewal)->second, "session") == hash) {
                _auth._refreshTokens.erase(renewal);
                _auth._relay.changed("renewals", renewal);
            }
        }
        _auth.markChanged();
        return RelayReply::json(Json::object());
    });
}

// Registration: a new account name with its password; the name is taken at most once,
// whatever the case of its letters. Every attempt with a well-formed name and password
// counts toward the caller's registrations before the relay says whether the name is
// free, so that names cannot be listed faster than accounts may be made; a form that is
// not well formed is refused without looking the name up.
RelayReply AccountRoutes::registration(const RelayRequest &request)
{
    const Json &body = request.json();
    const QString name = text(body, "username");
    const QString password = text(body, "password");
    if (name.isEmpty() || password.isEmpty())
        return refused(422, "Заполните имя и пароль");
    if (!AuthRoutes::validUsername(name))
        return refused(422, "Имя: от 3 до 64 символов, латинские буквы, цифры, _ или -.");
    if (!AuthRoutes::validPassword(password))
        return refused(422, "Пароль должен содержать от 10 символов. Если пароль очень длинный, сократите его.");
    const QString source = sourceOf(request);
    const qint64 now = nowSeconds();
    if (const qint64 wait = _auth._guard.registrationWait(source, now))
        return waitFirst(wait);
    _auth._guard.registered(source, now);
    if (taken(name))
        return refused(409, "Такое имя аккаунта уже занято");
    // Checked before the key is derived, so a full relay does not spend that work.
    if (const std::optional<RelayReply> full = noRoomFor(source))
        return *full;
    const QString network = QStringLiteral("net-") + deviceRandom(18);
    const QByteArray salt = crypto::secureRandom(16);
    // The callback captures copies, since `request` and its body may be gone by the time it runs.
    return _auth.derived(source, password, salt, [this, name, password, salt, network, source](const QByteArray &key) {
        // Both checks are repeated because another registration may have finished while this key
        // was derived. Without them, two requests for one free name could both pass the first
        // check and the second would overwrite the first's account.
        if (taken(name))
            return refused(409, "Такое имя аккаунта уже занято");
        if (const std::optional<RelayReply> full = noRoomFor(source))
            return *full;
        _auth._users[name] = AuthRoutes::accountOf(salt, key, network);
        // Records who made the account; noRoomFor() counts accounts by this field.
        _auth._users[name].user = source;
        _auth.markChanged();
        _auth._relay.changed("accounts", name);
        Json reply = Json::object();
        reply["username"] = toStd(name);
        return RelayReply::json(reply, 201);
    });
}

// Accounts are bounded in all and per user of the computer, the user's share well below
// the whole, so that one user's registrations never leave another without an account.
std::optional<RelayReply> AccountRoutes::noRoomFor(const QString &user) const
{
    if (int(_auth._users.size()) >= AuthRoutes::kAccounts)
        return refused(507, "На этом компьютере создано слишком много аккаунтов");
    const auto made = std::count_if(_auth._users.begin(), _auth._users.end(),
                                    [&user](const auto &entry) { return entry.second.user == user; });
    if (made >= AuthRoutes::kAccountsPerUser)
        return refused(507, "Под вашей учётной записью компьютера создано слишком много аккаунтов. Войдите в один из них");
    return std::nullopt;
}

// A name is taken by an account, and by the row of one that could not be read back (the
// account is still the person's, whatever shape its row is in).
bool AccountRoutes::taken(const QString &name) const
{
    // "Anna" and "anna" are the same name here. The map's own lookup is by exact text, which is
    // why taken() walks through the entries.
    const auto same = [&name](const QString &each) { return each.compare(name, Qt::CaseInsensitive) == 0; };
    return std::any_of(_auth._users.begin(), _auth._users.end(), [&](const auto &entry) { return same(entry.first); })
        || std::any_of(_auth._setAside.begin(), _auth._setAside.end(), same);
}

// Proves the current password, then lets passwordChanged() set the new one. That takes two key
// derivations, one with the account's present salt and one with a fresh salt.
RelayReply AccountRoutes::passwordChange(const RelayRequest &request)
{
    const Json *session = _auth.sessionOf(request);
    if (!session)
        return refused(401, "Сессия не найдена");
    const Json &body = request.json();
    const QString name = text(*session, "username");
    const QString source = sourceOf(request);
    const QString password = text(body, "new_password");
    if (!jsonIsString(body, "current_password"))
        return refused(403, "Текущий пароль не подтверждён");
    const qint64 now = nowSeconds();
    if (const qint64 wait = _auth._guard.passwordWait(name, source, now))
        return waitFirst(wait);
    // The attempt is entered as failed before its key is known, so requests arriving during the
    // derivation already meet it in the guard. A correct password takes it back in the callback.
    _auth._guard.failed(name, source, now);
    // A copy of the hash the attempt is measured against. If the account is gone or its password
    // was changed meanwhile, the callback refuses, as the key was derived with the earlier salt.
    const QString hash = _auth._users.count(name) ? _auth._users.at(name).hash : QString();
    const RelayReply reply = _auth.derived(source, text(body, "current_password"), _auth.saltOf(name), [=, this](const QByteArray &key) {
        if (!_auth._users.count(name) || _auth._users.at(name).hash != hash || !AuthRoutes::keyMatches(hash, key))
            return refused(403, "Текущий пароль не подтверждён");
        // `now` is the captured time of the attempt, the same value given to failed(), not the
        // time at which the callback runs.
        _auth._guard.withdraw(name, source, now);
        return passwordChanged(name, password, source);
    });
    // Without `later` the reply is already the answer, and the entry made above is handed to
    // retract() with the same name, source and time.
    if (!reply.later)
        _auth._guard.retract(name, source, now);
    return reply;
}

RelayReply AccountRoutes::passwordChanged(const QString &name, const QString &password, const QString &user)
{
    // Judged only after the current password was proven, so a caller with a wrong one gets the 403
    // and not this message.
    if (!AuthRoutes::validPassword(password))
        return refused(422, "Пароль должен содержать от 10 символов. Если пароль очень длинный, сократите его.");
    const QByteArray salt = crypto::secureRandom(16);
    return _auth.derived(user, password, salt, [this, name, password, salt](const QByteArray &key) {
        // The account may have disappeared during the second derivation; writing through
        // operator[] would then create it anew.
        if (!_auth._users.count(name))
            return refused(401, "Сессия не найдена");
        // accountOf() builds a whole new row, so the maker is carried over by hand. Otherwise the
        // account would drop out of its user's share in noRoomFor().
        const QString madeBy = _auth._users.at(name).user;
        _auth._users[name] = AuthRoutes::accountOf(salt, key, _auth.networkOf(name));
        _auth._users[name].user = madeBy;
        _auth.markChanged();
        _auth._relay.changed("accounts", name);
        Json reply = Json::object();
        reply["changed"] = true;
        return RelayReply::json(reply);
    });
}

} // namespace tessary::localrelay
