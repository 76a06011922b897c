#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessary::localrelay {

// The relay's listening socket, taken from on a thread of its own: a connection is accepted
// there and asked whose it is (a question to the kernel, the costliest part of taking it)
// while the kernel still lists it, and the relay's thread is handed the connections with
// their users. It is handed at most `kPerPass` at a time, and the next ones are taken only
// once it has them: a crowd that opens connections as fast as the relay takes them (one
// that reconnects each one the relay closed) never keeps the relay's thread in one pass for
// as long as it goes on, and the requests already read on other connections (the owner's)
// never wait for it to stop. What waits meanwhile waits in the kernel's queue, which costs
// the relay nothing.
class ConnectionListener : public QObject
{
    Q_OBJECT
public:
    struct Taken
    {
        qintptr handle = -1;
        QString user;
    };
    // Whose a connection is, asked on the listener's own thread.
    using Who = std::function<QString(qintptr handle)>;
    // Runs on the relay's thread with the connections taken since the last call.
    using Accepted = std::function<void(std::vector<Taken> taken)>;
    static constexpr int kPerPass = 32;
    // How long taking connections pauses when the process has no descriptor left.
    static constexpr int kPauseMs = 100;

    ConnectionListener(Who who, Accepted accepted, QObject *parent = nullptr);
    ~ConnectionListener() override;

    // Listens on `address` (a fresh port for 0) with room for `backlog` connections in the
    // kernel's queue; the port, or 0 when it cannot listen.
    quint16 listen(const QHostAddress &address, quint16 port, int backlog);

Q_SIGNALS:
    // No descriptor was left for a connection: taking them goes on `kPauseMs` later.
    void outOfDescriptors();

private:
    void run();
    bool await(bool listening, int ms);
    int takeSome(std::vector<Taken> &taken);
    void hand();
    void wake();

    Who _who;
    Accepted _accepted;
    int _descriptor = -1;
    int _wake = -1;
    std::thread _thread;
    std::atomic<bool> _stopping{false};
    std::mutex _lock;
    std::vector<Taken> _ready;      // taken, not yet handed
    bool _handing = false;          // a hand-over is posted to the relay's thread
    bool _outOfDescriptors = false;
};

} // namespace tessary::localrelay
