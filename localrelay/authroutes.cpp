#include "localrelay/authroutes.h"

#include "common/crypto.h"
#include "localrelay/peeruser.h"
#include "localrelay/relaylater.h"

#include <QDateTime>
#include <QRegularExpression>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <limits>
#include <memory>

namespace tessary::localrelay {
namespace {

qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

QString text(const Json &map, const char *key)
{
    return jsonString(map, key);
}

const unsigned char *bytes(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

bool ed25519Verify(const QByteArray &publicKey, const QByteArray &message, const QByteArray &signature)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), size_t(publicKey.size())),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    return key && context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1
        && EVP_DigestVerify(context.get(), bytes(signature), size_t(signature.size()), bytes(message),
                            size_t(message.size()))
        == 1;
}

// The signed object's body when its signature verifies under the key and the body is
// exactly the given context, else none.
std::optional<Json> provenBody(const Json &proof, const QString &publicKey, const Json &context)
{
    if (!proof.is_object())
        return std::nullopt;
    const QByteArray body = QByteArray::fromBase64(text(proof, "body").toLatin1());
    const QByteArray signature = QByteArray::fromBase64(text(proof, "signature").toLatin1());
    if (!ed25519Verify(QByteArray::fromBase64(publicKey.toLatin1()), body, signature))
        return std::nullopt;
    const Json parsed = relayJson(body);
    if (!parsed.is_object() || parsed != context)
        return std::nullopt;
    return parsed;
}

QString proofHash(const Json &proof)
{
    return AuthRoutes::sha256Hex(text(proof, "body") + QLatin1Char('.') + text(proof, "signature"));
}

RelayReply refused(int status, const char *detail)
{
    return RelayReply::error(status, QString::fromUtf8(detail));
}

RelayReply badSignIn()
{
    return refused(422, "Некорректный запрос входа. Обновите программу и повторите вход");
}

RelayReply waitFirst(qint64 seconds)
{
    const qint64 minutes = (seconds + 59) / 60;
    RelayReply reply = RelayReply::error(
        429, QStringLiteral("Слишком много неудачных попыток. Подождите %1 мин. и повторите").arg(minutes));
    reply.headers.append({"Retry-After", QByteArray::number(seconds)});
    return reply;
}

QByteArray pbkdf2(const QString &password, const QByteArray &salt)
{
    return KeyDeriver::pbkdf2(password.toUtf8(), salt);
}

// A result key as a device sends it: base64url that decodes; empty for anything else.
QByteArray resultKey(const Json &body)
{
    try {
        return crypto::base64UrlDecode(jsonString(body, "result_key").toLatin1());
    } catch (const std::exception &) {
        return {};
    }
}

bool matches(const Json &value, const char *pattern)
{
    if (!value.is_string())
        return false;
    const QRegularExpression expression(QRegularExpression::anchoredPattern(QLatin1String(pattern)));
    return expression.match(fromStd(value.get<std::string>())).hasMatch();
}

// A raw Ed25519 key in standard base64.
bool publicKey(const Json &value)
{
    return matches(value, "[A-Za-z0-9+/]{43}=") && QByteArray::fromBase64(QByteArray::fromStdString(value.get<std::string>())).size() == 32;
}

bool requestId(const Json &value)
{
    return matches(value, "[A-Za-z0-9_.:-]{1,128}");
}

bool digest(const Json &value)
{
    return matches(value, "[a-f0-9]{64}");
}

// A text member of at most `limit` characters, or absent.
bool shortText(const Json &body, const char *key, int limit)
{
    const Json value = jsonMember(body, key);
    return value.is_null() || (value.is_string() && fromStd(value.get<std::string>()).size() <= limit);
}

// What a remembered sign-in's begin must hold: a request id, the device's key, the hash
// of the result key and a secret of its own; a name and kind when given are short.
bool validBegin(const Json &body)
{
    const Json secret = jsonMember(body, "auth_secret");
    return requestId(jsonMember(body, "request_id")) && publicKey(jsonMember(body, "public_key"))
        && digest(jsonMember(body, "result_key_hash")) && secret.is_string() && !secret.get<std::string>().empty()
        && secret.get<std::string>().size() <= 512 && shortText(body, "device_name", 64)
        && shortText(body, "device_kind", 16) && shortText(body, "device_id", 100);
}

QString sourceOf(const RelayRequest &request)
{
    return request.user.isEmpty() ? PeerUser::source(request.peerPort, request.localPort) : request.user;
}

} // namespace

bool AuthRoutes::validUsername(const QString &name)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[a-zA-Z0-9_-]{3,64}")));
    return pattern.match(name).hasMatch();
}

bool AuthRoutes::validPassword(const QString &password)
{
    return password.toUcs4().size() >= 10 && password.toUtf8().size() <= 72;
}

AuthRoutes::Account AuthRoutes::account(const QString &password, const QString &network)
{
    Account account;
    account.password = password;
    const QByteArray salt = crypto::secureRandom(16);
    account.salt = QString::fromLatin1(salt.toBase64());
    account.hash = QString::fromLatin1(pbkdf2(password, salt).toBase64());
    account.network = network;
    return account;
}

AuthRoutes::Account AuthRoutes::accountOf(const QByteArray &salt, const QByteArray &derived, const QString &network)
{
    Account account;
    account.salt = QString::fromLatin1(salt.toBase64());
    account.hash = QString::fromLatin1(derived.toBase64());
    account.network = network;
    return account;
}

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

QByteArray AuthRoutes::saltOf(const QString &name) const
{
    static const QByteArray nobody = crypto::secureRandom(16);
    const auto user = _users.find(name);
    return user == _users.end() ? nobody : QByteArray::fromBase64(user->second.salt.toLatin1());
}

