/*
 * Holds the relay's accounts, sessions, refresh tokens and installation keys, together with the
 * sign-in steps still under way and the shares that bound them. A token leaves here in plain form
 * once, when it is made; the tables are keyed by its SHA-256, so a lookup hashes what the device
 * sends. Password work for a request goes through derived(), which answers later, once the key is
 * there. Each new session or renewal is stored first and then counted by limitSessions(), and
 * changed records are reported to the relay by table and key. importState() reads what
 * exportState() wrote as well as an older layout, and must take sessions before renewals.
 */
#include "localrelay/authroutes.h"

#include "common/crypto.h"
#include "localrelay/accountroutes.h"
#include "localrelay/authchecks.h"
#include "localrelay/flowroutes.h"
#include "localrelay/installationroutes.h"
#include "localrelay/relaylater.h"
#include "localrelay/relaylog.h"
#include "localrelay/rememberedroutes.h"
#include "common/failure.h"

#include <QDateTime>
#include <QRegularExpression>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <limits>
#include <set>
#include <memory>

namespace tessary::localrelay {

using namespace authchecks;

namespace {

const unsigned char *bytes(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

// The password is derived from its UTF-8 bytes; another encoding here would leave stored hashes
// that no non-ASCII password matches any more.
QByteArray pbkdf2(const QString &password, const QByteArray &salt)
{
    return KeyDeriver::pbkdf2(password.toUtf8(), salt);
}

} // namespace

// The pattern is anchored, so the whole name has to match and not just a part of it; only ASCII
// letters, digits, "_" and "-" pass.
bool AuthRoutes::validUsername(const QString &name)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[a-zA-Z0-9_-]{3,64}")));
    return pattern.match(name).hasMatch();
}

// The two bounds count different things: at least 10 code points, at most 72 bytes of UTF-8. Ten
// Cyrillic letters pass with 20 bytes, while 37 of them make 74 bytes and are refused. Five emoji
// outside the basic plane count as 5, not as the 10 units QString holds.
bool AuthRoutes::validPassword(const QString &password)
{
    return password.toUcs4().size() >= 10 && password.toUtf8().size() <= 72;
}

// Derives the key before it returns. The salt is new each time, so two accounts with the same
// password still get different hashes.
AuthRoutes::Account AuthRoutes::account(const QString &password, const QString &network)
{
    Account account;
    const QByteArray salt = crypto::secureRandom(16);
    account.salt = QString::fromLatin1(salt.toBase64());
    account.hash = QString::fromLatin1(pbkdf2(password, salt).toBase64());
    account.network = network;
    return account;
}

// For a key that was derived already, as derived() hands one over. The salt must be the very one
// the key was made with, or no password will match the account later.
AuthRoutes::Account AuthRoutes::accountOf(const QByteArray &salt, const QByteArray &derived, const QString &network)
{
    Account account;
    account.salt = QString::fromLatin1(salt.toBase64());
    account.hash = QString::fromLatin1(derived.toBase64());
    account.network = network;
    return account;
}

// An empty stored hash matches nothing, not even an empty key. The sizes are compared first
// because CRYPTO_memcmp reads the same number of bytes from both sides; its time does not depend
// on where they differ.
bool AuthRoutes::keyMatches(const QString &hash, const QByteArray &derived)
{
    const QByteArray expected = QByteArray::fromBase64(hash.toLatin1());
    return !expected.isEmpty() && expected.size() == derived.size()
        && CRYPTO_memcmp(expected.constData(), derived.constData(), size_t(derived.size())) == 0;
}

bool AuthRoutes::passwordMatches(const Account &account, const QString &password)
{
    return keyMatches(account.hash, pbkdf2(password, QByteArray::fromBase64(account.salt.toLatin1())));
}

// A name nobody has gets a salt too, made once per process, so that a caller can run the same
// derivation for it and go on as for a known name.
QByteArray AuthRoutes::saltOf(const QString &name) const
{
    static const QByteArray nobody = crypto::secureRandom(16);
    const auto user = _users.find(name);
    return user == _users.end() ? nobody : QByteArray::fromBase64(user->second.salt.toLatin1());
}

// Runs `then` with the derived key once it is ready and answers the request with what it returns.
// The caller gets a pending reply at once, or a 503 when the derivation was not queued. Whatever
// `then` captures has to stay valid until that later moment.
RelayReply AuthRoutes::derived(const QString &user, const QString &password, const QByteArray &salt,
                               std::function<RelayReply(const QByteArray &key)> then)
{
    auto later = std::make_shared<RelayLater>();
    // Both this callback and the pending reply hold `later`, so either may go first. An exception
    // from `then` ends as a 500 reply below; without that the request would stay unanswered.
    const bool queued = _deriver->derive(user, password.toUtf8(), salt, [later, then = std::move(then)](const QByteArray &key) {
        RelayReply reply;
        try {
            // A derivation OpenSSL could not make matches nothing and makes no account.
            if (key.isEmpty())
                throw Failure(QStringLiteral("ключ пароля не получен"));
            reply = then(key);
        } catch (const std::exception &failure) {
            relayLog(QStringLiteral("вход: %1").arg(failureText(failure)));
            reply = RelayReply::error(500, QStringLiteral("Сервер не смог выполнить запрос. Повторите позже"));
        } catch (...) {
            relayLog(QStringLiteral("вход: неизвестная ошибка"));
            reply = RelayReply::error(500, QStringLiteral("Сервер не смог выполнить запрос. Повторите позже"));
        }
        // A step that needs another derivation answers when that one is done.
        if (const std::shared_ptr<RelayLater> next = reply.later) {
            // The second step may have finished already, and then its signal will not come again,
            // so its reply is taken directly. Otherwise the connection holds both objects by value
            // until the signal fires; being single-shot, it then lets go of them.
            if (next->done())
                later->finish(next->reply());
            else
                QObject::connect(next.get(), &RelayLater::ready, later.get(),
                                 [later, next] { later->finish(next->reply()); }, Qt::SingleShotConnection);
            return;
        }
        later->finish(reply);
    });
    if (!queued)
        return refused(503, "Сервер занят. Повторите вход позже");
    return RelayLater::pending(later);
}

// Makes room for one more pending record and charges it to the user and account; false means
// nothing was charged. The record is only stamped with its holders here, and the caller still has
// to put it into the map. Both pruning and eviction may erase entries, so iterators taken before
// the call may be dead after it.
bool AuthRoutes::takePending(FairBudget &share, std::map<QString, Json> &pending, Json &record, const QString &user,
                             const QString &account)
{
    if (!share.fits(user, account, 1))
        prune();
    // A finished request is kept only so that a lost answer can be read again: the oldest
    // finished one of the same user or account makes room before anything is refused. When
    // the account's (or the user's) share is what is full, only one of that account (user)
    // makes room: the same user's request for another account would free nothing of it.
    if (!share.fits(user, account, 1) || int(pending.size()) >= kPendingSignIns) {
        const FairBudget::Bounds &bounds = share.bounds();
        // A bound of zero or less never counts as full here, and a record without an account has
        // no account share to fill.
        const bool userFull = bounds.perUser > 0 && share.ofUser(user) >= bounds.perUser;
        const bool accountFull = !account.isEmpty() && bounds.perAccount > 0 && share.ofAccount(account) >= bounds.perAccount;
        auto oldest = pending.end();
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            // A flow always holds its reply: it is finished once it left "pending".
            const bool finished = &pending == &_flows ? jsonMember(it->second, "phase") != Json("pending")
                                                     : it->second.contains("reply");
            const bool sameUser = jsonString(it->second, "_user") == user;
            const bool sameAccount = !account.isEmpty() && jsonString(it->second, "_account") == account;
            // If only the user's share is full, a record of the same account held by another user
            // is passed over, since dropping it would not lower this user's count. If both are
            // full, the record must match both. If neither is, the map itself is at its limit and
            // either match will do.
            const bool same = (sameUser || sameAccount) && (sameUser || !userFull) && (sameAccount || !accountFull);
            if (finished && same
                && (oldest == pending.end() || jsonMember(it->second, "_created") < jsonMember(oldest->second, "_created")))
                oldest = it;
        }
        // Remembered sign-ins go through forgetRemembered(), which also clears their entry in
        // `_renewing`; erasing them directly would leave the refresh token pointing to a record
        // that is gone.
        if (oldest != pending.end())
            &pending == &_remembered ? forgetRemembered(oldest) : forgetPending(share, pending, oldest);
    }
    // Asked again because at most one record was evicted and perhaps none. The map's size is
    // tested before take(), so that a full map does not leave a charge without a record.
    if (int(pending.size()) >= kPendingSignIns || !share.take(user, account, 1))
        return false;
    record["_user"] = toStd(user);
    record["_account"] = toStd(account);
    return true;
}

