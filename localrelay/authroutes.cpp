#include "localrelay/authroutes.h"

#include "common/crypto.h"

#include <QDateTime>
#include <openssl/crypto.h>
#include <openssl/evp.h>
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
    try {
        const Json parsed = parseJsonObject(body);
        if (parsed != context)
            return std::nullopt;
        return parsed;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

QString proofHash(const Json &proof)
{
    return AuthRoutes::sha256Hex(text(proof, "body") + QLatin1Char('.') + text(proof, "signature"));
}

RelayReply refused(int status, const char *detail)
{
    return RelayReply::error(status, QString::fromUtf8(detail));
}

QByteArray pbkdf2(const QString &password, const QByteArray &salt)
{
    const QByteArray secret = password.toUtf8();
    QByteArray derived(32, '\0');
    PKCS5_PBKDF2_HMAC(secret.constData(), secret.size(), bytes(salt), salt.size(), 100000, EVP_sha256(),
                      derived.size(), reinterpret_cast<unsigned char *>(derived.data()));
    return derived;
}

} // namespace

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

bool AuthRoutes::passwordMatches(const Account &account, const QString &password)
{
    const QByteArray expected = QByteArray::fromBase64(account.hash.toLatin1());
    const QByteArray given = pbkdf2(password, QByteArray::fromBase64(account.salt.toLatin1()));
    return expected.size() == given.size() && CRYPTO_memcmp(expected.constData(), given.constData(), size_t(given.size())) == 0;
}

void AuthRoutes::addUser(const QString &name, const QString &password)
{
    _users[name] = account(password, network);
}

QString AuthRoutes::networkOf(const QString &name) const
{
    const auto found = _users.find(name);
    return found == _users.end() || found->second.network.isEmpty() ? network : found->second.network;
}

Json AuthRoutes::exportState() const
{
    Json state = Json::object();
    Json users = Json::object();
    for (const auto &[name, account] : _users) {
        Json record = Json::object();
        record["salt"] = toStd(account.salt);
        record["hash"] = toStd(account.hash);
        record["network"] = toStd(account.network);
        users[toStd(name)] = record;
    }
    state["users"] = users;
    Json sessions = Json::object();
    for (const auto &[token, session] : _sessions)
        sessions[toStd(token)] = session;
    state["sessions"] = sessions;
    Json refresh = Json::object();
    for (const auto &[secret, token] : _refreshTokens)
        refresh[toStd(secret)] = toStd(token);
    state["refresh"] = refresh;
    Json installations = Json::object();
    for (const auto &[device, key] : installationKeys)
        installations[toStd(device)] = toStd(key);
    state["installations"] = installations;
    return state;
}

void AuthRoutes::importState(const Json &state)
{
    const auto objectAt = [&state](const char *key) { return jsonMember(state, key).is_object() ? state[key] : Json::object(); };
    const Json users = objectAt("users");
    for (const auto &[name, record] : users.items()) {
        if (!record.is_object())
            continue;
        Account account;
        account.salt = jsonString(record, "salt");
        account.hash = jsonString(record, "hash");
        account.network = jsonString(record, "network");
        _users[fromStd(name)] = account;
    }
    const Json sessions = objectAt("sessions");
    for (const auto &[token, session] : sessions.items()) {
        if (session.is_object())
            _sessions[fromStd(token)] = session;
    }
    const Json refresh = objectAt("refresh");
    for (const auto &[secret, token] : refresh.items()) {
        if (token.is_string())
            _refreshTokens[fromStd(secret)] = fromStd(token.get<std::string>());
    }
    const Json installations = objectAt("installations");
    for (const auto &[device, key] : installations.items()) {
        if (key.is_string())
            installationKeys[fromStd(device)] = fromStd(key.get<std::string>());
    }
}

AuthRoutes::AuthRoutes(RelayServer &relay)
    : _relay(relay)
{
    addRemembered();
    addInstallations();
    addFlows();
    addAccount();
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
            reply.body.clear();
            reply.contentLength = 64;
        }
        return reply;
    });
}

