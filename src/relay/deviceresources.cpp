// The requesting side of the device resource commands and the calls both sides share:
// peer keys, signing, the broker, the relay's binary audio path and the player.
#include "common/json.h"
#include "common/exactpattern.h"
#include "relay/deviceresources.h"

#include "common/childprocess.h"
#include "common/crypto.h"
#include "common/failurekinds.h"
#include "relay/networklink.h"
#include "relay/relayfailure.h"
#include "relay/relayhttp.h"
#include "relay/resourcejournal.h"
#include "security/canonicaljson.h"
#include "security/devicevault.h"
#include "security/linuxsecurityingress.h"
#include "security/signing.h"

#include <QCoroTimer>
#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>

namespace tessary {
namespace {

// Refusal texts shared by the methods below. `notPaired` covers a console whose grant record is
// missing or whose signature fails, `grantExpired` a signed grant that does not fit now, and
// `refused` is a prefix that the peer's own code follows.
const QString notPaired = QStringLiteral("Подключите устройство по его защищённому коду");
const QString grantExpired = QStringLiteral("Привязка устройства истекла");
const QString refused = QStringLiteral("Устройство отказало: ");
// States that end the polling in `await`. Any other state, such as the executor's "accepted",
// keeps it waiting.
const QStringList finalStates = {QStringLiteral("completed"), QStringLiteral("failed"), QStringLiteral("unknown"),
                                 QStringLiteral("interrupted")};


qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

// Ids that reach a relay path are the plain id forms only.
QString pathId(const QString &id)
{
    // With "/", "?", "." and "%" excluded, an id stays one path segment: "dev_1" passes, while
    // "a/b", an empty id or one of 129 characters is refused.
    static const QRegularExpression pattern = exactPattern(QStringLiteral("[A-Za-z0-9_-]{1,128}"));
    if (!pattern.match(id).hasMatch())
        throw FormatFailure(QStringLiteral("Некорректный идентификатор устройства"));
    return id;
}

// Leaves `value` untouched when the member is not an integer, so callers must check the return
// value before they use it.
bool integerMember(const Json &map, const char *key, qint64 &value)
{
    const Json found = jsonMember(map, key);
    if (!found.is_number_integer())
        return false;
    value = found.get<qint64>();
    return true;
}

} // namespace

DeviceResources::DeviceResources(NetworkLink *link, QObject *parent)
    : QObject(parent)
    , _link(link)
{
}

// The link is held by a QPointer and can vanish while a coroutine is suspended. Methods therefore
// ask here again after a `co_await` instead of keeping an old pointer, and get a Failure rather
// than a null.
NetworkLink *DeviceResources::requireLink() const
{
    if (!_link)
        throw Failure(QStringLiteral("Связь закрыта"));
    return _link;
}

QString DeviceResources::networkId() const
{
    return requireLink()->networkId();
}

QString DeviceResources::deviceId() const
{
    return requireLink()->deviceId();
}

// Chooses who holds the keys: the security broker on a host, this device's own vault on a
// control-only link. A vanished link also gives false, and the vault branch then fails in
// `requireLink`.
bool DeviceResources::brokered() const
{
    return _link && !_link->controlOnly();
}

// The store is scoped to "network/device", so the same profile on another network or under another
// device id does not share its grants.
LocalResourceStore DeviceResources::local() const
{
    NetworkLink *link = requireLink();
    return LocalResourceStore(link->profileDirectory(), link->networkId() + QLatin1Char('/') + link->deviceId());
}

// Requester and executor each compute this hash, and `verified` compares the two. `security` goes
// in as the exact text that was sent, not as a parsed object: serialising the envelope anew with
// other spacing or key order would give a different hash and the result would be rejected.
QString DeviceResources::requestHash(const Json &intent, const QString &security)
{
    Json pair = Json::object();
    pair["intent"] = intent;
    pair["security"] = toStd(security);
    return resourceHash(QByteArray::fromStdString(goJson(pair)));
}

bool DeviceResources::isIntentId(const QString &id)
{
    static const QRegularExpression pattern = exactPattern(QStringLiteral("resource-[A-Za-z0-9_-]{24}"));
    return pattern.match(id).hasMatch();
}

// `admit` applies this list to the action in the intent the broker opened, so a new action must be
// added here as well as in `effect`.
bool DeviceResources::isAction(const QString &action)
{
    return action == QLatin1String("file.resources") || action == QLatin1String("file.list")
        || action == QLatin1String("voice.play");
}

// Anything but a literal true in "allowed" is a refusal, a missing member included. The wording
// and the FormatFailure type matter to the executor: `admit` catches that type, and
// `isRepeatRefusal` compares the whole text, for example the prefix followed by
// "desktop_replayed". Changing the prefix here alone would stop repeated commands from being
// answered out of the journal.
QCoro::Task<Json> DeviceResources::broker(Json request)
{
    LinuxSecurityIngress ingress(LinuxSecurityIngress::directoryFor(requireLink()->profileDirectory()));
    const Json answer = co_await ingress.sessionCall(request);
    if (jsonMember(answer, "allowed") != Json(true)) {
        const Json code = jsonMember(answer, "code");
        throw FormatFailure(QStringLiteral("Защищённая привязка: ")
                            + (code.is_string() ? fromStd(code.get<std::string>()) : fromStd(compactJson(code))));
    }
    co_return answer;
}

// Gives the key that the peer's results must be signed with. On a host the broker vouches for it;
// on a console it comes from the stored pairing record, and only after the grant's signature,
// parties and validity period have been checked.
QCoro::Task<QString> DeviceResources::peerKey(QString peer)
{
    NetworkLink *link = requireLink();
    const QString network = link->networkId();
    if (brokered()) {
        Json request = Json::object();
        request["op"] = "peer.public";
        request["network"] = toStd(network);
        request["peer"] = toStd(peer);
        const Json answer = co_await broker(request);
        const Json key = jsonMember(answer, "public_key");
        if (!key.is_string())
            throw FormatFailure(QStringLiteral("Защищённая привязка: peer_key_not_locally_proven"));
        co_return fromStd(key.get<std::string>());
    }
    const QString self = link->deviceId();
    DeviceVault vault(link->profileDirectory(), link->base().toString(), false);
    const Json state = co_await vault.state();
    // Grants are filed under "network|peer", so a pairing made on one network is not found on
    // another.
    const Json record = jsonMember(jsonMember(state, "peer_grants"), toStd(network + QLatin1Char('|') + peer).c_str());
    const Json grant = jsonMember(record, "grant");
    const Json ownerKey = jsonMember(record, "owner_key");
    // The owner's signature is checked before any field of the grant's body is read below.
    if (!record.is_object() || !ownerKey.is_string() || !DeviceVault::verifyNow(grant, fromStd(ownerKey.get<std::string>())))
        throw FormatFailure(notPaired);
    const std::optional<Json> body = signing::objectBody(grant);
    const QString publicKey = co_await vault.publicKey();
    const qint64 now = nowSeconds();
    qint64 expires = 0;
    qint64 notBefore = 0;
    // The grant must name this device, this network and this peer, and must carry this device's
    // present public key, so a grant issued for an earlier key no longer counts. Both time bounds
    // are inclusive: with "expires" 1000 it still holds at second 1000 and fails at 1001. A
    // missing or non-integer time fails too.
    const bool current = body && jsonMember(*body, "subject") == Json(toStd(self))
        && jsonMember(*body, "network") == Json(toStd(network)) && jsonMember(*body, "target") == Json(toStd(peer))
        && integerMember(*body, "expires", expires) && expires >= now && integerMember(*body, "not_before", notBefore)
        && notBefore <= now && jsonMember(*body, "subject_key") == Json(toStd(publicKey));
    const Json deviceKey = jsonMember(record, "device_key");
    if (!current || !deviceKey.is_string())
        throw FormatFailure(grantExpired);
    co_return fromStd(deviceKey.get<std::string>());
}

QCoro::Task<Json> DeviceResources::sign(Json intent)
{
    if (brokered()) {
        Json request = Json::object();
        request["op"] = "desktop.prepare";
        request["desktop"] = intent;
        const Json answer = co_await broker(request);
        co_return jsonMember(answer, "signed");
    }
    // Called for its checks alone: it throws when there is no current grant for the target, so the
    // console signs nothing for an unpaired device. The key itself is not needed here.
    co_await peerKey(jsonString(intent, "target"));
    NetworkLink *link = requireLink();
    DeviceVault vault(link->profileDirectory(), link->base().toString(), false);
    co_return co_await vault.sign(intent);
}

// Sends bytes when `bytes` is given and fetches them otherwise. Network trouble and bad statuses
// come out as one fixed sentence, which the executor's `isPeerCode` lets through to the requester.
QCoro::Task<QByteArray> DeviceResources::binary(QByteArray method, QString path, std::optional<QByteArray> bytes)
{
    NetworkLink *link = requireLink();
    // The leading "/" is dropped so that the path resolves below the base address. With the base
    // path "/relay/", "/api/x" becomes "/relay/api/x"; kept, the slash would replace the whole
    // path.
    const QUrl url = link->base().resolved(QUrl(path.startsWith(QLatin1Char('/')) ? path.mid(1) : path));
    const QString host = url.host();
    // This stands before the request is built because the request carries the link's token, which
    // must not travel unencrypted beyond this computer.
    if (url.scheme() != QLatin1String("https") && host != QLatin1String("127.0.0.1") && host != QLatin1String("localhost"))
        throw FormatFailure(QStringLiteral("HTTPS required"));
    QNetworkRequest request = RelayHttp::request(url, link->token());
    RelayLimits limits;
    limits.connect = Millis(10000);
    limits.send = Millis(15000);
    limits.answer = Millis(15000);
    limits.body = Millis(15000);
    limits.bodyIsPause = true;
    const QString unavailable = QStringLiteral("Запись недоступна");
    HttpAnswer answer;
    try {
        answer = co_await exchangeBinary(request, method, bytes, limits);
    } catch (const FormatFailure &) {
        // Keeps specific codes such as "voice_size_denied" from being flattened into the general
        // sentence below.
        throw;
    } catch (...) {
        // Not reached in time, or no answer at all: the same refusal as a bad status.
        throw FormatFailure(unavailable);
    }
    // An upload's status is judged only here; `exchangeBinary` checks the status itself just for
    // downloads.
    if (answer.status < 200 || answer.status > 299)
        throw FormatFailure(unavailable);
    co_return answer.body;
}

QCoro::Task<HttpAnswer> DeviceResources::exchangeBinary(QNetworkRequest request, QByteArray method,
                                                        std::optional<QByteArray> bytes, RelayLimits limits)
{
    const QString unavailable = QStringLiteral("Запись недоступна");
    HttpAnswer answer;
    if (bytes) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("audio/wav"));
        request.setHeader(QNetworkRequest::ContentLengthHeader, bytes->size());
        const QByteArray body = *bytes;
        answer = co_await RelayHttp::exchange(request, method, body, limits);
    } else {
        QByteArray received;
        // `received` lives in this coroutine's frame, so the pointer stays valid while the stream
        // is awaited.
        QByteArray *sink = &received;
        RelayHttp::Streaming streaming;
        streaming.head = [unavailable](int status, qint64) {
            if (status < 200 || status > 299)
                throw FormatFailure(unavailable);
        };
        // Refused the moment it grows past the largest voice message, whatever was announced.
        streaming.sink = [sink](const QByteArray &chunk) {
            // Tested before appending, so the buffer never exceeds the limit: with 1920000 bytes
            // held, a chunk of 44 is taken and one of 45 is refused.
            if (sink->size() + chunk.size() > 1920044)
                throw FormatFailure(QStringLiteral("voice_size_denied"));
            sink->append(chunk);
        };
        answer = co_await RelayHttp::stream(request, method, limits, streaming);
        answer.body = received;
    }
    co_return answer;
}

