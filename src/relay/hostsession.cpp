/*
 * Keeps a WebSocket open from this computer to the relay, acts on the frames that arrive and sends
 * snapshots of the controller's state. A watchdog calls recoverConnection(), which runs
 * doRecover(): refresh, trust check, agent, then connectTransport() and the wait for the "ready"
 * frame. A failure goes to attemptFailed(), which either stands as a refusal or sets the time of
 * the next try. Each attempt takes a number from _generation and closeTransport() raises it, so
 * late signals and resumed coroutines of an old socket can tell that they are stale. Changes of
 * the controller are gathered by a short wait into one publish().
 */
#include "relay/hostsession.h"

#include "agent/tessarycontroller.h"
#include "common/crypto.h"
#include "common/errorline.h"
#include "common/failure.h"
#include "common/statefile.h"
#include "relay/autohostruntime.h"
#include "relay/deviceresources.h"
#include "relay/hostintake.h"
#include "relay/hostsnapshot.h"
#include "relay/networklink.h"
#include "relay/relayfailure.h"
#include "relay/relaytrust.h"
#include "relay/remotecommands.h"
#include "security/historyowner.h"

#include <QCoroTimer>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QWebSocket>
#include <QCoroSignal>
#include <array>

namespace tessary {
namespace {

const QString serverClosed = QStringLiteral("Сервер закрыл подключение");
const QString noReady = QStringLiteral("Сервер не подтвердил подключение");
const QString noSocket = QStringLiteral("Сервер не отвечает");
const QString challengeMismatch = QStringLiteral("Не совпала подпись подключения");
const QString challengeChanged = QStringLiteral("Подключение изменилось во время проверки входа");
const QString otherNetwork = QStringLiteral(
    "Этот локальный профиль принадлежит другой сети. Используйте отдельный профиль для другого аккаунта.");
const QString ownerUnreadable = QStringLiteral("Не удалось проверить владельца локальной истории");
// The last value holds for every later attempt.
constexpr std::array<int, 5> backoffSeconds = {2, 4, 8, 16, 30};

bool isLoopbackName(const QString &host)
{
    // Only these two spellings count as this computer; "::1" or another address starting with 127
    // does not.
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost");
}

} // namespace

// _link has to be set before _intake is built, because the intake's constructor asks the session
// for it. The auto-host runtime gets callbacks instead of the session; its posts are bound to a
// guarded link pointer, so a late one fails cleanly when the link is gone. The last callback joins
// relay address and device id into one string, which differs as soon as either changes.
HostSession::HostSession(NetworkLink *link, TessaryController *controller, QObject *parent)
    : QObject(parent)
    , _link(link)
    , _controller(controller)
    , _commands(new RemoteCommands(this))
    , _autoHost(new AutoHostRuntime(
          [this] { return autoHostWanted(); }, std::bind(postToRelay, QPointer<NetworkLink>(link), std::placeholders::_1, std::placeholders::_2),
          [this] { notify(); },
          [this] { return _link ? _link->base().toString() + QLatin1Char('|') + _link->deviceId() : QString(); }, this))
    , _intake(new HostIntake(this))
{
    connect(_intake, &HostIntake::changed, this, &HostSession::notify);
    _debounce.setSingleShot(true);
    // Unforced, so each tick respects the back-off time.
    connect(&_watchdog, &QTimer::timeout, this, [this] { recoverConnection(false); });
    connect(&_pingTimer, &QTimer::timeout, this, [this] {
        Json ping = Json::object();
        ping["type"] = "ping";
        send(ping);
        // Publishing with the ping gives the console a fresh snapshot even when nothing in the
        // controller changed.
        publish();
    });
    // A ping of the WebSocket protocol itself, separate from the JSON one above. It runs from the
    // moment the socket opens, while the JSON ping waits for "ready".
    connect(&_protocolPing, &QTimer::timeout, this, [this] {
        if (_socket)
            _socket->ping();
    });
    connect(&_debounce, &QTimer::timeout, this, &HostSession::debounced);
    connect(&_historyTimer, &QTimer::timeout, this, [this] {
        if (_historyTick && _connected && !_disposed)
            _historyTick();
    });
    // A session without a controller can be built, but recoverConnection() and publish() then
    // return early.
    if (controller)
        connect(controller, &TessaryController::changed, this, &HostSession::changed);
}

HostSession::~HostSession()
{
    _disposed = true;
    if (_socket) {
        // The signals are cut first, because abort() can emit "disconnected" and would call loss()
        // on an object that is being destroyed.
        _socket->disconnect(this);
        _socket->abort();
    }
}

void HostSession::setProofSigner(ProofSigner signer, PublicKey publicKey)
{
    _proofSigner = std::move(signer);
    _publicKey = std::move(publicKey);
}

qint64 HostSession::now() const
{
    // A clock set from outside governs the silence check and the back-off. The time limits in
    // connectTransport() and waitReady() read the system clock directly.
    return _clock ? _clock() : QDateTime::currentMSecsSinceEpoch();
}

QString HostSession::readyStatus()
{
    return QStringLiteral("Пульт подключён");
}

// "wss" beside "https"; plain "ws" only on this computer's loopback names, so the
// session token never crosses a network in the clear.
QUrl HostSession::bridgeUrl(const QUrl &base)
{
    // Resolved as a relative address, so the closing slash of the base matters: the path "/app/"
    // gives "/app/bridge", while "/app" gives "/bridge".
    QUrl url = base.resolved(QUrl(QStringLiteral("bridge")));
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) {
        url.setScheme(QStringLiteral("wss"));
        return url;
    }
    if (!isLoopbackName(url.host()))
        throw Failure(QStringLiteral("Для удалённого сервера нужен HTTPS"));
    url.setScheme(QStringLiteral("ws"));
    return url;
}

