#pragma once

// The broker's Unix socket: "broker.sock" in the security directory (folder 700,
// socket 600), one exchange per connection, newline-framed JSON with a size limit,
// and only peers that run as the broker's own user.

#include "brokerops.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace broker {

class BrokerServer
{
public:
    // `requestTimeout`: the whole time a client has to send its request line.
    BrokerServer(BrokerStore &store, BrokerOps &ops, std::chrono::milliseconds requestTimeout);
    // Binds the socket; throws when another broker answers on it.
    void listen();
    // Serves until `stop` turns true.
    void serve(const std::atomic<bool> &stop);
    // Stops listening and keeps the state lock for good: the process ends right after.
    void close();

    static constexpr std::chrono::milliseconds defaultRequestTimeout{30000};

private:
    // A connection that has not yet sent its whole request.
    struct Reading
    {
        std::chrono::steady_clock::time_point since;
        bool evicted = false;
    };

    void handle(int fd);
    void exchange(int fd);
    void dispatch(int fd, const Json &request);
    bool evictSlowestReader();
    // Ends the reading phase of a connection; true when it was evicted meanwhile.
    bool stopReading(int fd);

    BrokerStore &_store;
    BrokerOps &_ops;
    std::chrono::milliseconds _requestTimeout;
    std::mutex _lock;   // one state change at a time across connections
    std::atomic<int> _active{0};
    std::mutex _readingLock;
    std::map<int, Reading> _reading; // by descriptor; an entry is gone before its descriptor closes
    int _listener = -1;
    std::string _socketPath;
};

} // namespace broker
