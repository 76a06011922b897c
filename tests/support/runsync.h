#pragma once

// Runs a coroutine to its end under a local event loop, for tests only. A failure of
// the task is rethrown here (QCoro 0.8's waitFor hangs when the task throws), and a
// task that does not finish within the watchdog fails the test instead of hanging it.

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace tessary::test {

template<typename T>
struct SyncState
{
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    bool done = false;
    QEventLoop *loop = nullptr;
};

template<typename T>
QCoro::Task<> driveTask(QCoro::Task<T> task, std::shared_ptr<SyncState<T>> state)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->value = true;
        } else {
            state->value = co_await std::move(task);
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    if (state->loop)
        state->loop->quit();
}

template<typename T>
T runSync(QCoro::Task<T> task, int watchdogMs = 60000)
{
    auto state = std::make_shared<SyncState<T>>();
    QEventLoop loop;
    state->loop = &loop;
    auto driver = driveTask<T>(std::move(task), state);
    if (!state->done) {
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, &loop, &QEventLoop::quit);
        watchdog.start(watchdogMs);
        loop.exec();
    }
    state->loop = nullptr;
    if (!state->done)
        throw std::runtime_error("runSync: the task did not finish before the watchdog");
    if (state->error)
        std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*state->value);
}

// Lets the event loop run for `ms` milliseconds (queued events, timers, child output).
inline void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until `condition` holds or `ms` pass; gives the condition's last value.
template<typename F>
bool spinUntil(F condition, int ms = 10000)
{
    // The answer is the check that ended the wait, not a second one: what it looked at
    // (a status file being rewritten, say) may have changed again since.
    if (condition())
        return true;
    bool met = false;
    QEventLoop loop;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (!met && condition()) {
            met = true;
            loop.quit();
        }
    });
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    tick.start(5);
    loop.exec();
    return met;
}

} // namespace tessary::test