bool HostSession::autoHostWanted() const
{
    return _link && !_disposed && !_link->disposed() && _link->signedIn() && !_link->token().isEmpty()
           && _link->trusted() && !_link->signInRequired();
}

// Started by every publish, so that a remembered session is renewed in time even when
// nothing else calls the relay; a refusal is shown by the renewal itself.
QCoro::Task<> HostSession::renewOnPublish(QPointer<NetworkLink> link)
{
    try {
        co_await link->renewIfDue();
    } catch (const std::exception &failure) {
        // The link may have gone while the renewal was waiting. Only the detail line changes; the
        // connection's status is left as it is.
        if (link) {
            link->setDetail(QStringLiteral("Не удалось обновить подключение: ") + failureText(failure));
            link->notifyListeners();
        }
    }
}

QCoro::Task<Json> HostSession::postToRelay(QPointer<NetworkLink> link, QString path, Json body)
{
    if (!link)
        throw Failure(NetworkLink::closedText());
    co_return co_await link->call(path, body);
}

void HostSession::notify()
{
    // After dispose() listeners hear nothing more from this session.
    if (_disposed)
        return;
    if (_link)
        _link->notifyListeners();
    Q_EMIT stateChanged();
}

// Lifts an earlier refusal and tries at once, without waiting for the back-off. A recovery already
// under way is not doubled.
void HostSession::enable()
{
    if (_disposed)
        return;
    _enabled = true;
    _awaitingApproval = false;
    if (_link)
        _link->setSignInRequired(false);
    startWatchdog();
    recoverConnection(true);
}

QCoro::Task<> HostSession::start()
{
    // Finishes as soon as the attempt has been started; the connection itself is made later, in
    // doRecover().
    enable();
    co_return;
}

void HostSession::disable()
{
    _enabled = false;
    _watchdog.stop();
    // An attempt still under way finds its generation outdated or _enabled cleared, and gives its
    // socket up.
    closeTransport();
    if (_link)
        _link->setStatus(QStringLiteral("Пульт выключен вручную"));
    notify();
}

// Final, unlike disable(): once _disposed is set, recovering, publishing and notifying all return
// at once. A second call does nothing.
void HostSession::dispose()
{
    if (_disposed)
        return;
    _watchdog.stop();
    _debounce.stop();
    _historyTimer.stop();
    _intake->stop();
    _autoHost->dispose();
    closeTransport();
    _disposed = true;
}

QCoro::Task<> HostSession::leave(std::chrono::milliseconds limit)
{
    // Taken out first, so that the disposal does not drop it before it has said goodbye.
    QPointer<QWebSocket> socket = _socket;
    _socket = nullptr;
    dispose();
    if (!socket)
        co_return;
    // Our own goodbye must not be taken by loss() for a lost connection.
    socket->disconnect(this);
    socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    const QDeadlineTimer deadline(limit);
    // Looks every 20 milliseconds whether the closing handshake is done. The loop uses only local
    // variables, so the session may be destroyed meanwhile; its child socket then goes too, and
    // the cleared pointer ends the loop.
    while (socket && socket->state() != QAbstractSocket::UnconnectedState && !deadline.hasExpired())
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    if (socket)
        socket->deleteLater();
}