Json AuthRoutes::newSession(const QString &deviceId, bool trusted, const QString &username, const QString &network)
{
    const QString token = QStringLiteral("tok-") + deviceRandom(24);
    Json record = Json::object();
    record["device_id"] = toStd(deviceId);
    record["network_id"] = toStd(network);
    record["username"] = toStd(username);
    record["trusted"] = trusted;
    _sessions[token] = record;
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

QString AuthRoutes::issueSession(const QString &deviceId, bool trusted, const QString &username)
{
    return text(newSession(deviceId, trusted, username, networkOf(username)), "token");
}

void AuthRoutes::trustDevice(const QString &deviceId)
{
    for (auto &[token, session] : _sessions) {
        if (session.value("device_id", Json()) == Json(toStd(deviceId)))
            session["trusted"] = true;
    }
}

const Json *AuthRoutes::sessionOf(const RelayRequest &request) const
{
    const auto found = _sessions.find(request.bearer());
    return found == _sessions.end() ? nullptr : &found->second;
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
        return RelayReply::json(Json::object());
    });
}

RelayReply AuthRoutes::rememberedBegin(const RelayRequest &request)
{
    const Json body = request.json();
    const QString purpose = request.capture(1);
    QString device = nextDevice;
    bool trusted = loginTrusted;
    QString username = text(body, "username");
    if (purpose == QLatin1String("login")) {
        const auto user = _users.find(username);
        if (user == _users.end() || !passwordMatches(user->second, text(body, "password")))
            return refused(401, "Неверное имя или пароль");
        if (assignDevice) {
            const Assigned assigned = assignDevice(networkOf(username), body);
            device = assigned.device;
            trusted = assigned.trusted;
        }
    } else if (purpose == QLatin1String("bind")) {
        const Json *session = sessionOf(request);
        if (!session || text(*session, "device_id") != text(body, "device_id"))
            return refused(401, "Сессия не найдена");
        device = text(*session, "device_id");
        trusted = (*session)["trusted"].get<bool>();
        username = text(*session, "username");
    } else {
        const auto refresh = _refreshTokens.find(text(body, "auth_secret"));
        if (refresh == _refreshTokens.end())
            return refused(401, "Вход отозван");
        const Json &session = _sessions.at(refresh->second);
        device = text(session, "device_id");
        trusted = session["trusted"].get<bool>();
        username = text(session, "username");
    }
    const QString requestId = text(body, "request_id");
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
    Json record = Json::object();
    record["request"] = body;
    record["context"] = map;
    record["trusted"] = trusted;
    record["username"] = toStd(username);
    record["bearer"] = toStd(request.bearer());
    remembered[requestId] = record;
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
    if (text(body, "auth_secret") != text(asked, "auth_secret") || request.bearer() != text(record, "bearer"))
        return refused(403, "Запрос не подтверждён");
    if (!provenBody(body["proof"], text(asked, "public_key"), record["context"]))
        return refused(403, "Подпись устройства не подтверждена");
    const QByteArray key = crypto::base64UrlDecode(text(body, "result_key").toLatin1());
    if (resourceHash(key) != text(asked, "result_key_hash"))
        return refused(422, "Ключ результата не совпал");
    ++finishes;
    const QString device = text(record["context"], "device");
    Json session = newSession(device, record["trusted"].get<bool>(), text(record, "username"),
                              networkOf(text(record, "username")));
    const QString refresh = QStringLiteral("refresh-") + deviceRandom(24);
    _refreshTokens[refresh] = text(session, "token");
    session["refresh_token"] = toStd(refresh);
    session["remembered"] = true;
    session["authority_changed"] = false;
    session["access_expires"] = nowSeconds() + accessLifetime;
    const QString hash = proofHash(body["proof"]);
    Json reply = Json::object();
    reply["device_id"] = toStd(device);
    reply["proof_hash"] = toStd(hash);
    reply["encrypted_result"] = toStd(seal(session, key, text(asked, "request_id") + QLatin1Char('|') + hash));
    record["reply"] = reply;
    record["session"] = session;
    return RelayReply::json(reply);
}

