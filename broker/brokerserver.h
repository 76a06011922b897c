#pragma once

// The broker's Unix socket: "broker.sock" in the security directory (folder 700,
// socket 600), one exchange per connection, newline-framed JSON with a size limit,
// and only peers that run as the broker's own user.

#include "brokerops.h"

#include <atomic>
#include <mutex>
#include <string>

namespace broker {

class BrokerServer
{
public:
    BrokerServer(BrokerStore &store, BrokerOps &ops);
    // Binds the socket; throws when another broker answers on it.
    void listen();
    // Serves until `stop` turns true.
    void serve(const std::atomic<bool> &stop);
    // Stops listening and keeps the state lock for good: the process ends right after.
    void close();

private:
    void handle(int fd);
    void exchange(int fd);
    void dispatch(int fd, const Json &request);

    BrokerStore &_store;
    BrokerOps &_ops;
    std::mutex _lock;   // one state change at a time across connections
    std::atomic<int> _active{0};
    int _listener = -1;
    std::string _socketPath;
};

} // namespace broker