void HostSession::startWatchdog()
{
    // A running watchdog keeps its rhythm when enable() is called again.
    if (_watchdog.isActive())
        return;
    _watchdog.start(_timing.watchdog);
}

void HostSession::recoverConnection(bool force)
{
    if (_disposed || !_enabled || _recovering || !_link || !_controller)
        return;
    // Refused: nothing to do until the refusal is lifted, except for a device that only
    // waits for its owner's approval, which is looked for again with the back-off.
    if (_link->signInRequired() && !_awaitingApproval)
        return;
    // A connection can look open long after the other side has gone. Frames are the only proof of
    // life, so a silence beyond the limit closes it here, and the same call goes on to reconnect.
    if (_connected && _lastFrameAt && now() - *_lastFrameAt > _timing.silence.count()) {
        closeTransport();
        _link->setStatus(QStringLiteral("Канал не отвечает. Восстанавливаем связь…"));
    }
    if (_connected)
        return;
    // Force skips only this wait; the checks above hold for it as well.
    if (!force && _retryAt && now() < *_retryAt)
        return;
    doRecover(force);
}

QCoro::Task<> HostSession::doRecover(bool force)
{
    Q_UNUSED(force);
    QPointer<HostSession> self(this);
    // Set before the first wait, so that a watchdog tick during the recovery does not start a
    // second one.
    _recovering = true;
    // A look for the owner's approval keeps the refusal's status until it succeeds.
    if (!_awaitingApproval)
        _link->setStatus(QStringLiteral("Восстанавливаем подключение…"));
    notify();
    bool untrusted = false;
    try {
        if (_refresh) {
            // A copy is called, because the member could be replaced while the call is suspended
            // and would take the running function's captured values with it.
            Refresh refresh = _refresh;
            co_await refresh();
            if (!self || !_link)
                co_return;
        }
        if (!_link->trusted()) {
            // Marks this 403 as the session's own finding. Without the mark attemptFailed() would
            // take it for a refusal by the relay and stop looking for the approval.
            untrusted = true;
            throw RelayFailure(403, QStringLiteral("Подтвердите компьютер на доверенном устройстве"));
        }
        _awaitingApproval = false;
        _autoHost->start();
        TessaryController *controller = _controller;
        // The agent is reconnected only if it is wanted and nothing is happening with it already,
        // so a recovery does not disturb a running connection.
        if (controller->wanted && !controller->connected && !controller->connecting && !controller->busy) {
            try {
                co_await controller->connectAgent(controller->enginePath);
            } catch (...) {
                // The controller shows its own connection failures; what escaped it goes on
                // record, and the relay is reached all the same.
                ErrorLine::say(QStringLiteral("Не удалось подключить исполнителя"), std::current_exception());
            }
            if (!self || !_link)
                co_return;
        }
        co_await connectTransport();
        if (!self || !_link)
            co_return;
        // Clears the back-off, so the next loss starts again from the shortest pause.
        _retryAttempt = 0;
        _retryAt.reset();
        _link->setDetail(QString());
    } catch (...) {
        if (!self || !_link)
            co_return;
        // The guards above come first because attemptFailed() uses the link without checking it.
        attemptFailed(std::current_exception(), untrusted);
    }
    _recovering = false;
    notify();
}