// The change is reported and the share returned before the erase, since both read the record
// through `at`, which is dead afterwards. The map is recognised by its address, so `pending` must
// be the member itself and not a copy.
void AuthRoutes::forgetPending(FairBudget &share, std::map<QString, Json> &pending, std::map<QString, Json>::iterator at)
{
    if (&pending == &_remembered)
        _relay.changed("sign_ins", at->first);
    else if (&pending == &_installations)
        _relay.changed("installation_requests", at->first);
    // A record without "_user" was never charged by takePending() or keepPending(), so there is
    // nothing to give back for it.
    if (at->second.contains("_user"))
        share.give(jsonString(at->second, "_user"), jsonString(at->second, "_account"), 1);
    pending.erase(at);
}

// The renewal entry is dropped only while it still names this sign-in. If a newer sign-in took
// over the same refresh token, the entry belongs to that one and must outlive this record.
void AuthRoutes::forgetRemembered(std::map<QString, Json>::iterator at)
{
    const QString renewal = jsonString(at->second, "renewal");
    const auto renewing = _renewing.find(renewal);
    if (!renewal.isEmpty() && renewing != _renewing.end() && renewing->second == at->first)
        _renewing.erase(renewing);
    forgetPending(_rememberedShare, _remembered, at);
}

// A record keeps who holds it ("_user", "_account"), so that a restart gives nobody a
// second full share on top of what it held before; a renewal under way is its refresh
// token's again (should two be read, the newer counts).
void AuthRoutes::keepPending(std::map<QString, Json> &pending, const QString &id, Json record)
{
    // The share is chosen by the map's address, with installations as the remaining case. The
    // record is then added without asking whether it fits, as it was admitted before.
    FairBudget &share = &pending == &_remembered ? _rememberedShare : &pending == &_flows ? _flowShare : _installationShare;
    if (record.contains("_user"))
        share.add(jsonString(record, "_user"), jsonString(record, "_account"), 1);
    // `record` is empty after the move, so its holders are read above and everything below reads
    // the stored copy.
    pending[id] = std::move(record);
    if (&pending != &_remembered)
        return;
    const Json &kept = pending[id];
    const QString renewal = jsonString(kept, "renewal");
    // A sign-in that has its reply is finished and no longer occupies its refresh token.
    if (renewal.isEmpty() || kept.contains("reply"))
        return;
    // The entry is taken over when there is none, when its sign-in is gone, or when that one is
    // older: with "_created" 100 known and 160 read now, 160 wins, in whichever order they are
    // read. The count() test also keeps at() from throwing.
    const auto known = _renewing.find(renewal);
    if (known == _renewing.end() || !_remembered.count(known->second)
        || jsonMember(_remembered.at(known->second), "_created") < jsonMember(kept, "_created"))
        _renewing[renewal] = id;
}

