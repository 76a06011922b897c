/*
 * Carries a pending pairing forward in steps, with callers that overlap sharing one run. tick
 * starts runTick, which awaits step; step ties the run to the present context, lets work do the
 * exchange, and turns its result or exception into a shown state and perhaps a timer that leads
 * back to tick. The context and generation a step began with are compared with the present ones
 * after each await in work, because a pause, a disposal or another context may have come in
 * between.
 */
#include "security/pairingruntime.h"

#include "common/exactpattern.h"
#include "common/failurekinds.h"

#include <QCoroSignal>
#include <QPointer>
#include <QRegularExpression>
#include <algorithm>

namespace tessary {

namespace {

// The pending pairing must be for this console's network, name another device as its
// host, and not have been requested by another device.
bool inScope(const Json &pending, const PairingContext &context)
{
    static const QRegularExpression idPattern = exactPattern(QStringLiteral("[a-f0-9]{32}"));
    // PeerSigner::buildRequest writes "peer" together with the saved request, so a freshly
    // accepted invitation has none and passes.
    const Json peer = pending.value("peer", Json());
    return pending.value("network", Json()).is_string() && jsonString(pending, "network") == context.network
        && pending.value("target", Json()).is_string() && jsonString(pending, "target") != context.device
        && (!pending.contains("peer") || (peer.is_string() && jsonString(pending, "peer") == context.device))
        && pending.value("id", Json()).is_string() && idPattern.match(jsonString(pending, "id")).hasMatch();
}

} // namespace

PairingRuntime::PairingRuntime(Callbacks callbacks, Millis retryBase, Millis retryMax, QObject *parent)
    : QObject(parent)
    , _callbacks(std::move(callbacks))
    , _retryBase(retryBase)
    , _retryMax(retryMax)
{
    // Each step decides anew whether another one follows, so the timer must not repeat by itself.
    _retryTimer.setSingleShot(true);
    connect(&_retryTimer, &QTimer::timeout, this, &PairingRuntime::launch);
}

PairingRuntime::~PairingRuntime()
{
    _disposed = true;
}

std::optional<QString> PairingRuntime::detailFor(const QString &state)
{
    static const std::pair<const char *, const char *> lines[] = {
        {"checking", "Проверяем сохранённое подключение…"},
        {"applying", "Сохраняем защищённое подключение…"},
        {"complete", "Устройство подключено. Можно отправлять поручения."},
        {"waiting", "Ожидаем подтверждение. Повторно сканировать код не нужно."},
        {"invalid_result", "Ответ подключения не подтверждён. Данные сохранены."},
        {"scope_mismatch", "Подключение относится к другой сети или устройству."},
        {"blocked", "Устройство с этим кодом не может подтвердить подключение в вашем аккаунте. Проверьте его "
                    "доверие в «Моя сеть». Повторное сканирование не поможет."},
        {"review_required", "Подключение требует проверки. Сохранённые ключи не изменены."},
        {"retrying", "Связь временно недоступна. Подключение продолжится автоматически."},
    };
    for (const auto &[name, line] : lines) {
        if (state == QLatin1String(name))
            return QString::fromUtf8(line);
    }
    return std::nullopt;
}

PairingRuntime::Millis PairingRuntime::retryDelay() const
{
    // With the default base of 3000 ms, 0 to 3 failures give 3000, 6000, 12000 and 24000; from 4
    // on, 48000 is cut to the maximum of 30000. The maximum must be at least 1, because std::clamp
    // needs ordered bounds.
    const int exponent = std::clamp(_failures, 0, 4);
    const qint64 delay = qint64(_retryBase.count()) << exponent;
    return Millis(std::clamp<qint64>(delay, 1, _retryMax.count()));
}

std::optional<PairingRuntime::Millis> PairingRuntime::scheduledRetry() const
{
    if (!_retryTimer.isActive())
        return std::nullopt;
    // This is the whole interval the timer was started with, not the time left.
    return Millis(_retryTimer.interval());
}

void PairingRuntime::start()
{
    // Equal contexts, including none on both sides, start nothing. This also ends the chain when
    // runTick calls start after a step whose context still holds.
    if (_disposed || _callbacks.context() == _active)
        return;
    launch();
}

void PairingRuntime::launch()
{
    // Nobody awaits this run; its outcome is shown through the state.
    QCoro::Task<> run = tick();
    Q_UNUSED(run);
}

QCoro::Task<> PairingRuntime::tick()
{
    if (_disposed)
        co_return;
    _retryTimer.stop();
    std::shared_ptr<SharedFlight> run = _running;
    if (!run) {
        run = std::make_shared<SharedFlight>();
        // Stored before the driver starts, since the driver can finish within the call; storing it
        // afterwards would leave a finished flight for later ticks to join.
        _running = run;
        QCoro::Task<> driver = runTick(run);
        Q_UNUSED(driver);
    }
    co_await run->wait();
}

QCoro::Task<> PairingRuntime::runTick(std::shared_ptr<SharedFlight> run)
{
    QPointer<PairingRuntime> self(this);
    try {
        co_await step();
    } catch (...) {
        // step already turns failures of work into states, so what arrives here was thrown outside
        // that, for example by the context callback.
        run->error = std::current_exception();
    }
    // The runtime may be gone by now, but `run` lives in this coroutine's frame and can still be
    // completed. _running is cleared first, so a waiter that calls tick on waking gets a new step.
    if (self && _running == run)
        _running.reset();
    run->complete();
    // A context that changed while the step ran gets a fresh step at once.
    if (self)
        start();
}

void PairingRuntime::pause()
{
    // Makes a step in flight stale: its next check fails, so it neither replaces the idle state
    // nor starts the timer. A callback already under way is not interrupted.
    ++_generation;
    _retryTimer.stop();
    _active.reset();
    _failures = 0;
    show(QStringLiteral("idle"));
}

void PairingRuntime::dispose()
{
    _disposed = true;
    _retryTimer.stop();
}

bool PairingRuntime::current(const PairingContext &context, quint64 generation) const
{
    // Both tests are needed: the generation catches a pause after which the context is the same,
    // and the context comparison catches a change that no step has noticed yet.
    if (_disposed || generation != _generation)
        return false;
    const std::optional<PairingContext> now = _callbacks.context();
    return now && *now == context;
}

void PairingRuntime::show(const QString &state)
{
    if (_disposed)
        return;
    _state = state;
    // State and detail are both set before the callback, so a listener reads a matching pair.
    _detail = detailFor(state);
    if (_callbacks.changed)
        _callbacks.changed();
}

QCoro::Task<> PairingRuntime::step()
{
    const std::optional<PairingContext> context = _callbacks.context();
    if (context != _active) {
        ++_generation;
        _active = context;
        _failures = 0;
        _awaitedHost.reset();
        show(QStringLiteral("idle"));
    }
    if (!context || _disposed)
        co_return;
    // Read after the possible increment above; an earlier reading would make this step stale from
    // the outset.
    const quint64 generation = _generation;
    QPointer<PairingRuntime> self(this);
    bool retry = false;
    try {
        retry = co_await work(*context, generation);
    } catch (const PairingBlocked &) {
        if (self && current(*context, generation))
            show(QStringLiteral("blocked"));
    } catch (const FormatFailure &) {
        if (self && current(*context, generation))
            show(QStringLiteral("review_required"));
    } catch (...) {
        // Failures other than the two kinds above are retried, including the missing-pairing
        // failure from PeerSigner. The count rises before the delay is computed, so the first
        // failure waits 6000 ms by default.
        if (self && current(*context, generation)) {
            ++_failures;
            show(QStringLiteral("retrying"));
            retry = true;
        }
    }
    if (self && retry && current(*context, generation))
        _retryTimer.start(int(retryDelay().count()));
}

// Steps 4 to 10 of a pairing step; true when the step should be retried. After every
// await a stale step (context changed, paused, disposed) stops without a trace.
QCoro::Task<bool> PairingRuntime::work(PairingContext context, quint64 generation)
{
    QPointer<PairingRuntime> self(this);
    const std::optional<Json> pending = co_await _callbacks.pending();
    if (!self || !current(context, generation))
        co_return false;
    if (!pending) {
        _awaitedHost.reset();
        // Once a finished pairing has been dropped, later steps find nothing pending; the success
        // message must survive them.
        if (_state != QLatin1String("complete"))
            show(QStringLiteral("idle"));
        co_return false;
    }
    if (!inScope(*pending, context)) {
        _awaitedHost.reset();
        show(QStringLiteral("scope_mismatch"));
        co_return false;
    }
    _awaitedHost = jsonString(*pending, "target");
    const QString id = jsonString(*pending, "id");
    show(QStringLiteral("checking"));
    Json result = co_await _callbacks.result(id);
    if (!self || !current(context, generation))
        co_return false;
    // The request goes out only when the relay has nothing for this id, and the answer is then
    // read once more. A second "missing" falls through to "invalid_result" and ends the step
    // without a retry.
    if (result.value("phase", Json()) == Json("missing")) {
        co_await _callbacks.request(*pending, context);
        if (!self || !current(context, generation))
            co_return false;
        result = co_await _callbacks.result(id);
        if (!self || !current(context, generation))
            co_return false;
    }
    const Json phase = result.value("phase", Json());
    const Json packet = result.value("packet", Json());
    if (phase == Json("complete") && packet.is_object()) {
        // finish comes last, so a failure in adopt or complete never reaches it, and the next step
        // can go through the stages again.
        co_await _callbacks.adopt(packet);
        if (!self || !current(context, generation))
            co_return false;
        show(QStringLiteral("applying"));
        co_await _callbacks.complete(context);
        if (!self || !current(context, generation))
            co_return false;
        co_await _callbacks.finish(id);
        if (!self || !current(context, generation))
            co_return false;
        _failures = 0;
        _awaitedHost.reset();
        show(QStringLiteral("complete"));
        co_return false;
    }
    if (phase == Json("pending")) {
        // Waiting is not a failure: clearing the count keeps the polling at the base delay.
        _failures = 0;
        show(QStringLiteral("waiting"));
        co_return true;
    }
    show(QStringLiteral("invalid_result"));
    co_return false;
}

} // namespace tessary

