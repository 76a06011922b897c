/*
 * Queues coroutines behind one busy flag, using a signal to wake those that wait.
 */
#include "common/savechain.h"

#include <QCoroSignal>
#include <QPointer>

namespace tessary {

SaveChain::SaveChain(QObject *parent)
    : QObject(parent)
{
}

QCoro::Task<> SaveChain::run(Job job)
{
    QPointer<SaveChain> self(this);
    // One released() can wake several waiters; the first to run sets _busy again, so the others
    // must test it anew.
    while (_busy) {
        co_await qCoro(this, &SaveChain::released);
        if (!self)
            co_return;
    }
    _busy = true;
    std::exception_ptr failure;
    try {
        co_await job();
    } catch (...) {
        failure = std::current_exception();
    }
    // The chain may be gone once the job ends. _busy is cleared before the signal because woken
    // waiters test it.
    if (self) {
        _busy = false;
        Q_EMIT released();
    }
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace tessary