// Derives in place and returns only when that is done; derived() is the way for a step that can
// answer later.
bool AuthRoutes::checkPassword(const QString &name, const QString &password) const
{
    const auto user = _users.find(name);
    if (user != _users.end())
        return passwordMatches(user->second, password);
    // The same derivation for a name nobody has, so that the answer's time tells nothing.
    static const QByteArray nobody = crypto::secureRandom(16);
    pbkdf2(password, nobody);
    return false;
}

QString AuthRoutes::networkOf(const QString &name) const
{
    const auto found = _users.find(name);
    return found == _users.end() ? QString() : found->second.network;
}

// ---- state ----

Json AuthRoutes::exportState() const
{
    // Sign-ins under way are not part of this state; it holds accounts, sessions, renewals and
    // installation keys. Each table is written as a list whose records carry their own key, which
    // is the form importState() reads back.
    Json state = Json::object();
    Json users = Json::array();
    for (const auto &[name, account] : _users) {
        Json record = Json::object();
        record["name"] = toStd(name);
        record["salt"] = toStd(account.salt);
        record["hash"] = toStd(account.hash);
        record["network"] = toStd(account.network);
        users.push_back(record);
    }
    state["users"] = users;
    Json sessions = Json::array();
    for (const auto &[hash, session] : _sessions) {
        // The hash goes into a copy; in the table it is the key and not a member, and
        // importState() removes it again on the way in.
        Json record = session;
        record["hash"] = toStd(hash);
        sessions.push_back(record);
    }
    state["sessions"] = sessions;
    Json refresh = Json::array();
    for (const auto &[hash, renewal] : _refreshTokens) {
        Json record = renewal;
        record["hash"] = toStd(hash);
        refresh.push_back(record);
    }
    state["refresh"] = refresh;
    Json installations = Json::array();
    for (const auto &[device, key] : _installationKeys)
        installations.push_back(Json{{"device", toStd(device)}, {"key", toStd(key)}});
    state["installations"] = installations;
    return state;
}

