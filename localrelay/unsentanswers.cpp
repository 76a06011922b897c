/*
 * Sums unsent bytes per user from each connection's before and after, so `before` must be what
 * that connection last reported as `now`, or the sums drift.
 */
#include "localrelay/unsentanswers.h"

namespace tessary::localrelay {

qint64 UnsentAnswers::Held::total() const
{
    qint64 all = own;
    for (const auto &[bytes, size] : shared)
        all += size;
    return all;
}

// Two answers carrying one value of 1000 bytes raise its carriers to 2 but `shared` by 1000 only;
// those go when the count is back at 0.
void UnsentAnswers::carry(User &user, const std::pair<const char *, qint64> &value, int change)
{
    int &carriers = user.carriers[value];
    if (carriers == 0 && change > 0)
        user.shared += value.second;
    carriers += change;
    if (carriers <= 0) {
        user.shared -= value.second;
        user.carriers.erase(value);
    }
}

void UnsentAnswers::moved(const QString &user, const Held &before, const Held &now)
{
    if (before == now)
        return;
    const qint64 was = ofUser(user);
    User &held = _users[user];
    held.own += now.own - before.own;
    // Taken on before let go of, so that a value still carried is never counted anew.
    for (const auto &value : now.shared)
        carry(held, value, 1);
    for (const auto &value : before.shared)
        carry(held, value, -1);
    const qint64 is = held.own + held.shared;
    if (is <= 0 && held.carriers.empty())
        _users.erase(user);
    // Told only on crossing the bound downwards, not on each later decrease.
    if (was >= kPerUser && is < kPerUser)
        Q_EMIT drained(user);
}

bool UnsentAnswers::mayRead(const QString &user, const Held &own) const
{
    return own.total() <= kPerConnection && ofUser(user) < kPerUser;
}

qint64 UnsentAnswers::ofUser(const QString &user) const
{
    const auto found = _users.find(user);
    return found == _users.end() ? 0 : found->second.own + found->second.shared;
}

} // namespace tessary::localrelay
