/*
 * Signs this device in at the relay, binds an older session to it and renews the session, keeping
 * its progress in the vault state's "pending" entry. The public calls run their do-steps inside
 * the vault's exclusive(), because each step loads the whole state and later saves it back.
 * start() sends the begin, signAndFinish() checks and signs the returned context, and
 * finishOrAsk() collects, stores and acknowledges the session. The entry's phase goes from "begin"
 * through "prepared" and "sent" to "adopted", and resumeLocked() uses it to choose where to
 * continue.
 */
#include "security/rememberedsession.h"

#include "common/crypto.h"
#include "common/failurekinds.h"
#include "common/statefile.h"
#include "security/devicevault.h"
#include "security/identityresult.h"
#include "security/rememberederror.h"
#include "security/signinhttp.h"
#include "security/historyowner.h"

#include <QDir>

namespace tessary {
namespace {

const QString contextMismatch = QStringLiteral("Не совпала защищённая привязка входа");

// Statuses after which start() forgets the journaled begin, so that the next call makes a new
// request. After another status, such as 500, the entry stays, and a bind or refresh can repeat
// it.
bool dropsBegin(int status)
{
    return status == 401 || status == 403 || status == 404 || status == 422 || status == 429;
}

// start() stores a bearer for the purpose "bind" alone, so login and refresh requests go out
// without one.
std::optional<QString> bearerOf(const Json &entry)
{
    if (jsonIsString(entry, "bearer"))
        return fromStd(entry["bearer"].get<std::string>());
    return std::nullopt;
}

// The purpose is part of the path: "refresh" gives /api/auth/remembered/refresh/begin.
QString beginPath(const Json &entry)
{
    return QStringLiteral("/api/auth/remembered/") + jsonString(entry, "purpose") + QStringLiteral("/begin");
}

// The body for asking after a result and for acknowledging it. The auth secret and the proof hash
// identify the request, so the proof and the result key need not be sent again.
Json smallBody(const Json &entry)
{
    Json body = Json::object();
    body["request_id"] = entry["request"]["request_id"];
    body["auth_secret"] = entry["request"]["auth_secret"];
    body["proof_hash"] = entry["proof_hash"];
    return body;
}

QCoro::Task<Json> rememberedCall(QUrl endpoint, QString path, std::optional<Json> body, std::optional<QString> bearer)
{
    // Checked before anything is sent, because the body can hold a password or refresh token and
    // the call a bearer token.
    const bool secure = endpoint.scheme() == QLatin1String("https") && endpoint.userInfo().isEmpty()
        && !endpoint.hasQuery() && !endpoint.hasFragment();
    if (!secure)
        throw FormatFailure(QStringLiteral("Нужен защищённый адрес VELMIRAN"));
    SignInHttp::Limits limits;
    limits.connectMs = 12000;
    limits.tooLarge = QStringLiteral("Слишком большой ответ авторизации");
    const QUrl url = SignInHttp::resolve(endpoint, path);
    const SignInHttp::Answer answer = co_await SignInHttp::exchange(url, std::move(body), std::move(bearer), limits);
    // The reply is parsed before its status is looked at, so an error status becomes a
    // RememberedError only when the body is a JSON object.
    const Json reply = parseJsonObject(answer.body, QStringLiteral("Некорректный ответ авторизации"));
    if (answer.status > 399) {
        const QString detail = jsonIsString(reply, "detail") ? fromStd(reply["detail"].get<std::string>())
                                                      : QStringLiteral("Вход не подтверждён");
        throw RememberedError(answer.status, detail);
    }
    co_return reply;
}

} // namespace

// The vault is a plain pointer that is not owned here, and the bound steps hold this object's
// address. Both must stay alive until a started call has ended.
RememberedSession::RememberedSession(DeviceVault *vault, Predicate canChangeAccount, AuthClock clock)
    : _vault(vault)
    , _canChangeAccount(std::move(canChangeAccount))
    , _clock(std::move(clock))
{
}

RememberedSession::Sender RememberedSession::rememberedHttp(QUrl endpoint)
{
    using namespace std::placeholders;
    // The endpoint is copied into the sender but checked at each call, so an unsuitable address
    // shows up as a failed call and not here.
    return std::bind(&rememberedCall, endpoint, _1, _2, _3);
}

QCoro::Task<Json> RememberedSession::login(QString username, QString password, QString deviceName,
                                           QString deviceKind, Sender sender)
{
    std::function<QCoro::Task<Json>()> action
        = std::bind(&RememberedSession::doLogin, this, username, password, deviceName, deviceKind, sender);
    co_return co_await _vault->exclusive<Json>(action);
}

QCoro::Task<Json> RememberedSession::migrate(Json oldSession, Sender sender)
{
    std::function<QCoro::Task<Json>()> action = std::bind(&RememberedSession::doMigrate, this, oldSession, sender);
    co_return co_await _vault->exclusive<Json>(action);
}

QCoro::Task<std::optional<Json>> RememberedSession::restore(Sender sender)
{
    std::function<QCoro::Task<std::optional<Json>>()> action = std::bind(&RememberedSession::doRestore, this, sender);
    co_return co_await _vault->exclusive<std::optional<Json>>(action);
}

QCoro::Task<> RememberedSession::cancelBegin()
{
    std::function<QCoro::Task<>()> action = std::bind(&RememberedSession::doCancelBegin, this);
    co_await _vault->exclusive<void>(action);
}

QCoro::Task<> RememberedSession::guard()
{
    // Asked again after network waits, since an operation may have begun in the meantime.
    const bool allowed = co_await _canChangeAccount();
    if (!allowed)
        throw StateFailure(QStringLiteral("Дождитесь завершения текущей операции"));
}

QCoro::Task<Json> RememberedSession::doLogin(QString username, QString password, QString deviceName,
                                             QString deviceKind, Sender sender)
{
    co_await guard();
    Json state = co_await _vault->state();
    // The password is never journaled, so a login's begin cannot be resumed: start afresh.
    if (jsonIsObject(state, "pending") && jsonString(state["pending"], "phase") == QLatin1String("begin")) {
        state.erase("pending");
        co_await _vault->save(state);
    }
    // What is left is past its begin, whatever its purpose. The call finishes that request and
    // returns its session, and the name and password passed in go unused.
    if (state.contains("pending"))
        co_return co_await resumeLocked(state, sender);
    Start request;
    request.purpose = QStringLiteral("login");
    request.name = deviceName;
    request.kind = deviceKind;
    request.username = username;
    request.password = password;
    co_return co_await start(state, request, sender);
}

QCoro::Task<Json> RememberedSession::doMigrate(Json oldSession, Sender sender)
{
    co_await guard();
    Json state = co_await _vault->state();
    if (state.contains("pending"))
        co_return co_await resumeLocked(state, sender);
    // A stored session wins over the old one passed in, so migrating twice does not bind twice.
    if (jsonIsObject(state, "session")) {
        const Json stored = state["session"];
        co_return stored;
    }
    Start request;
    request.purpose = QStringLiteral("bind");
    request.old = oldSession;
    co_return co_await start(state, request, sender);
}

QCoro::Task<std::optional<Json>> RememberedSession::doRestore(Sender sender)
{
    Json state = co_await _vault->state();
    if (state.contains("pending")) {
        // A refresh keeps the account, so it may go on during an operation that would block a
        // login or a bind.
        if (jsonString(state["pending"], "purpose") != QLatin1String("refresh"))
            co_await guard();
        std::optional<Json> resumed = co_await resumeLocked(state, sender);
        co_return resumed;
    }
    if (!jsonIsObject(state, "session"))
        co_return std::nullopt;
    const Json stored = state["session"];
    const Json expires = jsonMember(stored, "access_expires");
    // An expiry that is not a number is passed on as no value, which leaves the decision to
    // shouldRefreshAuthAccess.
    const std::optional<double> expiry = expires.is_number() ? std::optional<double>(expires.get<double>()) : std::nullopt;
    if (!shouldRefreshAuthAccess(expiry, _clock)) {
        std::optional<Json> copy = stored;
        co_return copy;
    }
    Start request;
    request.purpose = QStringLiteral("refresh");
    request.old = stored;
    std::optional<Json> renewed = co_await start(state, request, sender);
    co_return renewed;
}

QCoro::Task<> RememberedSession::doCancelBegin()
{
    Json state = co_await _vault->state();
    // Later phases must survive: their entry holds the result key, and without it a session that
    // the relay has already issued could not be opened.
    if (jsonIsObject(state, "pending") && jsonString(state["pending"], "phase") != QLatin1String("begin"))
        throw StateFailure(QStringLiteral("Обновление уже отправлено; сначала проверьте его результат"));
    state.erase("pending");
    co_await _vault->save(state);
}

QCoro::Task<Json> RememberedSession::start(Json state, Start start, Sender sender)
{
    // The begin request carries just the hash of these raw bytes. The key itself is journaled and
    // first goes to the relay with the finish request.
    const QByteArray key = crypto::secureRandom(32);
    const QString resultKey = QString::fromLatin1(crypto::base64UrlEncode(key));
    const QString requestId = QStringLiteral("remember-") + deviceRandom(24);
    const QString publicKey = co_await _vault->publicKey();
    Json request = Json::object();
    request["request_id"] = toStd(requestId);
    request["result_key_hash"] = toStd(resourceHash(key));
    request["public_key"] = toStd(publicKey);
    // A refresh proves itself with the stored refresh token. The other purposes get a fresh random
    // secret, which later authorizes the result and ack calls.
    if (start.purpose == QLatin1String("refresh"))
        request["auth_secret"] = jsonMember(*start.old, "refresh_token");
    else
        request["auth_secret"] = toStd(deviceRandom(48));
    request["device_name"] = toStd(start.name);
    request["device_kind"] = toStd(start.kind);
    if (start.old)
        request["device_id"] = jsonMember(jsonMember(*start.old, "device"), "id");

    Json entry = Json::object();
    entry["request"] = request;
    entry["result_key"] = toStd(resultKey);
    entry["purpose"] = toStd(start.purpose);
    entry["phase"] = "begin";
    if (start.purpose == QLatin1String("bind"))
        entry["bearer"] = jsonMember(*start.old, "token");
    state["pending"] = entry;
    // Saved before sending, so that after a lost reply the same request id and secret can be used
    // again.
    co_await _vault->save(state);

    // Credentials go into this copy, made after the save, and so do not reach the journal.
    Json body = request;
    if (start.username)
        body["username"] = toStd(*start.username);
    if (start.password)
        body["password"] = toStd(*start.password);
    Json reply;
    // C++ does not allow co_await inside a catch handler, so the handler just notes the error, and
    // the save and rethrow follow it. Failures of other types pass straight through and leave the
    // entry in place.
    std::exception_ptr failure;
    bool drop = false;
    try {
        reply = co_await sender(beginPath(entry), body, bearerOf(entry));
    } catch (const RememberedError &error) {
        drop = dropsBegin(error.status());
        failure = std::current_exception();
    }
    if (failure) {
        if (drop) {
            state.erase("pending");
            co_await _vault->save(state);
        }
        std::rethrow_exception(failure);
    }
    co_return co_await signAndFinish(state, entry, reply, sender);
}

QCoro::Task<> RememberedSession::checkContext(Json entry, Json context)
{
    const Json &request = entry["request"];
    // The device must sign nothing that was made for another server, key or request, so each field
    // is compared with the vault or the journaled request before signAndFinish() signs.
    if (jsonMember(context, "audience") != Json(toStd(_vault->base())))
        throw FormatFailure(QStringLiteral("Не совпал адрес защищённого входа. Проверьте адрес сервера в настройках подключения."));
    if (jsonMember(context, "public_key") != request["public_key"])
        throw FormatFailure(QStringLiteral("Сервер вернул другой ключ устройства. Требуется проверка защищённой привязки."));
    const Json issued = jsonMember(context, "issued");
    const Json expires = jsonMember(context, "expires");
    // The version needs its own integer test because Json compares 1.0 as equal to 1. The context
    // may live for 60 seconds at most: issued 1000 with expires 1060 passes, 1061 does not.
    const bool fields = jsonMember(context, "kind") == Json("remembered-session")
        && jsonMember(context, "version").is_number_integer() && jsonMember(context, "version") == Json(1)
        && jsonMember(context, "purpose") == entry["purpose"] && jsonMember(context, "request_id") == request["request_id"]
        && jsonMember(context, "result_key_hash") == request["result_key_hash"] && jsonIsString(context, "device")
        && jsonIsString(context, "network") && issued.is_number_integer() && expires.is_number_integer()
        && expires.get<qint64>() - issued.get<qint64>() <= 60;
    if (!fields)
        throw FormatFailure(contextMismatch);
    // Bind and refresh name an existing device, and the relay may not answer for another one. A
    // login sends no device_id and takes the device from the context.
    if (request.contains("device_id") && context["device"] != request["device_id"])
        throw FormatFailure(contextMismatch);
    validateAuthChallengeTime(context, _clock);
    if (jsonString(entry, "purpose") != QLatin1String("refresh"))
        co_await guard();
    checkOwner(context);
}

void RememberedSession::checkOwner(const Json &context) const
{
    const QString refused = QStringLiteral("Для другого аккаунта нужен отдельный локальный профиль");
    const std::optional<QString> owner = historyOwner::read(_vault->directory(), refused);
    // With no owner recorded, any account is accepted. Otherwise the scope of this server and
    // network must equal the recorded one, so a second account cannot take over the local history.
    if (owner && *owner != historyOwner::scope(_vault->base(), jsonString(context, "network")))
        throw FormatFailure(refused);
}

QCoro::Task<Json> RememberedSession::signAndFinish(Json state, Json entry, Json reply, Sender sender)
{
    if (!jsonIsObject(reply, "context"))
        throw FormatFailure(contextMismatch);
    const Json context = reply["context"];
    co_await checkContext(entry, context);
    const Json proof = co_await _vault->sign(context);
    entry["proof"] = proof;
    entry["target"] = context["device"];
    entry["network"] = context["network"];
    // The hash covers body, dot and signature as one text: "abc" and "xyz" are hashed as
    // "abc.xyz". The relay has to return the same value with the result.
    entry["proof_hash"] = toStd(resourceHash(QByteArray::fromStdString(
        jsonMember(proof, "body").get<std::string>() + "." + jsonMember(proof, "signature").get<std::string>())));
    entry["phase"] = "prepared";
    state["pending"] = entry;
    co_await _vault->save(state);
    // Goes through resumeLocked() so that a fresh request and one continued after a restart take
    // the same path, including the guard.
    co_return co_await resumeLocked(state, sender);
}

QCoro::Task<Json> RememberedSession::resumeLocked(Json state, Sender sender)
{
    const Json entry = state["pending"];
    const QString purpose = jsonString(entry, "purpose");
    if (purpose != QLatin1String("refresh"))
        co_await guard();
    if (jsonString(entry, "phase") != QLatin1String("begin"))
        co_return co_await finishOrAsk(state, entry, sender);
    // A login cannot repeat its begin, because the journal has no password to send.
    if (purpose == QLatin1String("login"))
        throw StateFailure(QStringLiteral("Начальный вход не подтверждён. Повторите вход с паролем"));
    // Repeats the begin with the same request id. The context that comes back may be an earlier
    // one, so its expiry is checked before it is signed.
    const Json reply = co_await sender(beginPath(entry), entry["request"], bearerOf(entry));
    const Json expires = jsonMember(jsonMember(reply, "context"), "expires");
    if (!expires.is_number())
        throw FormatFailure(contextMismatch);
    // The clock counts microseconds and expires is in seconds: 5123456 becomes 5123 by integer
    // division and then 5.123, so an expires of 6 is still valid and 5 is not.
    const double now = double(_clock() / 1000) / 1000.0;
    if (expires.get<double>() > now)
        co_return co_await signAndFinish(state, entry, reply, sender);
    state.erase("pending");
    co_await _vault->save(state);
    // A refresh can start over by itself, because the stored session still holds its refresh
    // token. A bind has to be requested again by the caller.
    if (purpose == QLatin1String("refresh") && jsonIsObject(state, "session")) {
        Start renewal;
        renewal.purpose = purpose;
        renewal.old = state["session"];
        co_return co_await start(state, renewal, sender);
    }
    throw StateFailure(QStringLiteral("Начальная привязка истекла. Повторите подключение"));
}

QCoro::Task<Json> RememberedSession::finishOrAsk(Json state, Json entry, Sender sender)
{
    Json reply;
    if (jsonString(entry, "phase") == QLatin1String("prepared")) {
        // "sent" is saved before the call, so the finish goes out at most once for an entry. If
        // its reply is lost, the next call finds "sent" and asks for the result instead.
        entry["phase"] = "sent";
        state["pending"] = entry;
        co_await _vault->save(state);
        Json body = Json::object();
        body["request_id"] = entry["request"]["request_id"];
        body["auth_secret"] = entry["request"]["auth_secret"];
        body["proof"] = entry["proof"];
        body["result_key"] = entry["result_key"];
        reply = co_await sender(QStringLiteral("/api/auth/remembered/finish"), body, bearerOf(entry));
    } else {
        const std::optional<QString> noBearer;
        reply = co_await sender(QStringLiteral("/api/auth/remembered/result"), smallBody(entry), noBearer);
    }
    Json result;
    // An "adopted" entry already holds the opened session, left there when an ack failed. The
    // reply just fetched is then not decrypted, and the session is checked, saved and acknowledged
    // again.
    if (jsonIsObject(entry, "session")) {
        result = entry["session"];
    } else {
        if (jsonMember(reply, "device_id") != entry["target"] || jsonMember(reply, "proof_hash") != entry["proof_hash"]
            || !jsonIsString(reply, "encrypted_result"))
            throw FormatFailure(QStringLiteral("Результат входа не подтверждён"));
        // Ties the sealed result to this request and proof: id "remember-a" with hash "h" gives
        // "remember-a|h".
        const QString associated = jsonString(entry["request"], "request_id") + QLatin1Char('|')
            + jsonString(entry, "proof_hash");
        result = decryptIdentityResult(jsonString(reply, "encrypted_result"), jsonString(entry, "result_key"),
                                       associated);
    }
    const Json device = jsonMember(result, "device");
    // The session must belong to the device and network of the signed context. It also needs a
    // refresh token, since the next refresh uses that as its auth secret.
    const bool same = jsonMember(device, "id") == entry["target"] && jsonMember(result, "network_id") == entry["network"]
        && jsonMember(result, "remembered") == Json(true) && jsonMember(result, "authority_changed") == Json(false)
        && jsonIsString(result, "refresh_token") && jsonIsString(result, "token");
    if (!same)
        throw FormatFailure(QStringLiteral("Изменилась идентичность устройства"));
    entry["session"] = result;
    entry["phase"] = "adopted";
    state["pending"] = entry;
    // The session is stored before the ack, so the relay is not told of its arrival until it is
    // saved here.
    state["session"] = result;
    co_await _vault->save(state);
    const std::optional<QString> noBearer;
    co_await sender(QStringLiteral("/api/auth/remembered/ack"), smallBody(entry), noBearer);
    // Reached only when the ack succeeded. If it throws, the session is already stored, and the
    // entry that remains makes the next call repeat the ack.
    state.erase("pending");
    co_await _vault->save(state);
    co_return result;
}

} // namespace tessary
