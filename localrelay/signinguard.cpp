/*
 * Limits attempts with queues of their times, oldest first. Asking for a wait counts nothing: the
 * caller asks, then counts the attempt with failed or registered. Waits are worked out from the
 * older end of a queue, and whether it has gone quiet from its newest time. Counting also trims
 * the queues and drops the quiet ones.
 */
#include "localrelay/signinguard.h"

#include <algorithm>

namespace tessary::localrelay {

// Drops the times that left the window; the wait until the oldest of the last `bound`
// leaves it when `bound` are still inside.
qint64 SignInGuard::waitIn(Times &times, int bound, qint64 window, qint64 now)
{
    while (!times.empty() && times.front() <= now - window)
        times.pop_front();
    if (int(times.size()) < bound)
        return 0;
    // With 12 times inside and a bound of 10, index 2 is taken: once that time leaves, 9 remain.
    // If it is 1000, a window of 600 at now 1200 gives a wait of 400.
    return std::max<qint64>(1, times[times.size() - std::size_t(bound)] + window - now);
}

// Keeps the maps to what may still count: sources and accounts whose last attempt left
// the window are forgotten.
void SignInGuard::forgetQuiet(qint64 now)
{
    const auto quiet = [now](const auto &entry) { return entry.second.empty() || entry.second.back() <= now - kWindow; };
    std::erase_if(_bySource, quiet);
    std::erase_if(_byAccount, quiet);
    std::erase_if(_registrations, [now](const auto &entry) {
        return entry.second.empty() || entry.second.back() <= now - kRegistrationWindow;
    });
}

qint64 SignInGuard::passwordWait(const QString &account, const QString &source, qint64 now)
{
    const qint64 bySource = waitIn(_bySource[source], kFailuresPerSource, kWindow, now);
    const qint64 byAccount = waitIn(_byAccount[{account, source}], kFailuresPerAccount, kWindow, now);
    return std::max(bySource, byAccount);
}

void SignInGuard::failed(const QString &account, const QString &source, qint64 now)
{
    forgetQuiet(now);
    // Looked up only after forgetQuiet, which would erase entries that are still empty and leave
    // these pointers dangling.
    for (Times *times : {&_bySource[source], &_byAccount[{account, source}]}) {
        times->push_back(now);
        // Only the last so many can matter.
        while (times->size() > std::size_t(kFailuresPerSource))
            times->pop_front();
    }
}

void SignInGuard::succeeded(const QString &account, const QString &source)
{
    // The source's own total stays, so a right password on one account doesn't wipe out its
    // failures on others.
    _byAccount.erase({account, source});
}

void SignInGuard::retract(const QString &account, const QString &source, qint64 at)
{
    // Takes out a single occurrence, as attempts in the same second have equal times. The base()
    // of the next reverse iterator points at the element found.
    const auto once = [at](Times &times) {
        const auto last = std::find(times.rbegin(), times.rend(), at);
        if (last != times.rend())
            times.erase(std::next(last).base());
    };
    if (const auto found = _bySource.find(source); found != _bySource.end())
        once(found->second);
    if (const auto found = _byAccount.find({account, source}); found != _byAccount.end())
        once(found->second);
}

void SignInGuard::withdraw(const QString &account, const QString &source, qint64 at)
{
    retract(account, source, at);
    succeeded(account, source);
}

qint64 SignInGuard::registrationWait(const QString &source, qint64 now)
{
    return waitIn(_registrations[source], kRegistrationsPerSource, kRegistrationWindow, now);
}

void SignInGuard::registered(const QString &source, qint64 now)
{
    forgetQuiet(now);
    Times &times = _registrations[source];
    times.push_back(now);
    while (times.size() > std::size_t(kRegistrationsPerSource))
        times.pop_front();
}

} // namespace tessary::localrelay
