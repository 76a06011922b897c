#include "localrelay/connectionlistener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessary::localrelay {

ConnectionListener::ConnectionListener(Who who, Accepted accepted, QObject *parent)
    : QObject(parent)
    , _who(std::move(who))
    , _accepted(std::move(accepted))
{
}

// Connections taken and never handed (the relay ends) are closed with the listener.
ConnectionListener::~ConnectionListener()
{
    _stopping = true;
    if (_thread.joinable()) {
        wake();
        _thread.join();
    }
    for (const Taken &each : _ready)
        ::close(int(each.handle));
    if (_descriptor >= 0)
        ::close(_descriptor);
    if (_wake >= 0)
        ::close(_wake);
}

quint16 ConnectionListener::listen(const QHostAddress &address, quint16 port, int backlog)
{
    if (_descriptor >= 0 || address.protocol() != QAbstractSocket::IPv4Protocol)
        return 0;
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return 0;
    // A relay started again at once finds its port free while the old connections linger.
    const int reuse = 1;
    ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(address.toIPv4Address());
    socklen_t size = sizeof local;
    const int wakeUp = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeUp < 0 || ::bind(descriptor, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0
        || ::listen(descriptor, backlog) != 0 || ::getsockname(descriptor, reinterpret_cast<sockaddr *>(&local), &size) != 0) {
        ::close(descriptor);
        if (wakeUp >= 0)
            ::close(wakeUp);
        return 0;
    }
    _descriptor = descriptor;
    _wake = wakeUp;
    _thread = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "relay-listener");
        run();
    });
    return ntohs(local.sin_port);
}

// A batch is taken, handed to the relay's thread, and the next one taken once it was
// handed: the relay's thread sees at most one batch in each pass of its loop.
void ConnectionListener::run()
{
    while (!_stopping) {
        if (!await(true, -1))
            continue;
        std::vector<Taken> taken;
        const int stopped = takeSome(taken);
        const bool out = stopped == EMFILE || stopped == ENFILE || stopped == ENOBUFS || stopped == ENOMEM;
        // A socket that keeps failing otherwise is not asked again at once either.
        const bool pause = out || (stopped != 0 && stopped != EAGAIN && stopped != EWOULDBLOCK);
        if (taken.empty() && !out) {
            if (pause)
                await(false, kPauseMs);
            continue;
        }
        {
            const std::lock_guard<std::mutex> hold(_lock);
            _ready = std::move(taken);
            _outOfDescriptors = out;
            _handing = true;
        }
        QMetaObject::invokeMethod(this, &ConnectionListener::hand, Qt::QueuedConnection);
        for (;;) {
            {
                const std::lock_guard<std::mutex> hold(_lock);
                if (!_handing || _stopping)
                    break;
            }
            await(false, -1);
        }
        if (pause && !_stopping)
            await(false, kPauseMs);
    }
}

// Waits for the listening socket (when `listening`) or a wake-up, at most `ms` (-1: as
// long as it takes); true when connections wait to be taken.
bool ConnectionListener::await(bool listening, int ms)
{
    pollfd watched[2] = {{_wake, POLLIN, 0}, {_descriptor, POLLIN, 0}};
    if (::poll(watched, listening ? 2 : 1, ms) <= 0)
        return false;
    if (watched[0].revents & POLLIN) {
        eventfd_t count = 0;
        ::eventfd_read(_wake, &count);
    }
    return listening && (watched[1].revents & POLLIN);
}

// Why it stopped taking: 0 when the batch is full, else the error of the last accept.
int ConnectionListener::takeSome(std::vector<Taken> &taken)
{
    while (int(taken.size()) < kPerPass) {
        const int handle = ::accept4(_descriptor, nullptr, nullptr, SOCK_CLOEXEC);
        if (handle >= 0) {
            taken.push_back(Taken{handle, _who(handle)});
            continue;
        }
        if (errno != EINTR && errno != ECONNABORTED && errno != EPROTO)
            return errno;
    }
    return 0;
}

void ConnectionListener::hand()
{
    std::vector<Taken> taken;
    bool out = false;
    {
        const std::lock_guard<std::mutex> hold(_lock);
        taken.swap(_ready);
        out = std::exchange(_outOfDescriptors, false);
    }
    if (!taken.empty())
        _accepted(std::move(taken));
    if (out)
        Q_EMIT outOfDescriptors();
    {
        const std::lock_guard<std::mutex> hold(_lock);
        _handing = false;
    }
    wake();
}

void ConnectionListener::wake()
{
    ::eventfd_write(_wake, 1);
}

} // namespace tessary::localrelay
