#pragma once

#include "common/json.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

namespace tessary {

// The auto-host lease of a trusted host: while its condition holds it pulses the relay
// every 10 seconds and keeps the last lease that passed the consistency checks.
class AutoHostRuntime : public QObject
{
    Q_OBJECT
public:
    using Predicate = std::function<bool()>;
    using Call = std::function<QCoro::Task<Json>(QString path, Json body)>;
    using Callback = std::function<void()>;
    using Scope = std::function<QString()>;

    AutoHostRuntime(Predicate enabled, Call call, Callback changed, Scope scope, QObject *parent = nullptr);

    void setInterval(std::chrono::milliseconds interval) { _interval = interval; }
    void start();
    // Completes when the current pulse has ended; starts one when none runs.
    QCoro::Task<> tick();
    void dispose();

    QString instanceId() const { return _instanceId; }
    std::optional<Json> lastLease() const { return _lastLease; }
    bool running() const { return _timer.isActive(); }

Q_SIGNALS:
    void pulseEnded();

private:
    QCoro::Task<> pulse();
    void accept(const Json &reply);

    Predicate _enabled;
    Call _call;
    Callback _changed;
    Scope _scope;
    QString _instanceId;
    std::chrono::milliseconds _interval{10000};
    QTimer _timer;
    bool _inFlight = false;
    bool _disposed = false;
    std::optional<QString> _lastScope;
    std::optional<Json> _lastLease;
};

} // namespace tessary
