/*
 * Keeps the running counts that decide whose queued work starts next; a finished() has to follow
 * each started(), or the user's share stays taken.
 */
#include "localrelay/workershares.h"

namespace tessary::localrelay {

bool WorkerShares::mayStart(const QString &user) const
{
    if (_total >= _threads || running(user) >= most())
        return false;
    // With four threads most() is 3: once the others run 3 pieces, the free thread is left to the
    // user kept apart.
    return _apart.isEmpty() || user == _apart || _others < most();
}

void WorkerShares::started(const QString &user)
{
    ++_running[user];
    ++_total;
    if (_apart.isEmpty() || user != _apart)
        ++_others;
    _last = user;
}

void WorkerShares::finished(const QString &user)
{
    const auto found = _running.find(user);
    if (found == _running.end())
        return;
    if (--found->second <= 0)
        _running.erase(found);
    --_total;
    if (_apart.isEmpty() || user != _apart)
        --_others;
}

int WorkerShares::running(const QString &user) const
{
    const auto found = _running.find(user);
    return found == _running.end() ? 0 : found->second;
}

} // namespace tessary::localrelay