// The order of the cases matters: a device waiting for approval first, then a wait that merely
// failed to reach the relay, then a refusal already on show, then a new refusal, and last an
// ordinary loss. Only the waiting cases and the ordinary loss set a time for another try.
void HostSession::attemptFailed(const std::exception_ptr &failure, bool untrusted)
{
    const QString text = failureText(failure);
    const int status = relayStatus(failure);
    const bool refused = status == 401 || status == 403;
    if (untrusted) {
        awaitApproval(text);
        return;
    }
    // Remembered before the flag is cleared, since both cases below depend on what it was.
    const bool wasAwaiting = _awaitingApproval;
    _awaitingApproval = false;
    if (wasAwaiting && !refused && _link->signInRequired() && _link->signedIn()) {
        // The look for the approval did not reach the relay: the device still waits.
        _awaitingApproval = true;
        _link->setDetail(text);
        scheduleRetry();
        return;
    }
    // Refused otherwise meanwhile (a denied remembered session has said so itself).
    if (_link->signInRequired() && !(wasAwaiting && refused)) {
        _link->setDetail(text);
        return;
    }
    if (refused) {
        // This stops the watchdog's attempts until the flag is lifted, for example by enable().
        _link->setSignInRequired(true);
        _link->setStatus(status == 401 ? QStringLiteral("Сессия истекла — войдите в сеть заново")
                                        : QStringLiteral("Доступ к сети отозван или не подтверждён"));
        _link->setDetail(text);
        return;
    }
    const int delay = scheduleRetry();
    _link->setStatus(QStringLiteral("Связь потеряна. Повтор через %1 с").arg(delay));
    _link->setDetail(text);
}

// The relay does not trust this device yet. The refusal stands as any other does, but
// nothing else would ever look again on a computer without a window (the headless node),
// so the watchdog asks the relay again with the back-off, and the host comes online as
// soon as the owner has approved it.
void HostSession::awaitApproval(const QString &text)
{
    // This flag lets recoverConnection() past its sign-in check; without it the refusal set on the
    // next line would end the retries.
    _awaitingApproval = true;
    _link->setSignInRequired(true);
    _link->setStatus(QStringLiteral("Доступ к сети отозван или не подтверждён"));
    _link->setDetail(text);
    scheduleRetry();
}

int HostSession::scheduleRetry()
{
    // Attempts 0 to 4 wait 2, 4, 8, 16 and 30. Attempt 7 is clamped to the last index and waits 30
    // again.
    const int delay = backoffSeconds[std::clamp(_retryAttempt, 0, int(backoffSeconds.size()) - 1)];
    ++_retryAttempt;
    _retryAt = now() + delay * _timing.second.count();
    return delay;
}

QCoro::Task<> HostSession::connectTransport()
{
    QPointer<HostSession> self(this);
    // Cleared for each attempt, so that a broker which does not answer this time leaves it off
    // instead of keeping the last connection's value.
    _resourceProtocol = false;
    if (_brokerStatus) {
        try {
            BrokerStatus status = _brokerStatus;
            const Json answer = co_await status();
            if (!self)
                co_return;
            _resourceProtocol = answer.is_object() && jsonMember(answer, "resource_protocol") == Json(1);
        } catch (...) {
            // A broker that fails does not stop the connection; it only goes on without the
            // resource protocol.
            if (!self)
                co_return;
        }
    }
    // Taken after the broker's answer, just before the socket is made. Until the socket is
    // connected only this coroutine knows it, so closeTransport() cannot close it, and the number
    // has to be compared once it opens.
    const qint64 attempt = ++_generation;
    const QUrl url = bridgeUrl(_link->base());
    QWebSocket *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    if (url.scheme() == QLatin1String("wss"))
        socket->setSslConfiguration(RelayTrust::configuration());
    // Qt takes messages of up to 2 GiB by default; a larger one closes the channel.
    socket->setMaxAllowedIncomingMessageSize(quint64(largestFrame));
    socket->setMaxAllowedIncomingFrameSize(quint64(largestFrame));
    socket->open(url);
    // One deadline covers the whole opening. The socket passes through several states on the way,
    // and each change wakes the loop, so the time left is worked out anew every round.
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + _timing.connect.count();
    while (socket->state() != QAbstractSocket::ConnectedState && socket->state() != QAbstractSocket::UnconnectedState) {
        const qint64 left = deadline - QDateTime::currentMSecsSinceEpoch();
        if (left <= 0)
            break;
        co_await qCoro(socket, &QWebSocket::stateChanged, Millis(left));
        if (!self)
            co_return;
    }
    if (socket->state() != QAbstractSocket::ConnectedState) {
        socket->abort();
        socket->deleteLater();
        throw Failure(noSocket);
    }
    // Switched off or overtaken while opening: the socket is dropped without an error, because
    // nothing failed.
    if (_disposed || !_enabled || _generation != attempt) {
        socket->close();
        socket->deleteLater();
        co_return;
    }
    _socket = socket;
    // The ready state is reset before the signals are connected, so that a frame of this attempt
    // cannot meet the outcome of the last one.
    _readyAttempt = attempt;
    _readySettledFlag = false;
    _readyFailure.clear();
    _protocolPing.start(_timing.ping);
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, attempt](const QString &text) { frame(attempt, text); });
    connect(socket, &QWebSocket::disconnected, this, [this, attempt, socket] { loss(attempt, socket); });
    // A broken connection may report both an error and a disconnect. The first to arrive raises
    // the generation through closeTransport(), and the second is then ignored.
    connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this, [this, attempt, socket] { loss(attempt, socket); });
    Json first = Json::object();
    const QString token = _link->token();
    // The first message on the socket carries the token; an empty one is sent as null.
    first["token"] = token.isEmpty() ? Json(nullptr) : Json(toStd(token));
    socket->sendTextMessage(QString::fromUtf8(compactJsonBytes(first)));
    co_await waitReady(attempt);
    if (!self)
        co_return;
    // The connection may have been lost again between the "ready" frame and this point; the timers
    // must not start for it.
    if (_generation != attempt || !_connected)
        co_return;
    startSessionTimers();
}