RelayReply AuthRoutes::rememberedResult(const RelayRequest &request)
{
    const Json body = request.json();
    const auto found = remembered.find(text(body, "request_id"));
    if (found == remembered.end() || !found->second.contains("reply"))
        return refused(404, "Результат не найден");
    const Json &record = found->second;
    if (text(body, "auth_secret") != text(record["request"], "auth_secret")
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
        reply["network_id"] = (*session)["network_id"];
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
        if (found == _installations.end())
            return refused(404, "Запрос не найден");
        found->second["acknowledged"] = true;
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
    QString key;
    if (purpose == QLatin1String("bind")) {
        if (target != text(*session, "device_id"))
            return refused(403, "Привязка другого устройства");
        key = text(body, "public_key");
    } else {
        if (!installationKeys.count(target))
            return refused(404, "Установка не найдена");
        key = installationKeys.at(target);
    }
    Json map = Json::object();
    map["request_id"] = body["request_id"];
    map["device"] = toStd(target);
    map["login_device"] = (*session)["device_id"];
    map["network"] = (*session)["network_id"];
    map["audience"] = toStd(_relay.base().toString());
    map["kind"] = "session";
    map["purpose"] = toStd(purpose);
    map["result_key_hash"] = body["result_key_hash"];
    Json record = Json::object();
    record["context"] = map;
    record["key"] = toStd(key);
    record["username"] = (*session)["username"];
    _installations[text(body, "request_id")] = record;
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
    if (!provenBody(body["proof"], text(record, "key"), map))
        return refused(403, "Подпись установки не подтверждена");
    const QString target = text(map, "device");
    if (!restore) {
        ++binds;
        installationKeys[target] = text(record, "key");
        record["reply"] = Json::object();
        return RelayReply::json(Json::object());
    }
    const QByteArray key = crypto::base64UrlDecode(text(body, "result_key").toLatin1());
    if (resourceHash(key) != text(map, "result_key_hash"))
        return refused(422, "Ключ результата не совпал");
    ++restores;
    Json restored = newSession(target, true, text(record, "username"), networkOf(text(record, "username")));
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
        lastFlowRequest = request.json();
        const QString id = QString::fromLatin1(crypto::secureRandom(16).toHex());
        Json reply = Json::object();
        reply["flow_id"] = toStd(id);
        reply["secret"] = toStd(deviceRandom(24));
        reply["result_key"] = toStd(QString::fromLatin1(crypto::base64UrlEncode(crypto::secureRandom(32))));
        reply["expires"] = nowSeconds() + 600;
        reply["browser_url"] = toStd(_relay.base().toString() + QStringLiteral("api/auth/browser/") + id
                                     + QStringLiteral("?state=s1"));
        Json flow = Json::object();
        flow["reply"] = reply;
        flow["phase"] = "pending";
        flow["purpose"] = lastFlowRequest["purpose"];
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
        reply["id"] = (*session)["device_id"];
        reply["trusted"] = (*session)["trusted"];
        reply["network_id"] = (*session)["network_id"];
        reply["username"] = (*session)["username"];
        return RelayReply::json(reply);
    });
    // Registration: a new account name with its password; the name is taken at most once.
    on("POST", QStringLiteral("/api/register"), [this](const RelayRequest &request) {
        const Json body = request.json();
        const QString name = text(body, "username");
        if (name.isEmpty() || text(body, "password").isEmpty())
            return refused(422, "Заполните имя и пароль");
        if (_users.count(name))
            return refused(409, "Такое имя аккаунта уже занято");
        _users[name] = account(text(body, "password"),
                               ownNetworks ? QStringLiteral("net-") + deviceRandom(18) : network);
        Json reply = Json::object();
        reply["username"] = toStd(name);
        return RelayReply::json(reply, 201);
    });
    on("POST", QStringLiteral("/api/auth/password"), [this](const RelayRequest &request) {
        const Json *session = sessionOf(request);
        if (!session)
            return refused(401, "Сессия не найдена");
        const Json body = request.json();
        const QString name = text(*session, "username");
        const auto stepUp = stepUps.find(text(body, "step_up"));
        const bool proven = (stepUp != stepUps.end() && stepUp->second == name)
            || (_users.count(name) && body.contains("current_password")
                && passwordMatches(_users.at(name), text(body, "current_password")));
        if (!proven)
            return refused(403, "Текущий пароль не подтверждён");
        _users[name] = account(text(body, "new_password"), networkOf(name));
        Json reply = Json::object();
        reply["changed"] = true;
        return RelayReply::json(reply);
    });
    on("POST", QStringLiteral("/api/logout"), [this](const RelayRequest &request) {
        if (!_sessions.erase(request.bearer()))
            return refused(401, "Сессия не найдена");
        return RelayReply::json(Json::object());
    });
}

} // namespace tessary::localrelay