// "expires" may be absent, which means the session has no end, but when present it must be an
// integer: prune() reads it as one without checking and would throw on anything else.
bool AuthRoutes::sessionShape(const Json &record)
{
    return jsonIsString(record, "device_id") && jsonIsString(record, "network_id") && jsonIsString(record, "username")
        && jsonMember(record, "trusted").is_boolean()
        && (!record.contains("expires") || record["expires"].is_number_integer());
}

// Unlike a session, a renewal must have an expiry, because prune() reads it from each record
// unconditionally.
bool AuthRoutes::renewalShape(const Json &record)
{
    return jsonIsString(record, "session") && jsonIsString(record, "device_id") && jsonIsString(record, "username")
        && jsonMember(record, "expires").is_number_integer();
}

namespace {

// Members of a collection that was an object keyed by the token itself (the older form)
// or a list of records that carry the token's hash.
template <typename Take>
void eachRecord(const Json &collection, Take take)
{
    if (collection.is_object()) {
        // In the older form the key is the plain token, so it is hashed before it is handed on.
        // The last argument tells the receiver which form the value has.
        for (const auto &[key, value] : collection.items())
            take(AuthRoutes::sha256Hex(fromStd(key)), value, true);
    } else if (collection.is_array()) {
        for (const Json &value : collection) {
            // A record without a well-formed digest is skipped, as no token could ever lead to it.
            if (isDigest(jsonMember(value, "hash")))
                take(jsonString(value, "hash"), value, false);
        }
    }
}

} // namespace

// Adds to what is already held and skips malformed records one by one, so that a damaged entry
// does not cost the others. Sessions come before renewals because an older renewal is completed
// from its session.
void AuthRoutes::importState(const Json &state)
{
    const Json users = jsonMember(state, "users");
    const auto takeUser = [this](const QString &name, const Json &record) {
        // Once the table holds kAccounts names, further records are left out, whichever they are.
        if (!record.is_object() || !jsonIsString(record, "salt") || !jsonIsString(record, "hash") || name.isEmpty()
            || int(_users.size()) >= kAccounts)
            return;
        Account account;
        account.salt = jsonString(record, "salt");
        account.hash = jsonString(record, "hash");
        account.network = jsonString(record, "network");
        _users[name] = account;
    };
    if (users.is_object()) {
        for (const auto &[name, record] : users.items())
            takeUser(fromStd(name), record);
    } else if (users.is_array()) {
        for (const Json &record : users)
            takeUser(jsonString(record, "name"), record);
    }
    eachRecord(jsonMember(state, "sessions"), [this](const QString &hash, const Json &value, bool) {
        if (!sessionShape(value))
            return;
        Json record = value;
        record.erase("hash");
        _sessions.put(hash, record);
    });
    eachRecord(jsonMember(state, "refresh"), [this](const QString &hash, const Json &value, bool older) {
        Json renewal = Json::object();
        if (older) {
            // The older form named the session's token; its session tells the rest.
            if (!value.is_string())
                return;
            // The sessions read just above are keyed by hash, so the token named here is hashed
            // the same way to find its own. A renewal whose session was not taken in is dropped,
            // as nothing else tells its device and user.
            const QString session = sha256Hex(fromStd(value.get<std::string>()));
            const auto found = _sessions.find(session);
            if (found == _sessions.end())
                return;
            renewal["session"] = toStd(session);
            renewal["device_id"] = found->second["device_id"];
            renewal["username"] = found->second["username"];
            // The older form carries no expiry, so the renewal gets a full lifetime counted from
            // the import.
            renewal["expires"] = nowSeconds() + kRefreshLifetime;
        } else {
            if (!renewalShape(value))
                return;
            renewal = value;
            renewal.erase("hash");
        }
        _refreshTokens.put(hash, renewal);
    });
    const Json installations = jsonMember(state, "installations");
    if (installations.is_object()) {
        for (const auto &[device, key] : installations.items()) {
            if (key.is_string())
                _installationKeys[fromStd(device)] = fromStd(key.get<std::string>());
        }
    } else if (installations.is_array()) {
        for (const Json &record : installations) {
            if (jsonIsString(record, "device") && jsonIsString(record, "key"))
                _installationKeys[jsonString(record, "device")] = jsonString(record, "key");
        }
    }
    // Comes last, so that whatever expired while the state was stored is removed and reported at
    // once.
    prune();
}

