#pragma once

// The user-facing text of what an action throws, so a test compares messages rather than
// exception types; empty when nothing is thrown.

#include "common/failure.h"
#include "runsync.h"

#include <QCoroTask>
#include <QString>
#include <exception>
#include <functional>

namespace tessary::test {

inline QString failureOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const std::exception &error) {
        // Anything but a Failure (a watchdog, a parser) still names itself in a mismatch.
        return failureText(error);
    }
    return {};
}

// Runs the coroutine to its end first.
template <typename T>
QString failureOf(QCoro::Task<T> task, int watchdogMs = 60000)
{
    return failureOf([&] { runSync(std::move(task), watchdogMs); });
}

} // namespace tessary::test
