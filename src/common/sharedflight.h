#pragma once

#include <QObject>
#include <QCoroTask>
#include <exception>

namespace tessary {

// One run of a job that several callers wait for: the first caller starts it, every
// caller meanwhile waits for the same end and sees the same failure.
class SharedFlight : public QObject
{
    Q_OBJECT
public:
    bool done = false;
    std::exception_ptr error;

    void complete();
    // Waits for the end (at most `limit` when given) and rethrows the run's failure.
    // Gives false when the limit ran out first.
    QCoro::Task<bool> wait(std::chrono::milliseconds limit = std::chrono::milliseconds::max());

Q_SIGNALS:
    void finished();
};

} // namespace tessary