// Drops expired sessions and renewals, and pending records past their time. A record whose expiry
// equals the current second still stands, the same rule that session() applies.
void AuthRoutes::prune()
{
    const qint64 now = nowSeconds();
    // The sizes before and after are compared, so that the state is marked as changed only when
    // something was really removed.
    const std::size_t held = _sessions.size() + _refreshTokens.size();
    _sessions.eraseIf([this, now](const auto &entry) {
        const bool ended = entry.second.contains("expires") && entry.second["expires"].template get<qint64>() < now;
        if (ended)
            _relay.changed("sessions", entry.first);
        return ended;
    });
    _refreshTokens.eraseIf([this, now](const auto &entry) {
        const bool ended = jsonMember(entry.second, "expires").template get<qint64>() < now;
        if (ended)
            _relay.changed("renewals", entry.first);
        return ended;
    });
    if (_sessions.size() + _refreshTokens.size() != held)
        markChanged();
    // A sign-in begun and never finished within ten minutes will not be.
    const auto stale = [now](const Json &record) {
        // With now at 1000, a record created at 399 goes and one created at 400 stays. A record
        // without "_created" is never stale.
        return record.contains("_created") && jsonMember(record, "_created").get<qint64>() < now - 600;
    };
    // `it++` moves on before the record is erased, and a std::map erase leaves the other iterators
    // valid. The cast to void gives both branches of the conditional the same type.
    for (auto it = _remembered.begin(); it != _remembered.end();)
        stale(it->second) ? forgetRemembered(it++) : void(++it);
    for (auto it = _installations.begin(); it != _installations.end();)
        stale(it->second) ? forgetPending(_installationShare, _installations, it++) : void(++it);
    for (auto it = _flows.begin(); it != _flows.end();)
        stale(it->second) ? forgetPending(_flowShare, _flows, it++) : void(++it);
}

// The functions set here capture this object, so it has to exist for as long as the relay or the
// route families may call them.
AuthRoutes::AuthRoutes(RelayServer &relay)
    : _relay(relay)
    , _rememberedRoutes(std::make_unique<RememberedRoutes>(*this))
    , _installationRoutes(std::make_unique<InstallationRoutes>(*this))
    , _flowRoutes(std::make_unique<FlowRoutes>(*this))
    , _accountRoutes(std::make_unique<AccountRoutes>(*this))
{
    _deriver->setApart(relay.owner());
    // Until the relay says how, a sign-in gets a new device of its own, untrusted.
    assignDevice = [](const QString &, const Json &, std::function<void(Assigned)> done) {
        done(Assigned{QStringLiteral("device-") + deviceRandom(18), false, QString()});
    };
    // A device id that is empty or already has a session, a renewal or an installation key is not
    // given out, so that a sign-in cannot take over a device someone holds.
    adoptDevice = [this](const QString &, const Json &, const QString &device) -> std::optional<Assigned> {
        if (device.isEmpty() || deviceHeld(device))
            return std::nullopt;
        return Assigned{device, false, QString()};
    };
    deviceTrusted = [](const QString &) { return false; };
    relay.setCallers([this](const QString &token) -> std::optional<RelayServer::Caller> {
        // The pointer leads into the session table, so what the relay needs is copied out at once
        // and not kept by reference.
        const Json *known = session(token);
        if (!known)
            return std::nullopt;
        RelayServer::Caller caller;
        caller.device = jsonString(*known, "device_id");
        caller.network = jsonString(*known, "network_id");
        caller.trusted = jsonIsTrue(*known, "trusted");
        return caller;
    });
    // Without a device list, a device is of the network of its sessions (none without any).
    relay.setDeviceNetworks([this](const QString &device) { return networkOfDevice(device); });
}

