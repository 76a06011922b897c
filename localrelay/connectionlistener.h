#pragma once

#include <QHostAddress>
#include <QObject>
#include <functional>

class QSocketNotifier;

namespace tessary::localrelay {

// The relay's listening socket. Each pass of the event loop takes at most `kPerPass` of the
// connections the kernel holds for it, the rest in later passes: a crowd that opens
// connections as fast as the relay takes them (one that reconnects each one the relay
// closed) would otherwise keep the relay's thread in one pass for as long as it goes on,
// and the requests already read on other connections (the owner's) would wait for it to
// stop. What waits meanwhile waits in the kernel's queue, which costs the relay nothing.
class ConnectionListener : public QObject
{
    Q_OBJECT
public:
    using Accepted = std::function<void(qintptr handle)>;
    static constexpr int kPerPass = 32;
    // How long taking connections pauses when the process has no descriptor left.
    static constexpr int kPauseMs = 100;

    explicit ConnectionListener(Accepted accepted, QObject *parent = nullptr);
    ~ConnectionListener() override;

    // Listens on `address` (a fresh port for 0) with room for `backlog` connections in the
    // kernel's queue; the port, or 0 when it cannot listen.
    quint16 listen(const QHostAddress &address, quint16 port, int backlog);

Q_SIGNALS:
    // No descriptor was left for a connection: taking them goes on `kPauseMs` later.
    void outOfDescriptors();

private:
    void takeSome();
    void pause();

    Accepted _accepted;
    int _descriptor = -1;
    QSocketNotifier *_notifier = nullptr;
};

} // namespace tessary::localrelay
