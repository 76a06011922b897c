/*
 * Renews a lease by sending pulses, from a timer and on request, with one pulse running at a time.
 * tick guards the pulse, pulse makes the call, and accept checks the reply before it replaces the
 * stored lease. A failed call or a refused reply leaves the earlier lease in place, and the next
 * tick tries again.
 */
#include "relay/autohostruntime.h"

#include "common/crypto.h"
#include "common/failure.h"

#include <QCoroSignal>

namespace tessary {
namespace {

bool isInteger(const Json &value)
{
    return value.is_number_integer();
}

} // namespace

AutoHostRuntime::AutoHostRuntime(Predicate enabled, Call call, Callback changed, Scope scope, QObject *parent)
    : QObject(parent)
    , _enabled(std::move(enabled))
    , _call(std::move(call))
    , _changed(std::move(changed))
    , _scope(std::move(scope))
    , _instanceId(QString::fromLatin1(crypto::secureRandom(16).toHex()))
{
    connect(&_timer, &QTimer::timeout, this, [this] { tick(); });
}

void AutoHostRuntime::start()
{
    if (_disposed || _timer.isActive() || !_enabled())
        return;
    // The timer first fires after a whole interval, so the tick below sends the first pulse at
    // once.
    _timer.start(_interval);
    tick();
}

QCoro::Task<> AutoHostRuntime::tick()
{
    // The object can be destroyed while a coroutine is suspended. After each wait the pointer is
    // tested before a member is touched.
    QPointer<AutoHostRuntime> self(this);
    if (_disposed || !_enabled())
        co_return;
    if (_inFlight) {
        // The pulse in flight, shared: wait for its end.
        co_await qCoro(this, &AutoHostRuntime::pulseEnded, std::chrono::seconds(60));
        co_return;
    }
    _inFlight = true;
    co_await pulse();
    if (!self)
        co_return;
    _inFlight = false;
    Q_EMIT pulseEnded();
}

QCoro::Task<> AutoHostRuntime::pulse()
{
    QPointer<AutoHostRuntime> self(this);
    const QString scope = _scope();
    // Epochs and owners are comparable only within one scope, so a new scope starts without an
    // earlier lease.
    if (scope != _lastScope) {
        _lastScope = scope;
        _lastLease.reset();
    }
    Json body = Json::object();
    body["instance_id"] = toStd(_instanceId);
    body["platform"] = "linux";
    try {
        // The local copy lives in the coroutine's frame, so the callable outlasts this object if
        // it is destroyed during the wait.
        Call call = _call;
        const QString path = QStringLiteral("/api/auto-host/pulse");
        const Json reply = co_await call(path, body);
        // A reply that comes after disposal, disabling or a change of scope is dropped without a
        // notification.
        if (!self || _disposed || !_enabled() || _scope() != scope)
            co_return;
        accept(reply);
    } catch (...) {
        if (!self || _disposed)
            co_return;
    }
    if (self && !_disposed && _changed)
        _changed();
}

void AutoHostRuntime::accept(const Json &reply)
{
    const Json epoch = jsonMember(reply, "epoch");
    const bool valid = reply.is_object() && jsonMember(reply, "protocol") == "auto-host-v1" && isInteger(epoch)
                       && epoch.get<qint64>() > 0 && jsonMember(reply, "owner").is_string()
                       && jsonMember(reply, "owner_instance").is_string() && jsonMember(reply, "server_time").is_number()
                       && jsonMember(reply, "lease_until").is_number() && jsonMember(reply, "execution_enabled") == Json(false);
    if (!valid)
        throw Failure(QStringLiteral("Некорректное состояние сети"));
    // After epoch 7 with owner A, a reply with epoch 7 and owner B is refused, as is epoch 6;
    // epoch 8 may name B.
    if (_lastLease) {
        const Json lastEpoch = jsonMember(*_lastLease, "epoch");
        if (lastEpoch == epoch
            && (jsonMember(*_lastLease, "owner") != jsonMember(reply, "owner")
                || jsonMember(*_lastLease, "owner_instance") != jsonMember(reply, "owner_instance")))
            throw Failure(QStringLiteral("Несогласованное состояние сети"));
        if (isInteger(lastEpoch) && lastEpoch.get<qint64>() > epoch.get<qint64>())
            throw Failure(QStringLiteral("Устаревшее состояние сети"));
    }
    // Both times come from the server, so the local clock plays no part: 100 to 130 passes, 100 to
    // 132 doesn't.
    const double length = jsonMember(reply, "lease_until").get<double>() - jsonMember(reply, "server_time").get<double>();
    if (!(length > 0 && length <= 31))
        throw Failure(QStringLiteral("Истёкшее состояние сети"));
    _lastLease = reply;
}

void AutoHostRuntime::dispose()
{
    // A pulse still waiting sees this flag and ends without storing its reply.
    _disposed = true;
    _timer.stop();
}

} // namespace tessary