QCoro::Task<> HostSession::waitReady(qint64 attempt)
{
    QPointer<HostSession> self(this);
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + _timing.ready.count();
    // The flag is tested before waiting, so an outcome that came earlier is not missed. A signal
    // that settles nothing for this attempt only leads to another round with the time that is
    // left.
    while (!(_readyAttempt == attempt && _readySettledFlag)) {
        const qint64 left = deadline - QDateTime::currentMSecsSinceEpoch();
        if (left <= 0 || _readyAttempt != attempt)
            break;
        co_await qCoro(this, &HostSession::readySettled, Millis(left));
        if (!self)
            co_return;
    }
    QString failure;
    // Another attempt has taken over the shared ready state, so its flag and message say nothing
    // about this one.
    if (_readyAttempt != attempt)
        failure = serverClosed;
    else if (!_readySettledFlag)
        failure = noReady;
    else
        failure = _readyFailure;
    if (failure.isEmpty())
        co_return;
    // A newer generation means that this connection is closed already, and closing again could hit
    // its successor.
    if (_generation == attempt)
        closeTransport();
    throw Failure(failure);
}

void HostSession::fireReady(qint64 attempt)
{
    // Each attempt settles once; a repeated "ready" frame wakes nobody.
    if (_readyAttempt != attempt || _readySettledFlag)
        return;
    _readySettledFlag = true;
    Q_EMIT readySettled(attempt);
}

void HostSession::failReady(qint64 attempt, const QString &message)
{
    if (_readyAttempt != attempt || _readySettledFlag)
        return;
    // Flag and message are written before the signal, because the waiter it wakes reads both.
    _readySettledFlag = true;
    _readyFailure = message;
    Q_EMIT readySettled(attempt);
}

// Called only after "ready", so the intake never asks the relay for work before the session is
// accepted.
void HostSession::startSessionTimers()
{
    _pingTimer.start(_timing.ping);
    _historyTimer.start(_timing.history);
    _intake->start();
}

void HostSession::stopSessionTimers()
{
    _pingTimer.stop();
    _protocolPing.stop();
    _historyTimer.stop();
    _intake->stop();
}

void HostSession::closeTransport()
{
    // Raised on every close, even without a socket, so that whatever still runs for the old
    // attempt sees that it is outdated.
    ++_generation;
    _connected = false;
    stopSessionTimers();
    QWebSocket *socket = _socket;
    _socket = nullptr;
    if (socket) {
        // Cut off first, so that closing does not come back through loss(). The deletion is
        // deferred because this may run inside one of the socket's own signals.
        socket->disconnect(this);
        socket->close();
        socket->deleteLater();
    }
}

void HostSession::frame(qint64 attempt, const QString &text)
{
    if (_generation != attempt || _disposed)
        return;
    // Counted before parsing: even a frame that cannot be read shows that the channel is alive.
    _lastFrameAt = now();
    Json message;
    try {
        message = parseJsonObject(text.toUtf8());
    } catch (const Failure &) {
        return;
    }
    const Json type = jsonMember(message, "type");
    if (type == "remembered_challenge") {
        answerChallenge(attempt, jsonMember(message, "context"));
    } else if (type == "ready") {
        // Set before the calls below, because publish() sends nothing while the session is not
        // connected.
        _connected = true;
        _link->setStatus(readyStatus());
        fireReady(attempt);
        publish();
        notify();
    } else if (type == "command" || type == "stop" || type == "approval") {
        _commands->secureEvent(message);
    } else if (type == "resource_command") {
        // The answer may come after the session has ended, hence the guarded pointer. If only the
        // connection is gone, send() drops the answer.
        QPointer<HostSession> self(this);
        _link->resourceService()->receive(message, [self](const Json &answer) {
            if (self)
                self->send(answer);
        });
    }
}

