#include "localrelay/unsentanswers.h"

namespace tessary::localrelay {

void UnsentAnswers::moved(const QString &user, qint64 before, qint64 now)
{
    if (before == now)
        return;
    const qint64 was = ofUser(user);
    const qint64 held = was - before + now;
    if (held <= 0)
        _users.erase(user);
    else
        _users[user] = held;
    if (was >= kPerUser && held < kPerUser)
        Q_EMIT drained(user);
}

bool UnsentAnswers::mayRead(const QString &user, qint64 own) const
{
    return own <= kPerConnection && ofUser(user) < kPerUser;
}

qint64 UnsentAnswers::ofUser(const QString &user) const
{
    const auto found = _users.find(user);
    return found == _users.end() ? 0 : found->second;
}

} // namespace tessary::localrelay