RelayReply AuthRoutes::derived(const QString &user, const QString &password, const QByteArray &salt,
                               std::function<RelayReply(const QByteArray &key)> then)
{
    auto later = std::make_shared<RelayLater>();
    const bool queued = _deriver->derive(user, password.toUtf8(), salt, [later, then = std::move(then)](const QByteArray &key) {
        RelayReply reply;
        try {
            reply = then(key);
        } catch (...) {
            reply = RelayReply::error(500, QStringLiteral("Сервер не смог выполнить запрос. Повторите позже"));
        }
        // A step that needs another derivation answers when that one is done.
        if (const std::shared_ptr<RelayLater> next = reply.later) {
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
        const bool userFull = bounds.perUser > 0 && share.ofUser(user) >= bounds.perUser;
        const bool accountFull = !account.isEmpty() && bounds.perAccount > 0 && share.ofAccount(account) >= bounds.perAccount;
        auto oldest = pending.end();
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            // A flow always holds its reply: it is finished once it left "pending".
            const bool finished = &pending == &flows ? jsonMember(it->second, "phase") != Json("pending")
                                                     : it->second.contains("reply");
            const bool sameUser = jsonString(it->second, "_user") == user;
            const bool sameAccount = !account.isEmpty() && jsonString(it->second, "_account") == account;
            const bool same = (sameUser || sameAccount) && (sameUser || !userFull) && (sameAccount || !accountFull);
            if (finished && same
                && (oldest == pending.end() || jsonMember(it->second, "_created") < jsonMember(oldest->second, "_created")))
                oldest = it;
        }
        if (oldest != pending.end())
            &pending == &remembered ? forgetRemembered(oldest) : forgetPending(share, pending, oldest);
    }
    if (int(pending.size()) >= kPendingSignIns || !share.take(user, account, 1))
        return false;
    record["_user"] = toStd(user);
    record["_account"] = toStd(account);
    return true;
}

void AuthRoutes::forgetPending(FairBudget &share, std::map<QString, Json> &pending, std::map<QString, Json>::iterator at)
{
    if (&pending == &remembered)
        _relay.changed("sign_ins", at->first);
    else if (&pending == &_installations)
        _relay.changed("installation_requests", at->first);
    if (at->second.contains("_user"))
        share.give(jsonString(at->second, "_user"), jsonString(at->second, "_account"), 1);
    pending.erase(at);
}

void AuthRoutes::forgetRemembered(std::map<QString, Json>::iterator at)
{
    const QString renewal = jsonString(at->second, "renewal");
    const auto renewing = _renewing.find(renewal);
    if (!renewal.isEmpty() && renewing != _renewing.end() && renewing->second == at->first)
        _renewing.erase(renewing);
    forgetPending(_rememberedShare, remembered, at);
}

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

void AuthRoutes::addUser(const QString &name, const QString &password)
{
    markChanged();
    _users[name] = account(password, network);
    _relay.changed("accounts", name);
}

QString AuthRoutes::networkOf(const QString &name) const
{
    const auto found = _users.find(name);
    return found == _users.end() || found->second.network.isEmpty() ? network : found->second.network;
}

// ---- state ----

Json AuthRoutes::exportState() const
{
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
    for (const auto &[device, key] : installationKeys)
        installations.push_back(Json{{"device", toStd(device)}, {"key", toStd(key)}});
    state["installations"] = installations;
    return state;
}

namespace {

// A session record as the relay writes it; anything else read from a file is passed over.
bool sessionShape(const Json &record)
{
    return jsonIsString(record, "device_id") && jsonIsString(record, "network_id") && jsonIsString(record, "username")
        && jsonMember(record, "trusted").is_boolean()
        && (!record.contains("expires") || record["expires"].is_number_integer());
}

// Members of a collection that was an object keyed by the token itself (the older form)
// or a list of records that carry the token's hash.
template <typename Take>
void eachRecord(const Json &collection, Take take)
{
    if (collection.is_object()) {
        for (const auto &[key, value] : collection.items())
            take(AuthRoutes::sha256Hex(fromStd(key)), value, true);
    } else if (collection.is_array()) {
        for (const Json &value : collection) {
            if (digest(jsonMember(value, "hash")))
                take(jsonString(value, "hash"), value, false);
        }
    }
}

} // namespace

void AuthRoutes::importState(const Json &state)
{
    const Json users = jsonMember(state, "users");
    const auto takeUser = [this](const QString &name, const Json &record) {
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
        _sessions[hash] = record;
    });
    eachRecord(jsonMember(state, "refresh"), [this](const QString &hash, const Json &value, bool older) {
        Json renewal = Json::object();
        if (older) {
            // The older form named the session's token; its session tells the rest.
            if (!value.is_string())
                return;
            const QString session = sha256Hex(fromStd(value.get<std::string>()));
            const auto found = _sessions.find(session);
            if (found == _sessions.end())
                return;
            renewal["session"] = toStd(session);
            renewal["device_id"] = found->second["device_id"];
            renewal["username"] = found->second["username"];
            renewal["expires"] = nowSeconds() + kRefreshLifetime;
        } else {
            if (!jsonIsString(value, "session") || !jsonIsString(value, "device_id") || !jsonIsString(value, "username")
                || !jsonMember(value, "expires").is_number_integer())
                return;
            renewal = value;
            renewal.erase("hash");
        }
        _refreshTokens[hash] = renewal;
    });
    const Json installations = jsonMember(state, "installations");
    if (installations.is_object()) {
        for (const auto &[device, key] : installations.items()) {
            if (key.is_string())
                installationKeys[fromStd(device)] = fromStd(key.get<std::string>());
        }
    } else if (installations.is_array()) {
        for (const Json &record : installations) {
            if (jsonIsString(record, "device") && jsonIsString(record, "key"))
                installationKeys[jsonString(record, "device")] = jsonString(record, "key");
        }
    }
    prune();
}