// Defined here, where the included headers make the route families complete types, which deleting
// them through unique_ptr requires.
AuthRoutes::~AuthRoutes() = default;

// Takes the first session in hash order, which says nothing about age; the answer is meaningful as
// long as a device's sessions share one network.
QString AuthRoutes::networkOfDevice(const QString &device) const
{
    const std::set<QString> mine = _sessions.ofDevice(device);
    return mine.empty() ? QString() : jsonString(_sessions.find(*mine.begin())->second, "network_id");
}

// Sessions alone would not do: a device may have none left and still hold a renewal or an
// installation key.
bool AuthRoutes::deviceHeld(const QString &device) const
{
    return !_sessions.ofDevice(device).empty() || !_refreshTokens.ofDevice(device).empty()
        || _installationKeys.count(device) > 0;
}

// The session and renewal tables are keyed by this, in memory and in the exported state. A change
// to it would make all tokens already handed out unknown.
QString AuthRoutes::sha256Hex(const QString &value)
{
    return resourceHash(value.toUtf8());
}

// Encrypts with AES-256-GCM and returns base64url of nonce, ciphertext and tag in that order: 100
// bytes of JSON become 12 + 100 + 16 = 128 bytes before encoding. `associated` is authenticated
// but not included, so whoever opens the result must supply the same text.
QString AuthRoutes::seal(const Json &plain, const QByteArray &key, const QString &associated)
{
    // The key is the device's and was only hashed before: anything but 32 bytes would have
    // OpenSSL read past it.
    if (key.size() != kResultKeyBytes)
        throw Failure(QStringLiteral("ключ результата не из %1 байт").arg(kResultKeyBytes));
    // A new nonce for each call: under GCM, a nonce used twice with one key breaks both secrecy
    // and authenticity.
    const QByteArray nonce = crypto::secureRandom(12);
    const QByteArray message = compactJsonBytes(plain);
    const QByteArray extra = associated.toUtf8();
    QByteArray cipher(message.size(), '\0');
    QByteArray tag(16, '\0');
    int written = 0;
    int finished = 0;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    auto *out = reinterpret_cast<unsigned char *>(cipher.data());
    // The order is fixed by GCM: the nonce length before key and nonce, the associated text (no
    // output buffer) before the message, the tag only after the final step. `written` is
    // overwritten by the second update, so the length check counts the message alone. The first
    // failure skips the rest.
    const bool sealed = context
        && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) == 1
        && EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytes(key), bytes(nonce)) == 1
        && EVP_EncryptUpdate(context.get(), nullptr, &written, bytes(extra), int(extra.size())) == 1
        && EVP_EncryptUpdate(context.get(), out, &written, bytes(message), int(message.size())) == 1
        && EVP_EncryptFinal_ex(context.get(), out + written, &finished) == 1
        && written + finished == message.size()
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, int(tag.size()), tag.data()) == 1;
    if (!sealed)
        throw Failure(QStringLiteral("результат не зашифрован"));
    return QString::fromLatin1(crypto::base64UrlEncode(nonce + cipher + tag));
}

void AuthRoutes::on(const QByteArray &method, const QString &pattern, Act act)
{
    _relay.route(method, pattern, std::move(act));
}

// ---- sessions ----