QCoro::Task<> DeviceResources::play(QString file)
{
    QString player;
    // The first player that exists is used. If it then fails, the next one is not tried, since
    // part of the message may already have been heard.
    for (const QString &candidate : _players) {
        if (QFileInfo(candidate).isFile()) {
            player = candidate;
            break;
        }
    }
    if (player.isEmpty())
        throw FormatFailure(QStringLiteral("audio_playback_failed"));
    QStringList arguments;
    arguments << file;
    const ProcessResult result = co_await ChildProcess::run(player, arguments, int(_timing.playLimit.count()));
    // Checked first, so a player that overran its limit is not reported as
    // "audio_playback_failed". The executor's `codeOf` does not pass this sentence on; the
    // requester gets "native_resource_failed" with the state "unknown".
    if (result.timedOut)
        throw Failure(QStringLiteral("Воспроизведение не уложилось в отведённое время"));
    if (!result.started || result.crashed || result.exitCode != 0)
        throw FormatFailure(QStringLiteral("audio_playback_failed"));
}

QCoro::Task<Json> DeviceResources::capabilities(QString target)
{
    const QString path = QStringLiteral("/api/resource-capabilities/") + pathId(target);
    co_return co_await requireLink()->call(path);
}

// Runs one command from end to end: check the peer, sign, journal, post, poll, verify, journal the
// outcome. The order matters, because whatever can be refused beforehand is refused before the
// journal entry and the post.
QCoro::Task<Json> DeviceResources::request(QString target, QString action, Json arguments)
{
    QPointer<DeviceResources> self(this);
    // This computer's own folders are read directly, with no signature, journal or relay. A
    // "voice.play" aimed at this device still takes the full route.
    if (target == deviceId() && action.startsWith(QLatin1String("file.")))
        co_return local().browse(action, arguments);
    const Json capability = co_await capabilities(target);
    if (jsonMember(capability, "online") != Json(true))
        throw FormatFailure(QStringLiteral("Устройство не в сети"));
    if (jsonMember(capability, "protocol") != Json(1))
        throw FormatFailure(QStringLiteral("Обновите принимающее устройство для папок и голоса"));
    // Fetched before anything is sent, so the result is later checked against the key known at the
    // time of the request.
    const QString key = co_await peerKey(target);

    const qint64 now = nowSeconds();
    // `admit` accepts only ids that match `isIntentId`, with 24 characters after the prefix; 18
    // bytes make exactly that in base64url (18 × 8 / 6).
    const QString id = QStringLiteral("resource-") + deviceRandom(18);
    Json intent = Json::object();
    intent["version"] = 1;
    intent["kind"] = "desktop-command";
    intent["network"] = toStd(networkId());
    intent["sender"] = toStd(deviceId());
    intent["target"] = toStd(target);
    intent["id"] = toStd(id);
    intent["action"] = toStd(action);
    // The arguments travel as text inside the intent. Null becomes {} because the executor's
    // `parsedObject` accepts nothing but an object.
    intent["value"] = goJson(arguments.is_null() ? Json::object() : arguments);
    // At second 1000 the intent is issued as 998 and expires at 1040, so it is already valid on a
    // peer whose clock runs up to two seconds behind.
    intent["issued"] = now - 2;
    intent["expires"] = now + 40;
    const Json envelope = co_await sign(intent);
    // The packet carries the very text that was signed, taken back out of the envelope, because
    // the executor compares it with what the broker opens.
    const std::optional<std::string> signedText = signing::base64Decode(jsonString(envelope, "body").toStdString());
    if (!self || !signedText)
        throw FormatFailure(QStringLiteral("Подпись не подготовлена"));
    // Serialised once and used both in the packet and in `requestHash`; the two must be the same
    // text.
    const QString security = fromStd(compactJson(envelope));

    Json packet = Json::object();
    packet["command_id"] = toStd(id);
    packet["host_id"] = toStd(target);
    packet["intent"] = *signedText;
    packet["security"] = toStd(security);
    const QString journal = ResourceJournal::folder(local().root(), QStringLiteral("outbox")) + QLatin1Char('/') + id
        + QStringLiteral(".json");
    Json record = Json::object();
    record["phase"] = "attempted";
    record["packet"] = packet;
    record["key"] = toStd(key);
    // Written before the post, so a crash or a lost answer still leaves a trace of the attempt. If
    // this write throws, nothing is sent.
    ResourceJournal::write(journal, record);

    Json posted;
    try {
        const QString path = QStringLiteral("/api/resource-actions");
        posted = co_await requireLink()->call(path, packet);
    } catch (...) {
        // After any failure here the command may or may not have reached the relay, so it is not
        // posted again; the journal stays at "attempted".
        throw FormatFailure(QStringLiteral("Доставка не подтверждена. Запрос сохранён; повторного исполнения нет."));
    }
    record["job"] = jsonMember(posted, "id");
    ResourceJournal::write(journal, record);
    const Json detail = co_await await(id, journal, record);
    const Json body = co_await verified(detail, intent, requestHash(intent, security), key);
    // `await` got its own copy of the record and wrote the final phase only to the file. Reading
    // it back keeps that phase from being overwritten with "attempted".
    record = ResourceJournal::read(journal).value_or(record);
    // Stored before the state is tested, so a signed refusal is kept in the journal too.
    record["result"] = body;
    ResourceJournal::write(journal, record);
    if (jsonMember(body, "state") != Json("completed"))
        throw FormatFailure(refused + jsonString(body, "error"));
    co_return jsonMember(body, "result");
}