void HostSession::loss(qint64 attempt, QWebSocket *socket)
{
    if (_generation != attempt || _disposed || !_link)
        return;
    // Read while the socket is still ours, before closeTransport() gives it up.
    const int code = int(socket->closeCode());
    closeTransport();
    // These two codes count as refusals: sign-in becomes required and the watchdog stops trying.
    // After any other code it may try again in two seconds.
    if (code == 4003 || code == 4009) {
        _link->setSignInRequired(true);
        _link->setStatus(code == 4009 ? QStringLiteral("Этот хост уже подключён другим экземпляром")
                                      : QStringLiteral("Доступ отключён — проверьте вход и доверие"));
    } else {
        _link->setStatus(QStringLiteral("Связь потеряна. Переподключаемся автоматически…"));
        _retryAt = now() + 2 * _timing.second.count();
    }
    // Ends a waitReady() that is still waiting. If the attempt was settled before, this does
    // nothing.
    failReady(attempt, serverClosed);
    notify();
}

void HostSession::checkChallenge(const Json &context, const QString &publicKey) const
{
    const QString token = _link->token();
    const std::string tokenHash = toStd(resourceHash(token.toUtf8()));
    const Json issued = jsonMember(context, "issued");
    const Json expires = jsonMember(context, "expires");
    // The challenge must name this very session: its device, network, relay address, public key
    // and the hash of its token. The times are checked to be whole numbers before they are
    // subtracted, and may lie at most 60 apart: issued 1000 with expires 1060 passes, 1061 does
    // not.
    const bool matches = context.is_object() && jsonMember(context, "version") == Json(1)
                         && jsonMember(context, "kind") == "remembered-session" && jsonMember(context, "purpose") == "bridge"
                         && jsonMember(context, "device") == Json(toStd(_link->deviceId()))
                         && jsonMember(context, "network") == Json(toStd(_link->networkId()))
                         && jsonMember(context, "audience") == Json(toStd(_link->base().toString()))
                         && !publicKey.isEmpty() && jsonMember(context, "public_key") == Json(toStd(publicKey))
                         && jsonMember(context, "result_key_hash") == Json(tokenHash) && issued.is_number_integer()
                         && expires.is_number_integer() && expires.get<qint64>() - issued.get<qint64>() <= 60;
    if (!matches)
        throw Failure(challengeMismatch);
}

QCoro::Task<> HostSession::answerChallenge(qint64 attempt, Json context)
{
    QPointer<HostSession> self(this);
    // The proof goes to the socket that was current when the challenge came, never to one opened
    // later.
    QPointer<QWebSocket> socket = _socket;
    try {
        if (!_proofSigner || !_publicKey)
            throw Failure(challengeMismatch);
        PublicKey readKey = _publicKey;
        const QString publicKey = co_await readKey();
        if (!self || !_link)
            co_return;
        // Both checks come before the signer is called, so a challenge that does not fit is never
        // signed.
        checkChallenge(context, publicKey);
        validateAuthChallengeTime(context, _challengeClock);
        if (_generation != attempt || _disposed)
            co_return;
        ProofSigner signer = _proofSigner;
        const Json proof = co_await signer(context);
        if (!self || _generation != attempt || _disposed || !_link)
            co_return;
        const QString token = _link->token();
        // Signing can take a while, and the sign-in may have changed meanwhile; a proof for the
        // old token or network must not be sent.
        const bool same = jsonMember(context, "device") == Json(toStd(_link->deviceId()))
                          && jsonMember(context, "network") == Json(toStd(_link->networkId())) && !token.isEmpty()
                          && jsonMember(context, "result_key_hash") == Json(toStd(resourceHash(token.toUtf8())));
        if (!same)
            throw Failure(challengeChanged);
        Json answer = Json::object();
        answer["type"] = "remembered_proof";
        answer["proof"] = proof;
        if (socket)
            socket->sendTextMessage(QString::fromUtf8(compactJsonBytes(answer)));
    } catch (...) {
        // A failure ends only the connection that the challenge came on; an attempt that has been
        // overtaken is left alone.
        if (self && _generation == attempt)
            closeTransport();
    }
}

