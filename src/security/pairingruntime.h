#pragma once

#include "common/sharedflight.h"

#include "common/json.h"
#include "security/pairingcontext.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tessary {


// Drives a console's pending pairing to its end: checks that it belongs to the signed-in
// console, asks the relay for the host's answer, sends the pair request when the relay has
// none, adopts the grant and drops the pending pairing, retrying on its own. All relay,
// vault and screen work goes through the callbacks the relay link gives it.
class PairingRuntime : public QObject
{
    Q_OBJECT
public:
    using Millis = std::chrono::milliseconds;
    struct Callbacks
    {
        std::function<std::optional<PairingContext>()> context;
        std::function<QCoro::Task<std::optional<Json>>()> pending;
        std::function<QCoro::Task<Json>(QString)> result;                 // invitation id
        std::function<QCoro::Task<>(Json, PairingContext)> request;       // pending pairing, context
        std::function<QCoro::Task<>(Json)> adopt;                         // response packet
        std::function<QCoro::Task<>(PairingContext)> complete;
        std::function<QCoro::Task<>(QString)> finish;                     // invitation id
        std::function<void()> changed;
    };

    explicit PairingRuntime(Callbacks callbacks, Millis retryBase = Millis(3000), Millis retryMax = Millis(30000),
                            QObject *parent = nullptr);
    ~PairingRuntime() override;

    // Steps when the context differs from the one the current steps belong to.
    void start();
    // One step now; a step already running is shared, a scheduled retry is cancelled.
    QCoro::Task<> tick();
    void pause();
    void dispose();

    QString state() const { return _state; }
    // Whether a pairing with this host was pending at the last step: its grant is not in.
    bool awaitingGrant(const QString &host) const { return _awaitedHost == host; }
    std::optional<QString> detail() const { return _detail; }
    int failures() const { return _failures; }
    // The delay of the scheduled next step, none when nothing is scheduled.
    std::optional<Millis> scheduledRetry() const;
    Millis retryDelay() const;
    static std::optional<QString> detailFor(const QString &state);

private:
    QCoro::Task<> runTick(std::shared_ptr<SharedFlight> run);
    QCoro::Task<> step();
    QCoro::Task<bool> work(PairingContext context, quint64 generation);
    bool current(const PairingContext &context, quint64 generation) const;
    void show(const QString &state);
    void launch();

    Callbacks _callbacks;
    Millis _retryBase;
    Millis _retryMax;
    std::shared_ptr<SharedFlight> _running;
    QTimer _retryTimer;
    bool _disposed = false;
    int _failures = 0;
    quint64 _generation = 0;
    std::optional<PairingContext> _active;
    std::optional<QString> _awaitedHost;
    QString _state = QStringLiteral("idle");
    std::optional<QString> _detail;
};

} // namespace tessary
