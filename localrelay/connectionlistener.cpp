#include "localrelay/connectionlistener.h"

#include <QSocketNotifier>
#include <QTimer>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessary::localrelay {

ConnectionListener::ConnectionListener(Accepted accepted, QObject *parent)
    : QObject(parent)
    , _accepted(std::move(accepted))
{
}

ConnectionListener::~ConnectionListener()
{
    delete _notifier;
    if (_descriptor >= 0)
        ::close(_descriptor);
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
    if (::bind(descriptor, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 || ::listen(descriptor, backlog) != 0
        || ::getsockname(descriptor, reinterpret_cast<sockaddr *>(&local), &size) != 0) {
        ::close(descriptor);
        return 0;
    }
    _descriptor = descriptor;
    _notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &ConnectionListener::takeSome);
    return ntohs(local.sin_port);
}

// What is left in the kernel's queue makes the notifier fire again in the next pass.
void ConnectionListener::takeSome()
{
    for (int taken = 0; taken < kPerPass; ++taken) {
        const int handle = ::accept4(_descriptor, nullptr, nullptr, SOCK_CLOEXEC);
        if (handle >= 0) {
            _accepted(handle);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
            continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            pause();
            Q_EMIT outOfDescriptors();
        }
        return;
    }
}

void ConnectionListener::pause()
{
    _notifier->setEnabled(false);
    QTimer::singleShot(kPauseMs, _notifier, [notifier = _notifier] { notifier->setEnabled(true); });
}

} // namespace tessary::localrelay