Json AuthRoutes::newSession(const QString &deviceId, bool trusted, const QString &username, const QString &network,
                            qint64 expires)
{
    // The plain token exists only here and in the returned object; the record is stored under its
    // hash, so a lost token cannot be read back.
    const QString token = QStringLiteral("tok-") + deviceRandom(32);
    Json record = Json::object();
    record["device_id"] = toStd(deviceId);
    record["network_id"] = toStd(network);
    record["username"] = toStd(username);
    record["trusted"] = trusted;
    record["created"] = nowSeconds();
    // Zero or less means a session without an end: the member is left out, and both prune() and
    // session() then let it stand.
    if (expires > 0)
        record["expires"] = expires;
    // Stored before limitSessions() runs, so that the new session is part of the count.
    _sessions.put(sha256Hex(token), record);
    _relay.changed("sessions", sha256Hex(token));
    limitSessions(username, deviceId);
    markChanged();
    Json session = Json::object();
    session["token"] = toStd(token);
    Json device = Json::object();
    device["id"] = toStd(deviceId);
    device["trusted"] = trusted;
    session["device"] = device;
    session["network_id"] = toStd(network);
    session["username"] = toStd(username);
    return session;
}

// A device signed in again: what it held before is replaced. Its older sessions end
// within a minute (requests already under way still finish), its renewals at once; no
// other device loses anything.
void AuthRoutes::replaceOlder(const QString &username, const QString &device, const QString &keep)
{
    // `keep` is the hash of the session to spare, not its token. Sessions of other users on the
    // same device are left alone.
    const qint64 soon = nowSeconds() + kReplacedGrace;
    for (const QString &hash : _sessions.ofDevice(device)) {
        Json &record = _sessions.find(hash)->second;
        if (hash == keep || jsonString(record, "username") != username)
            continue;
        const Json expires = jsonMember(record, "expires");
        // The end is only ever brought forward. With `soon` at 1060, a session ending at 1020
        // keeps that time, while one ending at 5000 or without an end now ends at 1060.
        if (!expires.is_number_integer() || expires.get<qint64>() > soon)
            record["expires"] = soon;
        // The mark lets limitSessions() take this session before those of any other device.
        record["replaced"] = true;
        _relay.changed("sessions", hash);
    }
    for (const QString &hash : _refreshTokens.ofDevice(device)) {
        if (jsonString(_refreshTokens.find(hash)->second, "username") != username)
            continue;
        // There is no exception for a renewal as `keep` makes for a session, so the new refresh
        // token has to be issued after this call or it would be erased with the old ones.
        _refreshTokens.erase(hash);
        _relay.changed("renewals", hash);
    }
    markChanged();
}

// An account holds so many sessions and renewals at most. Past that, the sessions that
// were replaced go first; then the other devices whose latest sign-in is oldest lose
// theirs entirely, sessions and renewals, so that each of them is told to sign in again
// (401 at its next request, its channel closed, its renewal refused) instead of going on
// without a word. The device signing in now keeps what it has.
void AuthRoutes::limitSessions(const QString &username, const QString &device)
{
    // These sets are working copies that shrink along with the tables; their sizes decide when the
    // removal can stop.
    std::set<QString> sessions = _sessions.ofUser(username);
    std::set<QString> renewals = _refreshTokens.ofUser(username);
    if (int(sessions.size()) <= kSessionsPerAccount && int(renewals.size()) <= kSessionsPerAccount)
        return;
    std::vector<std::pair<qint64, QString>> replaced;
    std::map<QString, qint64> latest;   // each other device's latest sign-in
    for (const QString &hash : sessions) {
        const Json &record = _sessions.find(hash)->second;
        const qint64 created = jsonMember(record, "created", Json(0)).get<qint64>();
        const QString owner = jsonString(record, "device_id");
        if (jsonIsTrue(record, "replaced"))
            replaced.emplace_back(created, hash);
        else if (owner != device)
            latest[owner] = std::max(latest[owner], created);
    }
    for (const QString &hash : renewals) {
        const Json &record = _refreshTokens.find(hash)->second;
        const QString owner = jsonString(record, "device_id");
        // A renewal has no creation time of its own, but issueRefresh() sets its expiry to the
        // time of issue plus the lifetime, so subtracting the lifetime gives that time back.
        if (owner != device)
            latest[owner] = std::max(latest[owner], jsonMember(record, "expires", Json(0)).get<qint64>() - kRefreshLifetime);
    }
    std::sort(replaced.begin(), replaced.end());
    for (const auto &[created, hash] : replaced) {
        // Only the session count is tested, since removing replaced sessions frees no renewals.
        if (int(sessions.size()) <= kSessionsPerAccount)
            break;
        _sessions.erase(hash);
        sessions.erase(hash);
        _relay.changed("sessions", hash);
    }
    std::vector<std::pair<qint64, QString>> oldest;
    for (const auto &[owner, when] : latest)
        oldest.emplace_back(when, owner);
    std::sort(oldest.begin(), oldest.end());
    // Say the limit were 3 and devices A, B and C, last signed in at 10, 20 and 30, had one
    // session each when D signs in: that makes 4, A loses its records, 3 remain and the loop stops
    // before B.
    for (const auto &[when, owner] : oldest) {
        if (int(sessions.size()) <= kSessionsPerAccount && int(renewals.size()) <= kSessionsPerAccount)
            break;
        const auto end = [&](SessionRecords &records, std::set<QString> &mine, const char *table) {
            for (const QString &hash : records.ofDevice(owner)) {
                // The device may also hold records of another account; those are not in `mine` and
                // stay.
                if (!mine.count(hash))
                    continue;
                records.erase(hash);
                mine.erase(hash);
                _relay.changed(table, hash);
            }
        };
        end(_sessions, sessions, "sessions");
        end(_refreshTokens, renewals, "renewals");
    }
    markChanged();
}

