#include "common/sharedflight.h"

#include <QCoroSignal>
#include <QDeadlineTimer>

namespace tessary {

void SharedFlight::complete()
{
    done = true;
    Q_EMIT finished();
}

QCoro::Task<bool> SharedFlight::wait(std::chrono::milliseconds limit)
{
    const bool bounded = limit != std::chrono::milliseconds::max();
    QDeadlineTimer deadline(bounded ? QDeadlineTimer(limit) : QDeadlineTimer(QDeadlineTimer::Forever));
    // Short waits in a loop, so a completion that happened between two checks is seen.
    while (!done) {
        if (bounded && deadline.hasExpired())
            co_return false;
        co_await qCoro(this, &SharedFlight::finished, std::chrono::milliseconds(200));
    }
    if (error)
        std::rethrow_exception(error);
    co_return true;
}

} // namespace tessary