// Polls the relay until the executor reported a final state or the time is up; gives the
// parsed detail of that state.
QCoro::Task<Json> DeviceResources::await(QString intentId, QString journal, Json record)
{
    QPointer<DeviceResources> self(this);
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + _timing.pollLimit.count();
    const QString path = QStringLiteral("/api/resource-actions/") + intentId;
    Json answer;
    for (;;) {
        answer = co_await requireLink()->call(path);
        const Json state = jsonMember(answer, "state");
        if (state.is_string() && finalStates.contains(fromStd(state.get<std::string>())))
            break;
        // Gives up when the next pause would end past the deadline. With the default 85000 ms
        // limit and 700 ms pause, a check at 84300 ms still waits once more, while one at 84400 ms
        // stops. The first poll is immediate, and an exception from a poll ends the request at
        // once.
        if (QDateTime::currentMSecsSinceEpoch() + _timing.pollInterval.count() > deadline)
            throw FormatFailure(QStringLiteral("Ответ пока не получен. Запрос сохранён, автоматического повтора нет."));
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(_timing.pollInterval);
        co_await timer;
        // The object may have been destroyed during the pause; this must come before the loop
        // touches its members again.
        if (!self)
            throw Failure(QStringLiteral("Связь закрыта"));
    }
    record["phase"] = jsonMember(answer, "state");
    ResourceJournal::write(journal, record);
    if (jsonMember(answer, "state") == Json("unknown"))
        throw FormatFailure(QStringLiteral("Результат неизвестен. Автоматического повтора нет."));
    const Json detailText = jsonMember(answer, "detail");
    const QString detail = detailText.is_string() ? fromStd(detailText.get<std::string>()) : QString();
    Json parsed = tryParseJson(detail.toUtf8());
    // The executor sends a bare code such as "resource_context_denied" when it fails before a
    // result is signed. That is not a JSON object, so it is shown as the refusal's text.
    if (!parsed.is_object())
        throw FormatFailure(refused + detail);
    co_return parsed;
}

// Ties the answer to the one request that was sent. The roles are swapped: for a command from A to
// B, the result must name B as sender and A as target. The id and the request hash then exclude a
// validly signed result of another command.
QCoro::Task<Json> DeviceResources::verified(Json detail, Json intent, QString hash, QString key)
{
    const Json signedResult = jsonMember(detail, "signed_resource_result");
    if (!DeviceVault::verifyNow(signedResult, key))
        throw FormatFailure(QStringLiteral("Подпись результата не подтверждена"));
    const std::optional<Json> body = signing::objectBody(signedResult);
    const bool ours = body && jsonMember(*body, "kind") == Json("resource-result")
        && jsonMember(*body, "network") == intent["network"] && jsonMember(*body, "sender") == intent["target"]
        && jsonMember(*body, "target") == intent["sender"] && jsonMember(*body, "id") == intent["id"]
        && jsonMember(*body, "request_sha256") == Json(toStd(hash));
    if (!ours)
        throw FormatFailure(QStringLiteral("Результат другой команды"));
    co_return *body;
}

} // namespace tessary