void HostSession::send(const Json &frame)
{
    // Without a usable socket the frame is dropped, not queued; a later publish() sends the state
    // as it is then.
    if (!_socket || !_socket->isValid())
        return;
    const qint64 written = _socket->sendTextMessage(QString::fromUtf8(compactJsonBytes(frame)));
    if (written < 0) {
        closeTransport();
        if (_link)
            _link->setStatus(QStringLiteral("Канал закрыт. Переподключаемся…"));
    }
}

// Tells whether the local history may be shown to the network this link is signed in to. An
// unknown network or a history without a recorded owner is allowed; another owner or an unreadable
// record is not, and the link's detail then says why.
bool HostSession::historyOwnerAllows()
{
    const QString network = _link->networkId();
    if (network.isEmpty())
        return true;
    try {
        const std::optional<QString> owner = historyOwner::read(_link->profileDirectory(), ownerUnreadable);
        if (owner && *owner != historyOwner::scope(_link->base().toString(), network)) {
            _link->setDetail(otherNetwork);
            return false;
        }
    } catch (const std::exception &) {
        _link->setDetail(ownerUnreadable);
        return false;
    }
    return true;
}

void HostSession::tickArchive()
{
    // Dereferenced without a check because publish(), the caller, has already made sure of the
    // controller and the link.
    const TessaryController &controller = *_controller;
    const auto selected = controller.project();
    // Archiving waits for a quiet moment: agent connected and signed in, no task running, no
    // project being switched, and a thread to archive.
    const bool ready = !controller.busy && !controller.switchingProject && controller.connected
                       && controller.authenticated && selected && selected->threadId;
    if (!_archiveTick || _link->networkId().isEmpty() || !ready)
        return;
    Json tick = Json::object();
    tick["scope"] = toStd(historyOwner::scope(_link->base().toString(), _link->networkId()));
    tick["project_id"] = toStd(selected->id);
    tick["thread_id"] = toStd(*selected->threadId);
    tick["title"] = toStd(selected->title.value_or(selected->name));
    tick["model"] = toStd(controller.effectiveModel().value_or(QString()));
    tick["effort"] = toStd(controller.effectiveEffort().value_or(QString()));
    // Differs after a new result or a change in the number of messages: turn "t7" with 12 messages
    // gives "t7|12".
    tick["revision"] = toStd(controller.lastResultTurnId.value_or(QString()) + QLatin1Char('|')
                             + QString::number(selected->messages.size()));
    _archiveTick(tick);
}

void HostSession::publish()
{
    // This duty and the renewal below stand before the connection check, so both go on while the
    // session is offline.
    if (_publishDuty && !_disposed)
        _publishDuty();
    if (!_disposed && _link && _link->renewalDue())
        renewOnPublish(_link);
    if (_disposed || !_connected || !_link || !_controller)
        return;
    if (_historyTick)
        _historyTick();
    // With a history of another network neither the archive tick nor the snapshot leaves this
    // computer.
    if (!historyOwnerAllows())
        return;
    tickArchive();
    HostSnapshot::Link state;
    state.resourceProtocol = _resourceProtocol;
    state.status = _link->status();
    state.dictationAvailable = _intake->dictationAvailable();
    state.transcribing = _intake->transcribing();
    state.activeJob = _link->activeJob();
    state.finishedJobs = _commands->finishedJobs();
    const Json snapshot = HostSnapshot::build(*_controller, state);
    send(snapshot);
    Q_EMIT snapshotSent(snapshot);
}

void HostSession::changed()
{
    // A running wait is not renewed: a streamed answer changes the controller many times
    // a second, and the console would see none of it until the agent fell silent.
    if (_disposed || _debounce.isActive())
        return;
    // The wait starts with the first change of a burst; the later ones are covered by the snapshot
    // taken when it ends.
    _debounce.start(_timing.debounce);
}

void HostSession::debounced()
{
    if (_disposed)
        return;
    publish();
    // Called even when publish() returned early and sent nothing.
    _commands->finalReport();
    notify();
}

} // namespace tessary
