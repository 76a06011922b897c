#pragma once

#include "localrelay/relayrequest.h"

#include <QObject>

namespace tessary::localrelay {

// An answer that a route works out later (off the relay's thread, in a queue shared fairly
// among callers): the route returns a RelayReply with `later` set, the connection waits
// for `ready` and then writes `reply()`.
class RelayLater : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Sets the answer once; later calls change nothing.
    void finish(const RelayReply &reply);
    bool done() const { return _done; }
    const RelayReply &reply() const { return _reply; }

    // A reply that stands for this answer.
    static RelayReply pending(std::shared_ptr<RelayLater> later);

Q_SIGNALS:
    void ready();

private:
    RelayReply _reply;
    bool _done = false;
};

} // namespace tessary::localrelay