// `record` must hold "device_id" and "username", because operator[] on a const object does not
// supply a missing member. Only the hash of the new token is stored, so the returned text is the
// sole copy.
QString AuthRoutes::issueRefresh(const QString &sessionHash, const Json &record, const QString &publicKey)
{
    const QString refresh = QStringLiteral("refresh-") + deviceRandom(32);
    Json renewal = Json::object();
    renewal["session"] = toStd(sessionHash);
    renewal["device_id"] = record["device_id"];
    renewal["username"] = record["username"];
    renewal["public_key"] = toStd(publicKey);
    renewal["expires"] = nowSeconds() + kRefreshLifetime;
    _refreshTokens.put(sha256Hex(refresh), renewal);
    _relay.changed("renewals", sha256Hex(refresh));
    limitSessions(jsonString(record, "username"), jsonString(record, "device_id"));
    markChanged();
    return refresh;
}

// Null for an empty, unknown or expired token; expiry is tested here as well, because prune() may
// not have run since. The pointer leads into the table and is good only until that record is
// erased.
const Json *AuthRoutes::session(const QString &token) const
{
    if (token.isEmpty())
        return nullptr;
    const auto found = _sessions.find(sha256Hex(token));
    if (found == _sessions.end())
        return nullptr;
    const Json expires = jsonMember(found->second, "expires");
    if (expires.is_number_integer() && expires.get<qint64>() < nowSeconds())
        return nullptr;
    return &found->second;
}

// Sessions already open become trusted in place, so the device keeps its token and need not sign
// in again.
void AuthRoutes::trustDevice(const QString &deviceId)
{
    markChanged();
    for (const QString &hash : _sessions.ofDevice(deviceId)) {
        _sessions.find(hash)->second["trusted"] = true;
        _relay.changed("sessions", hash);
    }
}

// Ends everything at once and for whichever user, without the grace replaceOlder() gives. The
// installation key stays; forgetInstallation() removes that.
void AuthRoutes::endSessionsOf(const QString &deviceId)
{
    markChanged();
    const auto endOf = [this, &deviceId](SessionRecords &records, const char *table) {
        for (const QString &hash : records.ofDevice(deviceId)) {
            records.erase(hash);
            _relay.changed(table, hash);
        }
    };
    endOf(_sessions, "sessions");
    endOf(_refreshTokens, "renewals");
}

void AuthRoutes::forgetInstallation(const QString &deviceId)
{
    if (_installationKeys.erase(deviceId))
        _relay.changed("installations", deviceId);
}

const Json *AuthRoutes::sessionOf(const RelayRequest &request) const
{
    return session(request.bearer());
}

// The common part of what a device signs; callers add the members of their own step. provenBody()
// demands that the signed body equal the whole context, so a proof made for another relay address
// or another kind does not pass.
Json AuthRoutes::context(const QString &kind) const
{
    Json map = Json::object();
    map["audience"] = toStd(_relay.base().toString());
    map["kind"] = toStd(kind);
    return map;
}

} // namespace tessary::localrelay
