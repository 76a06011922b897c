#pragma once

#include "agent/tessarycontroller.h"
#include "common/json.h"
#include "security/authchallengeclock.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QWebSocket;

namespace tessary {

class AutoHostRuntime;
class HostIntake;
class NetworkLink;
class RemoteCommands;
class SecurityIngress;
class TessaryController;

// The host's one WebSocket session with the relay ("bridge"): opened with the session
// token, kept alive with pings, watched for silence, re-opened with back-off, and the
// place where relayed frames arrive and snapshots and job states leave.
class HostSession : public QObject
{
    Q_OBJECT
public:
    using Millis = std::chrono::milliseconds;
    // Every interval of the session; tests shrink them.
    struct Timing
    {
        Millis watchdog{5000};
        Millis ping{20000};
        Millis silence{65000};
        Millis connect{15000};
        Millis ready{15000};
        Millis debounce{250};
        Millis second{1000};   // unit of the back-off delays
        Millis history{3000};  // the VS Code history upload's tick while ready
    };
    using Clock = std::function<qint64()>;   // milliseconds since the epoch
    using BrokerStatus = std::function<QCoro::Task<Json>()>;
    using ProofSigner = std::function<QCoro::Task<Json>(Json context)>;
    using PublicKey = std::function<QCoro::Task<QString>()>;
    using Duty = std::function<void()>;
    using Refresh = std::function<QCoro::Task<>()>;
    using ArchiveTick = std::function<void(Json)>;

    HostSession(NetworkLink *link, TessaryController *controller, QObject *parent = nullptr);
    ~HostSession() override;

    void setTiming(Timing timing) { _timing = timing; }
    void setClock(Clock clock) { _clock = std::move(clock); }
    void setIngress(std::shared_ptr<SecurityIngress> ingress) { _ingress = std::move(ingress); }
    std::shared_ptr<SecurityIngress> ingress() const { return _ingress; }
    void setBrokerStatus(BrokerStatus status) { _brokerStatus = std::move(status); }
    // The device vault's proof for a remembered-session challenge and its public key.
    void setProofSigner(ProofSigner signer, PublicKey publicKey);
    // Run at the start of every publish, connected or not (the host's pairing poll).
    void setPublishDuty(Duty duty) { _publishDuty = std::move(duty); }
    void setChallengeClock(AuthClock clock) { _challengeClock = std::move(clock); }
    // The device list refresh before each attempt (it decides `trusted`).
    void setRefresh(Refresh refresh) { _refresh = std::move(refresh); }
    // Handed the conversation archive's tick arguments on each publish.
    void setArchiveTick(ArchiveTick tick) { _archiveTick = std::move(tick); }
    // The VS Code history upload's tick: every 3 seconds while ready and on each publish.
    void setHistoryTick(Duty tick) { _historyTick = std::move(tick); }

    NetworkLink *link() const { return _link; }
    TessaryController *controller() const { return _controller; }
    RemoteCommands *commands() const { return _commands; }
    AutoHostRuntime *autoHost() const { return _autoHost; }
    // Received files and dictations, taken in while the session is ready.
    HostIntake *intake() const { return _intake; }

    bool enabled() const { return _enabled; }
    bool connected() const { return _connected; }
    bool awaitingApproval() const { return _awaitingApproval; }
    bool recovering() const { return _recovering; }
    bool resourceProtocol() const { return _resourceProtocol; }
    int retryAttempt() const { return _retryAttempt; }
    std::optional<qint64> retryAt() const { return _retryAt; }
    qint64 generation() const { return _generation; }
    bool disposed() const { return _disposed; }
    qint64 now() const;

    // Wanted: the watchdog runs and a first attempt starts at once.
    void enable();
    // `enable` in the form the sign-in's host-connection hook takes.
    QCoro::Task<> start();
    void disable();
    void dispose();
    // Disposes the session as the program ends, letting the channel first deliver what was
    // sent on it (a job's final state): it is closed with a closing frame, and the task
    // completes once the relay has closed it too, or after `limit`.
    QCoro::Task<> leave(std::chrono::milliseconds limit);

    // One watchdog step; single-flight.
    void recoverConnection(bool force = false);
    void startWatchdog();
    void closeTransport();
    void send(const Json &frame);
    void publish();
    // The debounced reaction to controller changes.
    void changed();

    // The largest frame the relay has reason to send: a command carries its instruction
    // twice, as text and inside its envelope, which the broker takes up to 200,000
    // characters; everything else is smaller.
    static constexpr qint64 largestFrame = 2 * 1024 * 1024;
    static QString readyStatus();
    static QUrl bridgeUrl(const QUrl &base);

Q_SIGNALS:
    void stateChanged();
    void readySettled(qint64 attempt);
    void snapshotSent(const tessary::Json &snapshot);

private:
    QCoro::Task<> doRecover(bool force);
    QCoro::Task<> connectTransport();
    QCoro::Task<> waitReady(qint64 attempt);
    QCoro::Task<> answerChallenge(qint64 attempt, Json context);
    void frame(qint64 attempt, const QString &text);
    void loss(qint64 attempt, QWebSocket *socket);
    void failReady(qint64 attempt, const QString &message);
    void fireReady(qint64 attempt);
    void startSessionTimers();
    void stopSessionTimers();
    void debounced();
    void attemptFailed(const std::exception_ptr &failure, bool untrusted);
    void awaitApproval(const QString &text);
    int scheduleRetry();
    void checkChallenge(const Json &context, const QString &publicKey) const;
    bool historyOwnerAllows();
    void tickArchive();
    void notify();
    bool autoHostWanted() const;
    static QCoro::Task<Json> postToRelay(QPointer<NetworkLink> link, QString path, Json body);
    static QCoro::Task<> renewOnPublish(QPointer<NetworkLink> link);

    QPointer<NetworkLink> _link;
    QPointer<TessaryController> _controller;
    RemoteCommands *_commands;
    AutoHostRuntime *_autoHost;
    HostIntake *_intake;
    Timing _timing;
    Clock _clock;
    std::shared_ptr<SecurityIngress> _ingress;
    BrokerStatus _brokerStatus;
    ProofSigner _proofSigner;
    PublicKey _publicKey;
    Duty _publishDuty;
    AuthClock _challengeClock = systemAuthClock;
    Refresh _refresh;
    ArchiveTick _archiveTick;
    Duty _historyTick;

    bool _enabled = false;
    bool _connected = false;
    bool _awaitingApproval = false;
    bool _recovering = false;
    bool _disposed = false;
    bool _resourceProtocol = false;
    qint64 _generation = 0;
    int _retryAttempt = 0;
    std::optional<qint64> _retryAt;
    std::optional<qint64> _lastFrameAt;
    QPointer<QWebSocket> _socket;
    // The ready signal of the attempt in flight: settled once, with a failure text or none.
    qint64 _readyAttempt = -1;
    bool _readySettledFlag = false;
    QString _readyFailure;

    QTimer _watchdog;
    QTimer _pingTimer;
    QTimer _historyTimer;
    QTimer _protocolPing;
    QTimer _debounce;
};

} // namespace tessary