void AuthRoutes::prune()
{
    const qint64 now = nowSeconds();
    const std::size_t held = _sessions.size() + _refreshTokens.size();
    std::erase_if(_sessions, [this, now](const auto &entry) {
        const bool ended = entry.second.contains("expires") && entry.second["expires"].template get<qint64>() < now;
        if (ended)
            _relay.changed("sessions", entry.first);
        return ended;
    });
    std::erase_if(_refreshTokens, [this, now](const auto &entry) {
        const bool ended = jsonMember(entry.second, "expires").template get<qint64>() < now;
        if (ended)
            _relay.changed("renewals", entry.first);
        return ended;
    });
    if (_sessions.size() + _refreshTokens.size() != held)
        markChanged();
    // A sign-in begun and never finished within ten minutes will not be.
    const auto stale = [now](const Json &record) {
        return record.contains("_created") && jsonMember(record, "_created").get<qint64>() < now - 600;
    };
    for (auto it = remembered.begin(); it != remembered.end();)
        stale(it->second) ? forgetRemembered(it++) : void(++it);
    for (auto it = _installations.begin(); it != _installations.end();)
        stale(it->second) ? forgetPending(_installationShare, _installations, it++) : void(++it);
    for (auto it = flows.begin(); it != flows.end();)
        stale(it->second) ? forgetPending(_flowShare, flows, it++) : void(++it);
}

AuthRoutes::AuthRoutes(RelayServer &relay)
    : _relay(relay)
{
    addRemembered();
    addInstallations();
    addFlows();
    addAccount();
    relay.setCallers([this](const QString &token) -> std::optional<RelayServer::Caller> {
        const Json *known = session(token);
        if (!known)
            return std::nullopt;
        RelayServer::Caller caller;
        caller.device = jsonString(*known, "device_id");
        caller.network = jsonString(*known, "network_id");
        caller.trusted = jsonIsTrue(*known, "trusted");
        return caller;
    });
    // Without a device list, a device is of the network of its sessions, or the shared one.
    relay.setDeviceNetworks([this](const QString &device) { return networkOfDevice(device); });
}

QString AuthRoutes::networkOfDevice(const QString &device) const
{
    for (const auto &[hash, record] : _sessions) {
        if (jsonString(record, "device_id") == device)
            return jsonString(record, "network_id");
    }
    return network;
}

QString AuthRoutes::sha256Hex(const QString &value)
{
    return resourceHash(value.toUtf8());
}

QString AuthRoutes::seal(const Json &plain, const QByteArray &key, const QString &associated)
{
    const QByteArray nonce = crypto::secureRandom(12);
    const QByteArray message = compactJsonBytes(plain);
    const QByteArray extra = associated.toUtf8();
    QByteArray cipher(message.size(), '\0');
    QByteArray tag(16, '\0');
    int written = 0;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytes(key), bytes(nonce));
    EVP_EncryptUpdate(context.get(), nullptr, &written, bytes(extra), extra.size());
    EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char *>(cipher.data()), &written, bytes(message),
                      message.size());
    EVP_EncryptFinal_ex(context.get(), reinterpret_cast<unsigned char *>(cipher.data()) + written, &written);
    EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    return QString::fromLatin1(crypto::base64UrlEncode(nonce + cipher + tag));
}

void AuthRoutes::on(const QByteArray &method, const QString &pattern, Act act)
{
    _relay.route(method, pattern, [this, act](const RelayRequest &request) {
        RelayReply reply = act(request);
        auto drop = _drops.find(request.path);
        if (drop != _drops.end() && drop->second > 0) {
            // The head goes out and the connection closes before the body: a reply lost
            // after the relay acted. (Closing before any byte would make Qt's HTTP layer
            // send the request again by itself.)
            --drop->second;
            const auto lose = [](RelayReply lost) {
                lost.body.clear();
                lost.contentLength = 64;
                return lost;
            };
            if (const std::shared_ptr<RelayLater> inner = reply.later) {
                auto outer = std::make_shared<RelayLater>();
                if (inner->done())
                    outer->finish(lose(inner->reply()));
                else
                    QObject::connect(inner.get(), &RelayLater::ready, outer.get(),
                                     [outer, inner, lose] { outer->finish(lose(inner->reply())); }, Qt::SingleShotConnection);
                return RelayLater::pending(outer);
            }
            reply = lose(reply);
        }
        return reply;
    });
}

// ---- sessions ----

