/*
 * Ties a new sign-in to the device key that the broker already holds, and keeps a journal on disk
 * so that an interrupted run can go on later. adopt() admits one run at a time; doAdopt() then
 * answers from a completion record, continues a stored journal or lets fresh() begin one.
 * proceed() follows the journal's phase: "challenge", "prepared", "sent" and, for a restore,
 * "adopted". The phase "sent" reaches the disk before the bind or restore request goes out, so a
 * lost answer leads to a question about the outcome and not to a repeated request.
 */
#include "security/sessionrecovery.h"

#include "common/crypto.h"
#include "common/failurekinds.h"
#include "common/statefile.h"
#include "security/identityresult.h"
#include "security/linuxsecurityingress.h"
#include "security/signinhttp.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <memory>

namespace tessary {
namespace {

const QString fileRefused = QStringLiteral("Файл сессии требует проверки");
constexpr qint64 kJournalLimit = 65536;
const QString otherAccount = QStringLiteral("Для другого аккаунта нужен отдельный профиль. Ключи не перенесены");

QString hashOf(const QString &text)
{
    return resourceHash(text.toUtf8());
}

// "https", no user information, no query or fragment, a path that ends in "/".
bool acceptedBase(const QUrl &base)
{
    return base.scheme() == QLatin1String("https") && base.userInfo().isEmpty() && !base.hasQuery()
        && !base.hasFragment() && base.path().endsWith(QLatin1Char('/'));
}

// Names an earlier restore request by its identifiers and hashes. The result key itself is left
// out; only its hash goes along.
Json resultQuery(const Json &journal)
{
    Json query = Json::object();
    query["request_id"] = journal["request_id"];
    query["login_device"] = journal["login_device"];
    query["request_hash"] = journal["request_hash"];
    query["key_hash"] = journal["key_hash"];
    return query;
}

QCoro::Task<Json> brokerSession(QString securityDirectory, Json request)
{
    // The ingress lives in this coroutine's frame, and so does the copied directory, so both last
    // until the broker has answered.
    LinuxSecurityIngress ingress(securityDirectory);
    co_return co_await ingress.sessionCall(request);
}

QCoro::Task<Json> sessionHttp(QUrl base, QString path, std::optional<Json> body, QString token)
{
    // Checked before the exchange, so that the token does not travel over an unencrypted
    // connection.
    if (base.scheme() != QLatin1String("https") || !base.userInfo().isEmpty())
        throw FormatFailure(QStringLiteral("Нужен защищённый сервер входа"));
    SignInHttp::Limits limits;
    limits.connectMs = 10000;
    limits.tooLarge = QStringLiteral("Слишком большой ответ входа");
    const QUrl url = SignInHttp::resolve(base, path);
    const std::optional<QString> bearer = token;
    const SignInHttp::Answer answer = co_await SignInHttp::exchange(url, std::move(body), bearer, limits);
    // The body is parsed before the status is looked at, because the "detail" text of an error
    // answer sits in the body as well.
    const Json reply = parseJsonObject(answer.body);
    if (answer.status >= 400) {
        throw Failure(jsonIsString(reply, "detail") ? jsonString(reply, "detail")
                                              : QStringLiteral("Восстановление входа требует проверки"));
    }
    co_return reply;
}

// Clears the running flag on every way out of `adopt`.
struct RunningMark
{
    bool *flag;
    ~RunningMark() { *flag = false; }
};

} // namespace

SessionRecovery::SessionRecovery(QString directory, BrokerCall broker, IdleCheck idle)
    : _directory(std::move(directory))
    , _broker(std::move(broker))
    , _idle(std::move(idle))
{
}

SessionRecovery::BrokerCall SessionRecovery::linuxSessionSigner(QString securityDirectory)
{
    using namespace std::placeholders;
    // The bound call keeps its own copy of the directory, so it can outlive the caller's string.
    return std::bind(&brokerSession, securityDirectory, _1);
}

SessionRecovery::RelayCall SessionRecovery::sessionHttpCall(QUrl base)
{
    using namespace std::placeholders;
    return std::bind(&sessionHttp, base, _1, _2, _3);
}

QString SessionRecovery::path(const QString &name) const
{
    return QDir(_directory).filePath(name);
}

std::optional<Json> SessionRecovery::readPrivate(const QString &name) const
{
    const QString file = path(name);
    // A name that exists must belong to a regular file and not to a link. A missing file passes
    // and ends up as no value below.
    if (StateFile::exists(file) && (StateFile::isSymlink(file) || !QFileInfo(file).isFile()))
        throw FormatFailure(fileRefused);
    const QString damaged = QStringLiteral("Журнал сессии повреждён");
    // For a missing file size() is 0, so only a file that is there can fail this test. One of
    // exactly 65536 bytes is still accepted.
    if (QFileInfo(file).size() > kJournalLimit)
        throw FormatFailure(damaged);
    const auto bytes = StateFile::read(file, fileRefused, kJournalLimit);
    if (!bytes)
        return std::nullopt;
    return parseJsonObject(*bytes, damaged);
}

void SessionRecovery::remove(const QString &name) const
{
    QFile::remove(path(name));
}

QCoro::Task<> SessionRecovery::privateWrite(QString name, Json map)
{
    const QString file = path(name);
    if (StateFile::exists(file) && (StateFile::isSymlink(file) || !QFileInfo(file).isFile()))
        throw FormatFailure(fileRefused);
    // The random suffix gives each write its own temporary name, and knowing it here allows the
    // clean-up below.
    const QString suffix = QStringLiteral(".new-") + deviceRandom(8);
    std::exception_ptr failure;
    try {
        co_await StateFile::replacePrivate(file, compactJsonBytes(map), fileRefused,
                                           QStringLiteral("Не удалось защитить сессию"), suffix);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // These files hold tokens and keys, so a failed write must not leave its temporary copy
        // behind.
        QFile::remove(file + suffix);
        std::rethrow_exception(failure);
    }
}

// Called again ahead of the later steps that change something, because a task may start while a
// request is awaited. An earlier positive answer must not be reused.
QCoro::Task<> SessionRecovery::idleCheck()
{
    const bool idle = co_await _idle();
    if (!idle)
        throw StateFailure(QStringLiteral("Сессия сохранена. Дождитесь завершения задачи"));
    const QString turn = path(QStringLiteral("node-turn.json"));
    // Without a turn journal there is no earlier task to wait for.
    if (!StateFile::exists(turn))
        co_return;
    const QString waiting = QStringLiteral("Предыдущая задача требует проверки. Вход отложен");
    // Only a readable journal whose "pending" is exactly false gets through. A damaged one, one
    // without that key and one that vanished since the check above all fall through to the failure
    // below.
    try {
        const auto bytes = StateFile::read(turn, waiting, 64 * StateFile::KiB);
        if (bytes && jsonMember(parseJsonObject(*bytes), "pending") == Json(false))
            co_return;
    } catch (const Failure &) {
    }
    throw StateFailure(waiting);
}

QCoro::Task<SessionRecovery::Broker> SessionRecovery::brokerStatus()
{
    Json request = Json::object();
    request["op"] = "status";
    const Json status = co_await _broker(request);
    if (jsonMember(status, "session_protocol") != Json(1) || !jsonIsString(status, "device") || !jsonIsString(status, "device_key"))
        throw StateFailure(QStringLiteral("Служба безопасности требует обновления. Ключ и прежняя привязка сохранены"));
    // The networks are handed on as they came; doAdopt() tests that they are an array before it
    // searches them.
    co_return Broker{jsonString(status, "device"), jsonString(status, "device_key"), jsonMember(status, "networks")};
}

QCoro::Task<bool> SessionRecovery::canResume(Json login)
{
    const QString wanted = hashOf(jsonString(login, "token"));
    const QString names[] = {journalName(), completionName()};
    for (const QString &name : names) {
        const std::optional<Json> record = readPrivate(name);
        if (!record)
            continue;
        // The journal holds the whole login while the completion record keeps only a hash of its
        // token, so both are brought to the hash for comparison.
        const QString recorded = jsonMember(*record, "login").is_object() ? hashOf(jsonString((*record)["login"], "token"))
                                                                       : jsonString(*record, "login_token_hash");
        if (recorded == wanted)
            co_return true;
    }
    co_return false;
}

QCoro::Task<Json> SessionRecovery::adopt(QUrl base, Json login, RelayCall call)
{
    // The flag is tested and set without a suspension in between, so a second call that arrives
    // while the first one waits is turned away.
    if (_running)
        throw StateFailure(QStringLiteral("Восстановление сессии уже выполняется"));
    _running = true;
    RunningMark mark{&_running};
    // Awaiting here, and not handing the task out, keeps the mark alive until doAdopt() has
    // finished.
    co_return co_await doAdopt(base, login, call);
}

QCoro::Task<Json> SessionRecovery::doAdopt(QUrl base, Json login, RelayCall call)
{
    co_await idleCheck();
    const Broker broker = co_await brokerStatus();
    const QString network = jsonString(login, "network_id");
    // The login must belong to a network the broker already knows. Otherwise the sign-in of
    // another account would be tied to this installation's key.
    const bool listed = broker.networks.is_array()
        && std::find(broker.networks.begin(), broker.networks.end(), Json(toStd(network))) != broker.networks.end();
    if (!acceptedBase(base) || !jsonIsString(login, "network_id") || !listed || !jsonMember(login, "device").is_object()
        || !jsonIsString(login, "token"))
        throw FormatFailure(otherAccount);
    const QString baseText = base.toString();
    // Looked at before the journal, because a run that stopped between its last two steps leaves
    // both files. The completion record is written only after the acknowledgement call has
    // returned, so nothing is left to send.
    const std::optional<Json> completed = co_await fromCompletion(baseText, broker, network, login, call);
    if (completed)
        co_return *completed;
    const std::optional<Json> journal = readPrivate(journalName());
    if (!journal)
        co_return co_await fresh(baseText, broker, network, login, call);
    // A journal for another server, device, network or key is neither continued nor overwritten.
    // The failure leaves it on disk.
    if (jsonString(*journal, "base") != baseText || jsonString(*journal, "target") != broker.device
        || jsonString(*journal, "network") != network || jsonString(*journal, "public_key") != broker.key)
        throw StateFailure(QStringLiteral("Предыдущий вход требует проверки в прежнем профиле"));
    // From here on the login stored in the journal is used, not the one passed in.
    co_return co_await proceed(*journal, call);
}

QCoro::Task<std::optional<Json>> SessionRecovery::fromCompletion(QString base, Broker broker, QString network,
                                                                 Json login, RelayCall call)
{
    const std::optional<Json> record = readPrivate(completionName());
    // A record made for another login, device, server or network is no error; the caller simply
    // takes the normal path.
    if (!record || jsonString(*record, "login_token_hash") != hashOf(jsonString(login, "token"))
        || jsonString(*record, "target") != broker.device || jsonString(*record, "base") != base
        || jsonString(*record, "network") != network)
        co_return std::nullopt;
    const std::optional<Json> pointer = readPrivate(pointerName());
    // Here the record fits the login, so the pointer must hold the very token whose hash was
    // recorded. A difference means the saved session changed afterwards, which is a failure and
    // not a reason to start anew.
    if (!pointer || jsonString(*pointer, "base") != base || jsonString(*pointer, "device_id") != broker.device
        || hashOf(jsonString(*pointer, "token")) != jsonString(*record, "restored_token_hash"))
        throw StateFailure(QStringLiteral("Сохранённый результат входа изменился"));
    const QString token = jsonString(*pointer, "token");
    // The saved token is tried on the server, since the files cannot show whether the installation
    // is still bound.
    const Json current = co_await call(QStringLiteral("/api/auth/installations/current"), std::nullopt, token);
    if (jsonString(current, "device_id") != broker.device || jsonString(current, "public_key") != broker.key
        || jsonString(current, "network_id") != network || jsonMember(current, "bound") != Json(true))
        throw StateFailure(QStringLiteral("Сохранённая установка больше не подтверждена"));
    // Rebuilds a session like the one restore() returns. Its token is the restored one from the
    // pointer, not the token of the login passed in.
    Json session = Json::object();
    session["token"] = toStd(token);
    Json device = Json::object();
    device["id"] = toStd(broker.device);
    device["trusted"] = true;
    session["device"] = device;
    session["username"] = jsonMember(*pointer, "username");
    session["network_id"] = toStd(network);
    session["identity_restored"] = true;
    session["authority_changed"] = false;
    std::optional<Json> answered = session;
    co_return answered;
}

QCoro::Task<Json> SessionRecovery::fresh(QString base, Broker broker, QString network, Json login, RelayCall call)
{
    const Json loginDevice = jsonMember(login["device"], "id");
    if (!loginDevice.is_string())
        throw FormatFailure(QStringLiteral("Некорректный ответ входа"));
    const QString deviceId = fromStd(loginDevice.get<std::string>());
    // When the login already carries the broker's device, the key is either bound, and the login
    // is returned unchanged with no journal, or it still has to be bound. A login under another
    // device id skips this block and leads to a restore.
    if (deviceId == broker.device) {
        if (jsonMember(login["device"], "trusted") != Json(true))
            throw StateFailure(QStringLiteral("Установка не подтверждена владельцем"));
        const Json current = co_await call(QStringLiteral("/api/auth/installations/current"), std::nullopt,
                                           jsonString(login, "token"));
        const bool bound = jsonMember(current, "bound") == Json(true);
        // The public key is compared only for a bound installation. An unbound one goes on to be
        // bound to the broker's key.
        if (jsonString(current, "device_id") != broker.device || jsonString(current, "network_id") != network
            || (bound && jsonString(current, "public_key") != broker.key))
            throw StateFailure(QStringLiteral("Ключ установки не совпадает. Требуется проверка владельцем"));
        if (bound)
            co_return login;
    }
    // The key that will open the restored session. The challenge sends only its hash; the restore
    // request later sends the key itself.
    const QByteArray key = crypto::secureRandom(32);
    Json journal = Json::object();
    journal["base"] = toStd(base);
    journal["network"] = toStd(network);
    journal["target"] = toStd(broker.device);
    journal["public_key"] = toStd(broker.key);
    journal["login"] = login;
    journal["login_device"] = toStd(deviceId);
    // Drawn once and journaled, so a resumed run refers to the same request on the server.
    journal["request_id"] = toStd(QStringLiteral("session-") + deviceRandom(24));
    journal["result_key"] = toStd(QString::fromLatin1(crypto::base64UrlEncode(key)));
    journal["key_hash"] = toStd(resourceHash(key));
    // The same device id on both sides means "bind", a different one "restore".
    journal["purpose"] = deviceId == broker.device ? "bind" : "restore";
    journal["phase"] = "challenge";
    // Saved before the challenge is requested, so a run that stops there asks again with the same
    // request id and result key.
    co_await privateWrite(journalName(), journal);
    co_return co_await proceed(journal, call);
}

QCoro::Task<Json> SessionRecovery::proceed(Json journal, RelayCall call)
{
    co_await idleCheck();
    const QString purpose = jsonString(journal, "purpose");
    // An unknown purpose is refused before anything is sent, because the branch below would treat
    // whatever is not "bind" as a restore.
    if (purpose != QLatin1String("bind") && purpose != QLatin1String("restore"))
        throw StateFailure(QStringLiteral("Журнал входа требует проверки"));
    // Later phases already hold the proof and its hash, so a resumed run asks for no second
    // signature.
    if (jsonString(journal, "phase") == QLatin1String("challenge"))
        journal = co_await challenge(journal, call);
    if (purpose == QLatin1String("bind"))
        co_return co_await bind(journal, call);
    co_return co_await restore(journal, call);
}

QCoro::Task<Json> SessionRecovery::challenge(Json journal, RelayCall call)
{
    Json body = Json::object();
    body["request_id"] = journal["request_id"];
    body["device_id"] = journal["target"];
    body["purpose"] = journal["purpose"];
    body["result_key_hash"] = journal["key_hash"];
    if (jsonString(journal, "purpose") == QLatin1String("bind"))
        body["public_key"] = journal["public_key"];
    const Json reply = co_await call(QStringLiteral("/api/auth/installations/challenge"), body,
                                     jsonString(journal["login"], "token"));
    const Json context = jsonMember(reply, "context");
    // Each value is held against the journal before the broker is asked to sign, so the device key
    // signs only for the request, device, network, server and purpose that this run chose.
    const bool same = jsonMember(reply, "public_key") == journal["public_key"] && context.is_object()
        && jsonMember(context, "request_id") == journal["request_id"] && jsonMember(context, "device") == journal["target"]
        && jsonMember(context, "login_device") == journal["login_device"]
        && jsonMember(context, "network") == journal["network"] && jsonMember(context, "audience") == journal["base"]
        && jsonMember(context, "kind") == Json("session") && jsonMember(context, "purpose") == journal["purpose"]
        && jsonMember(context, "result_key_hash") == journal["key_hash"];
    if (!same)
        throw FormatFailure(QStringLiteral("Сервер вернул другой запрос. Подпись не выдана"));
    Json request = Json::object();
    request["op"] = "session.proof";
    request["session"] = context;
    const Json signedReply = co_await _broker(request);
    const Json proof = jsonMember(signedReply, "proof");
    if (jsonMember(signedReply, "allowed") != Json(true) || jsonMember(signedReply, "public_key") != journal["public_key"]
        || !proof.is_object())
        throw StateFailure(QStringLiteral("Не удалось подтвердить ключ установки"));
    const QByteArray bodyBytes = QByteArray::fromBase64(jsonString(proof, "body").toLatin1());
    Json signedBody;
    // A body that does not parse leaves signedBody null, and the object test below rejects it.
    try {
        signedBody = parseJsonObject(bodyBytes);
    } catch (const Failure &) {
    }
    // Equal sizes together with a match for every context key rule out extra members: a body with
    // one member more than the context fails although all shared values agree.
    bool matches = signedBody.is_object() && signedBody.size() == context.size();
    for (auto it = context.begin(); matches && it != context.end(); ++it)
        matches = signedBody.contains(it.key()) && signedBody[it.key()] == it.value();
    if (!matches)
        throw FormatFailure(QStringLiteral("Подписан другой контекст"));
    journal["proof"] = proof;
    // The hash covers the body, a dot and the signature: for "ab" and "cd" it is the hash of
    // "ab.cd". restore() compares it with the server's reply.
    journal["request_hash"] = toStd(hashOf(jsonString(proof, "body") + QLatin1Char('.') + jsonString(proof, "signature")));
    journal["phase"] = "prepared";
    // The proof and the phase "prepared" are stored together, so that phase always comes with a
    // proof ready to send.
    co_await privateWrite(journalName(), journal);
    co_return journal;
}

QCoro::Task<> SessionRecovery::checkCurrent(Json journal, QString token, RelayCall call, QString message)
{
    const Json current = co_await call(QStringLiteral("/api/auth/installations/current"), std::nullopt, token);
    if (jsonMember(current, "bound") != Json(true) || jsonMember(current, "public_key") != journal["public_key"]
        || jsonMember(current, "device_id") != journal["target"] || jsonMember(current, "network_id") != journal["network"])
        throw StateFailure(message);
}

QCoro::Task<Json> SessionRecovery::bind(Json journal, RelayCall call)
{
    const QString token = jsonString(journal["login"], "token");
    if (jsonString(journal, "phase") == QLatin1String("sent")) {
        // A bind whose answer was lost is never sent again; only its effect is checked.
        co_await checkCurrent(journal, token,
                              call, QStringLiteral("Привязка ключа не подтверждена. Журнал сохранён для проверки"));
    } else {
        co_await idleCheck();
        // If the phase were written after the request, a stop in between would leave "prepared" on
        // disk and the next run would send the bind a second time.
        journal["phase"] = "sent";
        co_await privateWrite(journalName(), journal);
        Json body = Json::object();
        body["request_id"] = journal["request_id"];
        body["proof"] = journal["proof"];
        co_await call(QStringLiteral("/api/auth/installations/bind"), body, token);
        // The reply to the bind is not examined. This separate query decides whether the server
        // now holds the broker's key for the device.
        co_await checkCurrent(journal, token, call, QStringLiteral("Не подтверждён ключ установки"));
    }
    // Reached only once the key is confirmed. A failure above keeps the journal, and the next run
    // then checks the outcome.
    remove(journalName());
    co_return journal["login"];
}

QCoro::Task<Json> SessionRecovery::restore(Json journal, RelayCall call)
{
    const QString loginToken = jsonString(journal["login"], "token");
    // A stored "restored" object means that an earlier run already opened the session and saved
    // it.
    const bool hasRestored = jsonMember(journal, "restored").is_object();
    Json reply;
    if (jsonString(journal, "phase") == QLatin1String("prepared")) {
        co_await idleCheck();
        journal["phase"] = "sent";
        // As with the bind, "sent" is on disk before the request leaves, so a resumed run takes
        // the other branch and asks for the result.
        co_await privateWrite(journalName(), journal);
        Json body = Json::object();
        body["request_id"] = journal["request_id"];
        body["proof"] = journal["proof"];
        body["result_key"] = journal["result_key"];
        reply = co_await call(QStringLiteral("/api/auth/installations/restore"), body, loginToken);
    } else {
        // Once the restored session is saved, its own token asks; until then the login's token
        // does. In the first case the reply's contents are not used, but the call must still
        // succeed.
        const QString token = hasRestored ? jsonString(journal["restored"], "token") : loginToken;
        reply = co_await call(QStringLiteral("/api/auth/installations/result"), resultQuery(journal), token);
    }
    Json result;
    if (hasRestored) {
        result = journal["restored"];
    } else {
        // The answer must name this device, this proof and this key before its encrypted part is
        // opened.
        if (jsonMember(reply, "target") != journal["target"] || jsonMember(reply, "request_hash") != journal["request_hash"]
            || jsonMember(reply, "key_hash") != journal["key_hash"] || !jsonIsString(reply, "encrypted_result"))
            throw FormatFailure(QStringLiteral("Результат восстановления требует проверки"));
        // For login device "d", request "r" and request hash "h" this is the hash of "d|r"
        // followed by "|h". It goes into the decryption beside the key, so it must be built in
        // exactly this order.
        const QString associated = hashOf(jsonString(journal, "login_device") + QLatin1Char('|') + jsonString(journal, "request_id"))
            + QLatin1Char('|') + jsonString(journal, "request_hash");
        result = decryptIdentityResult(jsonString(reply, "encrypted_result"), jsonString(journal, "result_key"), associated);
    }
    const Json device = jsonMember(result, "device");
    // Applies to a session taken from the journal as well as to a newly opened one. The flags must
    // be real booleans, so a missing authority_changed does not pass for false, and a token of 19
    // characters is refused while one of 20 passes.
    const bool restored = jsonMember(result, "identity_restored") == Json(true)
        && jsonMember(result, "authority_changed") == Json(false) && jsonMember(device, "id") == journal["target"]
        && jsonMember(device, "trusted") == Json(true) && jsonMember(result, "network_id") == journal["network"]
        && jsonIsString(result, "token") && jsonString(result, "token").size() >= 20;
    if (!restored)
        throw StateFailure(QStringLiteral("Прежняя установка не восстановлена"));
    // The requests above took time, so the idle state is checked afresh before the stored session
    // is replaced.
    co_await idleCheck();
    Json pointer = Json::object();
    pointer["base"] = journal["base"];
    pointer["token"] = result["token"];
    pointer["device_id"] = journal["target"];
    pointer["username"] = jsonMember(result, "username");
    // The pointer goes first, then the journal. If the run stops between the two, the journal
    // still says "sent" and the next run asks for the result again and rewrites the pointer.
    co_await privateWrite(pointerName(), pointer);
    journal["restored"] = result;
    journal["phase"] = "adopted";
    co_await privateWrite(journalName(), journal);
    // The new session is on disk by now, so a failed acknowledgement loses nothing: the next run
    // finds "restored" in the journal and comes back to this call without decrypting again.
    co_await call(QStringLiteral("/api/auth/installations/ack"), resultQuery(journal), jsonString(result, "token"));
    Json completion = Json::object();
    completion["base"] = journal["base"];
    completion["network"] = journal["network"];
    completion["target"] = journal["target"];
    // Hashes are enough here. The first recognises the same login later, the second ties this
    // record to the token in the pointer.
    completion["login_token_hash"] = toStd(hashOf(loginToken));
    completion["restored_token_hash"] = toStd(hashOf(jsonString(result, "token")));
    co_await privateWrite(completionName(), completion);
    // Removed only after the completion record is written, so a stop between the two still leaves
    // canResume() a file that recognises the login.
    remove(journalName());
    co_return result;
}

} // namespace tessary
