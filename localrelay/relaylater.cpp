/*
 * Carries one reply from whoever finishes it to whoever waits on `ready`.
 */
#include "localrelay/relaylater.h"

namespace tessary::localrelay {

void RelayLater::finish(const RelayReply &reply)
{
    if (_done)
        return;
    _reply = reply;
    _reply.later.reset();
    // Set before the signal, because slots it calls directly may read `done()`.
    _done = true;
    Q_EMIT ready();
}

RelayReply RelayLater::pending(std::shared_ptr<RelayLater> later)
{
    RelayReply reply;
    reply.later = std::move(later);
    return reply;
}

} // namespace tessary::localrelay