Json AuthRoutes::newSession(const QString &deviceId, bool trusted, const QString &username, const QString &network,
                            qint64 expires)
{
    const QString token = QStringLiteral("tok-") + deviceRandom(32);
    Json record = Json::object();
    record["device_id"] = toStd(deviceId);
    record["network_id"] = toStd(network);
    record["username"] = toStd(username);
    record["trusted"] = trusted;
    record["created"] = nowSeconds();
    if (expires > 0)
        record["expires"] = expires;
    _sessions[sha256Hex(token)] = record;
    _relay.changed("sessions", sha256Hex(token));
    limitSessions(username, sha256Hex(token));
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

// An account keeps its newest sessions and renewals only (the one just made among them).
void AuthRoutes::limitSessions(const QString &username, const QString &keep)
{
    const auto trim = [this, &username, &keep](std::map<QString, Json> &records, const char *order, const char *table) {
        std::vector<std::pair<qint64, QString>> mine;
        for (const auto &[hash, record] : records) {
            if (jsonString(record, "username") == username && hash != keep)
                mine.emplace_back(jsonMember(record, order, Json(0)).get<qint64>(), hash);
        }
        if (records.count(keep))
            mine.emplace_back(std::numeric_limits<qint64>::max(), keep);
        if (int(mine.size()) <= kSessionsPerAccount)
            return;
        std::sort(mine.begin(), mine.end());
        for (std::size_t i = 0; i + std::size_t(kSessionsPerAccount) < mine.size(); ++i) {
            records.erase(mine[i].second);
            _relay.changed(table, mine[i].second);
        }
    };
    trim(_sessions, "created", "sessions");
    trim(_refreshTokens, "expires", "renewals");
}

QString AuthRoutes::issueRefresh(const QString &sessionHash, const Json &record, const QString &publicKey)
{
    const QString refresh = QStringLiteral("refresh-") + deviceRandom(32);
    Json renewal = Json::object();
    renewal["session"] = toStd(sessionHash);
    renewal["device_id"] = record["device_id"];
    renewal["username"] = record["username"];
    renewal["public_key"] = toStd(publicKey);
    renewal["expires"] = nowSeconds() + kRefreshLifetime;
    _refreshTokens[sha256Hex(refresh)] = renewal;
    _relay.changed("renewals", sha256Hex(refresh));
    limitSessions(jsonString(record, "username"), sha256Hex(refresh));
    markChanged();
    return refresh;
}

QString AuthRoutes::issueSession(const QString &deviceId, bool trusted, const QString &username)
{
    return text(newSession(deviceId, trusted, username, networkOf(username)), "token");
}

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

void AuthRoutes::trustDevice(const QString &deviceId)
{
    markChanged();
    for (auto &[hash, session] : _sessions) {
        if (jsonString(session, "device_id") == deviceId) {
            session["trusted"] = true;
            _relay.changed("sessions", hash);
        }
    }
}

void AuthRoutes::endSessionsOf(const QString &deviceId)
{
    markChanged();
    const auto ofDevice = [this, &deviceId](const char *table) {
        return [this, &deviceId, table](const auto &entry) {
            const bool mine = jsonString(entry.second, "device_id") == deviceId;
            if (mine)
                _relay.changed(table, entry.first);
            return mine;
        };
    };
    std::erase_if(_sessions, ofDevice("sessions"));
    std::erase_if(_refreshTokens, ofDevice("renewals"));
}

void AuthRoutes::forgetInstallation(const QString &deviceId)
{
    if (installationKeys.erase(deviceId))
        _relay.changed("installations", deviceId);
}

const Json *AuthRoutes::sessionOf(const RelayRequest &request) const
{
    return session(request.bearer());
}

Json AuthRoutes::context(const QString &kind) const
{
    Json map = Json::object();
    map["audience"] = toStd(_relay.base().toString());
    map["kind"] = toStd(kind);
    return map;
}

// ---- remembered sign-in ----

void AuthRoutes::addRemembered()
{
    on("POST", QStringLiteral("/api/auth/remembered/(login|bind|refresh)/begin"),
       [this](const RelayRequest &request) { return rememberedBegin(request); });
    on("POST", QStringLiteral("/api/auth/remembered/finish"),
       [this](const RelayRequest &request) { return rememberedFinish(request); });
    on("POST", QStringLiteral("/api/auth/remembered/result"),
       [this](const RelayRequest &request) { return rememberedResult(request); });
    on("POST", QStringLiteral("/api/auth/remembered/ack"), [this](const RelayRequest &request) {
        const auto found = remembered.find(text(request.json(), "request_id"));
        if (found == remembered.end())
            return refused(404, "Запрос не найден");
        found->second["acknowledged"] = true;
        _relay.changed("sign_ins", found->first);
        return RelayReply::json(Json::object());
    });
}

// The password is checked off the relay's thread. The attempt counts as failed while it
// is checked, so that attempts checked together cannot pass the bound together.
RelayReply AuthRoutes::passwordLogin(Begin begin)
{
    const QString username = text(begin.body, "username");
    const QString password = text(begin.body, "password");
    const QString account = validUsername(username) ? username : QString();
    const qint64 now = nowSeconds();
    if (const qint64 wait = _guard.passwordWait(account, begin.user, now))
        return waitFirst(wait);
    _guard.failed(account, begin.user, now);
    if (password.size() > 1024)
        return refused(401, "Неверное имя или пароль");
    const QString hash = _users.count(account) ? _users.at(account).hash : QString();
    const RelayReply reply = derived(begin.user, password, saltOf(account), [this, begin, account, hash, now](const QByteArray &key) {
        const bool same = _users.count(account) && _users.at(account).hash == hash;
        return passwordChecked(begin, account, now, same && keyMatches(hash, key));
    });
    if (!reply.later)
        _guard.retract(account, begin.user, now);
    return reply;
}

RelayReply AuthRoutes::passwordChecked(Begin begin, const QString &account, qint64 attempt, bool matches)
{
    if (!matches)
        return refused(401, "Неверное имя или пароль");
    _guard.withdraw(account, begin.user, attempt);
    if (assignDevice) {
        const Assigned assigned = assignDevice(networkOf(begin.username), begin.body);
        if (!assigned.refusal.isEmpty())
            return RelayReply::error(403, assigned.refusal);
        begin.device = assigned.device;
        begin.trusted = assigned.trusted;
    }
    return pendingBegin(begin);
}

RelayReply AuthRoutes::rememberedBegin(const RelayRequest &request)
{
    Begin begin;
    begin.body = request.json();
    if (!validBegin(begin.body))
        return badSignIn();
    begin.purpose = request.capture(1);
    begin.user = sourceOf(request);
    begin.bearer = request.bearer();
    begin.device = nextDevice;
    begin.trusted = loginTrusted;
    begin.username = text(begin.body, "username");
    const Json &body = begin.body;
    if (begin.purpose == QLatin1String("login"))
        return passwordLogin(std::move(begin));
    if (begin.purpose == QLatin1String("bind")) {
        const Json *session = sessionOf(request);
        if (!session || text(*session, "device_id") != text(body, "device_id"))
            return refused(401, "Сессия не найдена");
        begin.device = text(*session, "device_id");
        begin.trusted = jsonIsTrue(*session, "trusted");
        begin.username = text(*session, "username");
    } else {
        const QString hash = sha256Hex(text(body, "auth_secret"));
        const auto found = _refreshTokens.find(hash);
        if (found == _refreshTokens.end() || jsonMember(found->second, "expires").get<qint64>() < nowSeconds())
            return refused(401, "Вход отозван");
        // A renewal is for the key that signed in, and for nobody who only read its token.
        const QString key = text(found->second, "public_key");
        if (!key.isEmpty() && key != text(body, "public_key"))
            return refused(403, "Вход отозван");
        begin.device = text(found->second, "device_id");
        begin.username = text(found->second, "username");
        const auto old = _sessions.find(text(found->second, "session"));
        begin.trusted = old != _sessions.end() ? jsonIsTrue(old->second, "trusted") : false;
        for (const auto &[each, record] : _sessions) {
            if (jsonString(record, "device_id") == begin.device && jsonIsTrue(record, "trusted"))
                begin.trusted = true;
        }
        begin.renewal = toStd(hash);
        // A refresh token begins one renewal at a time: a new begin replaces the last.
        const auto renewing = _renewing.find(hash);
        if (renewing != _renewing.end()) {
            const auto pending = remembered.find(renewing->second);
            if (pending != remembered.end() && !pending->second.contains("reply"))
                forgetRemembered(pending);
            else
                _renewing.erase(renewing);
        }
    }
    return pendingBegin(begin);
}

RelayReply AuthRoutes::pendingBegin(const Begin &begin)
{
    const Json &body = begin.body;
    const QString purpose = begin.purpose;
    const QString device = begin.device;
    const bool trusted = begin.trusted;
    const QString username = begin.username;
    const Json renewal = begin.renewal;
    const QString requestId = text(body, "request_id");
    const auto same = remembered.find(requestId);
    if (same != remembered.end())
        forgetRemembered(same);
    Json record = Json::object();
    if (!takePending(_rememberedShare, remembered, record, begin.user, networkOf(username)))
        return refused(503, "Сервер занят. Повторите вход позже");
    Json map = context(QStringLiteral("remembered-session"));
    map["public_key"] = body["public_key"];
    map["version"] = 1;
    map["purpose"] = toStd(purpose);
    map["request_id"] = toStd(requestId);
    map["result_key_hash"] = body["result_key_hash"];
    map["device"] = toStd(device);
    map["network"] = toStd(networkOf(username));
    map["issued"] = nowSeconds() + contextShift;
    map["expires"] = nowSeconds() + contextShift + contextLifetime;
    Json asked = body;
    asked.erase("password");
    // The secret and the bearer are only compared: kept as their hashes, they are nothing
    // a reader of the relay's database could sign in with.
    asked["auth_secret"] = toStd(sha256Hex(text(body, "auth_secret")));
    record["request"] = asked;
    record["context"] = map;
    record["trusted"] = trusted;
    record["username"] = toStd(username);
    record["bearer"] = toStd(sha256Hex(begin.bearer));
    record["renewal"] = renewal;
    record["_created"] = nowSeconds();
    remembered[requestId] = record;
    _relay.changed("sign_ins", requestId);
    if (renewal.is_string())
        _renewing[jsonString(record, "renewal")] = requestId;
    Json reply = Json::object();
    reply["context"] = map;
    return RelayReply::json(reply);
}

RelayReply AuthRoutes::rememberedFinish(const RelayRequest &request)
{
    const Json body = request.json();
    const auto found = remembered.find(text(body, "request_id"));
    if (found == remembered.end())
        return refused(404, "Запрос не найден");
    Json &record = found->second;
    if (record.contains("reply"))
        return refused(409, "Запрос уже завершён");
    const Json &asked = record["request"];
    if (sha256Hex(text(body, "auth_secret")) != text(asked, "auth_secret")
        || sha256Hex(request.bearer()) != text(record, "bearer"))
        return refused(403, "Запрос не подтверждён");
    if (!provenBody(jsonMember(body, "proof"), text(asked, "public_key"), record["context"]))
        return refused(403, "Подпись устройства не подтверждена");
    const QByteArray key = resultKey(body);
    if (key.isEmpty() || resourceHash(key) != text(asked, "result_key_hash"))
        return refused(422, "Ключ результата не совпал");
    const QString username = text(record, "username");
    const QString network = networkOf(username);
    const QString device = text(record["context"], "device");
    const QString purpose = text(record["context"], "purpose");
    bool trusted = jsonIsTrue(record, "trusted");
    if (purpose == QLatin1String("refresh")) {
        // Each renewal is used once: the next one is this answer's own.
        const QString used = jsonString(record, "renewal");
        const auto renewal = _refreshTokens.find(used);
        if (renewal == _refreshTokens.end())
            return refused(401, "Вход отозван");
        const auto old = _sessions.find(text(renewal->second, "session"));
        if (old != _sessions.end()) {
            // Requests already under way with the old session still finish.
            const qint64 soon = nowSeconds() + 60;
            const Json expires = jsonMember(old->second, "expires");
            if (!expires.is_number_integer() || expires.get<qint64>() > soon)
                old->second["expires"] = soon;
            _relay.changed("sessions", old->first);
        }
        _refreshTokens.erase(renewal);
        _relay.changed("renewals", used);
        markChanged();
    } else if (purpose == QLatin1String("login") && adoptDevice) {
        const std::optional<Assigned> adopted = adoptDevice(network, asked, device);
        if (!adopted)
            return refused(409, "Устройство уже занято. Повторите вход");
        trusted = adopted->trusted;
    }
    ++finishes;
    Json session = newSession(device, trusted, username, network, nowSeconds() + accessLifetime);
    const QString sessionHash = sha256Hex(text(session, "token"));
    session["refresh_token"] = toStd(issueRefresh(sessionHash, _sessions[sessionHash], text(asked, "public_key")));
    session["remembered"] = true;
    session["authority_changed"] = false;
    session["access_expires"] = nowSeconds() + accessLifetime;
    const QString hash = proofHash(body["proof"]);
    Json reply = Json::object();
    reply["device_id"] = toStd(device);
    reply["proof_hash"] = toStd(hash);
    reply["encrypted_result"] = toStd(seal(session, key, text(asked, "request_id") + QLatin1Char('|') + hash));
    record["reply"] = reply;
    _relay.changed("sign_ins", found->first);
    if (_relay.recording())
        record["session"] = session;
    if (signedIn)
        signedIn(network, device, trusted);
    return RelayReply::json(reply);
}

RelayReply AuthRoutes::rememberedResult(const RelayRequest &request)
{
    const Json body = request.json();
    const auto found = remembered.find(text(body, "request_id"));
    if (found == remembered.end() || !found->second.contains("reply"))
        return refused(404, "Результат не найден");
    const Json &record = found->second;
    if (sha256Hex(text(body, "auth_secret")) != text(record["request"], "auth_secret")
        || text(body, "proof_hash") != text(record["reply"], "proof_hash"))
        return refused(403, "Запрос не подтверждён");
    return RelayReply::json(record["reply"]);
}

// ---- installation recovery ----

void AuthRoutes::addInstallations()
{
    on("GET", QStringLiteral("/api/auth/installations/current"), [this](const RelayRequest &request) {
        const Json *session = sessionOf(request);
        if (!session)
            return refused(401, "Сессия не найдена");
        const QString device = text(*session, "device_id");
        const QString key = installationKeys.count(device) ? installationKeys.at(device) : QString();
        Json reply = Json::object();
        reply["device_id"] = toStd(device);
        reply["public_key"] = key.isEmpty() ? Json() : Json(toStd(key));
        reply["network_id"] = jsonMember(*session, "network_id");
        reply["bound"] = !key.isEmpty();
        return RelayReply::json(reply);
    });
    on("POST", QStringLiteral("/api/auth/installations/challenge"),
       [this](const RelayRequest &request) { return installationChallenge(request); });
    on("POST", QStringLiteral("/api/auth/installations/bind"),
       [this](const RelayRequest &request) { return installationProof(request, false); });
    on("POST", QStringLiteral("/api/auth/installations/restore"),
       [this](const RelayRequest &request) { return installationProof(request, true); });
    on("POST", QStringLiteral("/api/auth/installations/result"),
       [this](const RelayRequest &request) { return installationResult(request); });
    on("POST", QStringLiteral("/api/auth/installations/ack"), [this](const RelayRequest &request) {
        const auto found = _installations.find(text(request.json(), "request_id"));
        if (found == _installations.end() || !sessionOf(request))
            return refused(404, "Запрос не найден");
        found->second["acknowledged"] = true;
        _relay.changed("installation_requests", found->first);
        return RelayReply::json(Json::object());
    });
}

RelayReply AuthRoutes::installationChallenge(const RelayRequest &request)
{
    const Json *session = sessionOf(request);
    if (!session)
        return refused(401, "Сессия не найдена");
    const Json body = request.json();
    const QString purpose = text(body, "purpose");
    const QString target = text(body, "device_id");
    if (!requestId(jsonMember(body, "request_id")) || !digest(jsonMember(body, "result_key_hash")))
        return badSignIn();
    QString key;
    if (purpose == QLatin1String("bind")) {
        if (target != text(*session, "device_id"))
            return refused(403, "Привязка другого устройства");
        if (!publicKey(jsonMember(body, "public_key")))
            return badSignIn();
        key = text(body, "public_key");
    } else {
        const std::optional<RelayServer::Caller> caller = _relay.caller(request);
        if (!installationKeys.count(target) || !caller || !_relay.reaches(*caller, target))
            return refused(404, "Установка не найдена");
        key = installationKeys.at(target);
    }
    Json record = Json::object();
    const auto same = _installations.find(text(body, "request_id"));
    if (same != _installations.end())
        forgetPending(_installationShare, _installations, same);
    if (!takePending(_installationShare, _installations, record, sourceOf(request), text(*session, "network_id")))
        return refused(503, "Сервер занят. Повторите позже");
    Json map = Json::object();
    map["request_id"] = body["request_id"];
    map["device"] = toStd(target);
    map["login_device"] = jsonMember(*session, "device_id");
    map["network"] = jsonMember(*session, "network_id");
    map["audience"] = toStd(_relay.base().toString());
    map["kind"] = "session";
    map["purpose"] = toStd(purpose);
    map["result_key_hash"] = body["result_key_hash"];
    record["context"] = map;
    record["key"] = toStd(key);
    record["username"] = jsonMember(*session, "username");
    record["_created"] = nowSeconds();
    _installations[text(body, "request_id")] = record;
    _relay.changed("installation_requests", text(body, "request_id"));
    Json reply = Json::object();
    reply["public_key"] = toStd(key);
    reply["context"] = map;
    return RelayReply::json(reply);
}

RelayReply AuthRoutes::installationProof(const RelayRequest &request, bool restore)
{
    const Json body = request.json();
    const auto found = _installations.find(text(body, "request_id"));
    if (found == _installations.end())
        return refused(404, "Запрос не найден");
    Json &record = found->second;
    if (record.contains("reply"))
        return refused(409, "Запрос уже выполнен");
    const Json &map = record["context"];
    if (!provenBody(jsonMember(body, "proof"), text(record, "key"), map))
        return refused(403, "Подпись установки не подтверждена");
    const QString target = text(map, "device");
    if (!restore) {
        ++binds;
        installationKeys[target] = text(record, "key");
        markChanged();
        record["reply"] = Json::object();
        _relay.changed("installations", target);
        _relay.changed("installation_requests", found->first);
        return RelayReply::json(Json::object());
    }
    const QByteArray key = resultKey(body);
    if (key.isEmpty() || resourceHash(key) != text(map, "result_key_hash"))
        return refused(422, "Ключ результата не совпал");
    ++restores;
    const bool trusted = !deviceTrusted || deviceTrusted(target);
    Json restored = newSession(target, trusted, text(record, "username"), networkOf(text(record, "username")),
                               deviceTrusted ? nowSeconds() + kRestoredLifetime : 0);
    restored["identity_restored"] = true;
    restored["authority_changed"] = false;
    const QString requestHash = proofHash(body["proof"]);
    const QString associated = sha256Hex(text(map, "login_device") + QLatin1Char('|') + text(map, "request_id"))
        + QLatin1Char('|') + requestHash;
    Json reply = Json::object();
    reply["target"] = toStd(target);
    reply["request_hash"] = toStd(requestHash);
    reply["key_hash"] = map["result_key_hash"];
    reply["encrypted_result"] = toStd(seal(restored, key, associated));
    record["reply"] = reply;
    _relay.changed("installation_requests", found->first);
    return RelayReply::json(reply);
}

RelayReply AuthRoutes::installationResult(const RelayRequest &request)
{
    const Json body = request.json();
    const auto found = _installations.find(text(body, "request_id"));
    if (found == _installations.end() || !found->second.contains("reply") || !sessionOf(request))
        return refused(404, "Результат не найден");
    const Json &record = found->second;
    if (text(body, "request_hash") != text(record["reply"], "request_hash"))
        return refused(403, "Запрос не подтверждён");
    return RelayReply::json(record["reply"]);
}

// ---- browser flows ----

void AuthRoutes::completeFlow(const QString &flowId, const Json &result)
{
    Json &flow = flows.at(flowId);
    flow["phase"] = "complete";
    flow["result"] = result;
    const QByteArray key = crypto::base64UrlDecode(text(flow["reply"], "result_key").toLatin1());
    flow["sealed"] = toStd(seal(result, key, flowId));
}

void AuthRoutes::addFlows()
{
    on("POST", QStringLiteral("/api/auth/flows"), [this](const RelayRequest &request) {
        const Json body = request.json();
        if (_relay.recording())
            lastFlowRequest = body;
        const Json purpose = jsonMember(body, "purpose");
        if (!purpose.is_null() && !matches(purpose, "[a-z_-]{1,32}"))
            return badSignIn();
        Json flow = Json::object();
        if (!takePending(_flowShare, flows, flow, sourceOf(request), QString()))
            return refused(503, "Сервер занят. Повторите вход позже");
        const QString id = QString::fromLatin1(crypto::secureRandom(16).toHex());
        Json reply = Json::object();
        reply["flow_id"] = toStd(id);
        reply["secret"] = toStd(deviceRandom(24));
        reply["result_key"] = toStd(QString::fromLatin1(crypto::base64UrlEncode(crypto::secureRandom(32))));
        reply["expires"] = nowSeconds() + 600;
        reply["browser_url"] = toStd(_relay.base().toString() + QStringLiteral("api/auth/browser/") + id
                                     + QStringLiteral("?state=s1"));
        flow["reply"] = reply;
        flow["phase"] = "pending";
        flow["purpose"] = purpose;
        flow["_created"] = nowSeconds();
        flows[id] = flow;
        return RelayReply::json(reply);
    });
    on("POST", QStringLiteral("/api/auth/flows/([a-f0-9]{32})/(result|ack|cancel)"), [this](const RelayRequest &request) {
        const auto found = flows.find(request.capture(1));
        if (found == flows.end() || text(request.json(), "secret") != text(found->second["reply"], "secret"))
            return refused(404, "Вход не найден");
        Json &flow = found->second;
        const QString action = request.capture(2);
        if (action == QLatin1String("ack"))
            flow["phase"] = "acknowledged";
        else if (action == QLatin1String("cancel"))
            flow["phase"] = "cancelled";
        Json reply = Json::object();
        reply["flow_id"] = toStd(request.capture(1));
        reply["phase"] = flow["phase"];
        if (flow["phase"] == "complete")
            reply["encrypted_result"] = flow["sealed"];
        return RelayReply::json(reply);
    });
}

// ---- account ----

void AuthRoutes::addAccount()
{
    on("GET", QStringLiteral("/api/auth/methods"), [this](const RelayRequest &) { return RelayReply::json(methods); });
    on("GET", QStringLiteral("/api/auth/account"), [this](const RelayRequest &request) {
        if (!sessionOf(request))
            return refused(401, "Сессия не найдена");
        Json reply = Json::object();
        reply["google_linked"] = false;
        reply["passkey_count"] = 0;
        return RelayReply::json(reply);
    });
    on("GET", QStringLiteral("/api/me"), [this](const RelayRequest &request) {
        const Json *session = sessionOf(request);
        if (!session)
            return refused(401, "Сессия не найдена");
        Json reply = Json::object();
        reply["id"] = jsonMember(*session, "device_id");
        reply["trusted"] = jsonIsTrue(*session, "trusted");
        reply["network_id"] = jsonMember(*session, "network_id");
        reply["username"] = jsonMember(*session, "username");
        return RelayReply::json(reply);
    });
    on("POST", QStringLiteral("/api/register"), [this](const RelayRequest &request) { return registration(request); });
    on("POST", QStringLiteral("/api/auth/password"), [this](const RelayRequest &request) { return passwordChange(request); });
    on("POST", QStringLiteral("/api/logout"), [this](const RelayRequest &request) {
        const QString hash = sha256Hex(request.bearer());
        if (request.bearer().isEmpty() || !_sessions.erase(hash))
            return refused(401, "Сессия не найдена");
        _relay.changed("sessions", hash);
        std::erase_if(_refreshTokens, [this, &hash](const auto &entry) {
            const bool ofSession = jsonString(entry.second, "session") == hash;
            if (ofSession)
                _relay.changed("renewals", entry.first);
            return ofSession;
        });
        markChanged();
        return RelayReply::json(Json::object());
    });
}

// Registration: a new account name with its password; the name is taken at most once,
// whatever the case of its letters. Every attempt with a well-formed name and password
// counts toward the caller's registrations before the relay says whether the name is
// free, so that names cannot be listed faster than accounts may be made; a form that is
// not well formed is refused without looking the name up.
RelayReply AuthRoutes::registration(const RelayRequest &request)
{
    const Json body = request.json();
    const QString name = text(body, "username");
    const QString password = text(body, "password");
    if (name.isEmpty() || password.isEmpty())
        return refused(422, "Заполните имя и пароль");
    if (!validUsername(name))
        return refused(422, "Имя: от 3 до 64 символов, латинские буквы, цифры, _ или -.");
    if (!validPassword(password))
        return refused(422, "Пароль должен содержать от 10 символов. Если пароль очень длинный, сократите его.");
    const QString source = sourceOf(request);
    const qint64 now = nowSeconds();
    if (const qint64 wait = _guard.registrationWait(source, now))
        return waitFirst(wait);
    _guard.registered(source, now);
    for (const auto &[taken, account] : _users) {
        if (taken.compare(name, Qt::CaseInsensitive) == 0)
            return refused(409, "Такое имя аккаунта уже занято");
    }
    if (int(_users.size()) >= kAccounts)
        return refused(507, "На этом компьютере создано слишком много аккаунтов");
    const QString network = ownNetworks ? QStringLiteral("net-") + deviceRandom(18) : this->network;
    const QByteArray salt = crypto::secureRandom(16);
    return derived(source, password, salt, [this, name, password, salt, network](const QByteArray &key) {
        for (const auto &[taken, account] : _users) {
            if (taken.compare(name, Qt::CaseInsensitive) == 0)
                return refused(409, "Такое имя аккаунта уже занято");
        }
        if (int(_users.size()) >= kAccounts)
            return refused(507, "На этом компьютере создано слишком много аккаунтов");
        _users[name] = accountOf(salt, key, network);
        _users[name].password = password;
        markChanged();
        _relay.changed("accounts", name);
        Json reply = Json::object();
        reply["username"] = toStd(name);
        return RelayReply::json(reply, 201);
    });
}

RelayReply AuthRoutes::passwordChange(const RelayRequest &request)
{
    const Json *session = sessionOf(request);
    if (!session)
        return refused(401, "Сессия не найдена");
    const Json body = request.json();
    const QString name = text(*session, "username");
    const QString source = sourceOf(request);
    const QString password = text(body, "new_password");
    const auto stepUp = stepUps.find(text(body, "step_up"));
    if (stepUp != stepUps.end() && stepUp->second == name)
        return passwordChanged(name, password, source);
    if (!jsonIsString(body, "current_password"))
        return refused(403, "Текущий пароль не подтверждён");
    const qint64 now = nowSeconds();
    if (const qint64 wait = _guard.passwordWait(name, source, now))
        return waitFirst(wait);
    _guard.failed(name, source, now);
    const QString hash = _users.count(name) ? _users.at(name).hash : QString();
    const RelayReply reply = derived(source, text(body, "current_password"), saltOf(name), [=, this](const QByteArray &key) {
        if (!_users.count(name) || _users.at(name).hash != hash || !keyMatches(hash, key))
            return refused(403, "Текущий пароль не подтверждён");
        _guard.withdraw(name, source, now);
        return passwordChanged(name, password, source);
    });
    if (!reply.later)
        _guard.retract(name, source, now);
    return reply;
}

RelayReply AuthRoutes::passwordChanged(const QString &name, const QString &password, const QString &user)
{
    if (!validPassword(password))
        return refused(422, "Пароль должен содержать от 10 символов. Если пароль очень длинный, сократите его.");
    const QByteArray salt = crypto::secureRandom(16);
    return derived(user, password, salt, [this, name, password, salt](const QByteArray &key) {
        if (!_users.count(name))
            return refused(401, "Сессия не найдена");
        _users[name] = accountOf(salt, key, networkOf(name));
        _users[name].password = password;
        markChanged();
        _relay.changed("accounts", name);
        Json reply = Json::object();
        reply["changed"] = true;
        return RelayReply::json(reply);
    });
}

} // namespace tessary::localrelay
