#include "localrelay/peeruser.h"

#include <QFile>
#include <arpa/inet.h>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tessary::localrelay {
namespace {

// The port of an "ADDRESS:PORT" column (hexadecimal), or -1.
int portOf(const QByteArray &column)
{
    const qsizetype colon = column.lastIndexOf(':');
    bool ok = false;
    const int port = colon < 0 ? -1 : column.mid(colon + 1).toInt(&ok, 16);
    return ok ? port : -1;
}

// An address as the kernel's socket id holds it (network order); false for other families.
bool putAddress(const QHostAddress &address, __be32 *into, quint8 &family)
{
    bool v4 = false;
    const quint32 ipv4 = address.toIPv4Address(&v4);
    if (v4 && address.protocol() == QAbstractSocket::IPv4Protocol) {
        family = AF_INET;
        into[0] = htonl(ipv4);
        return true;
    }
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return false;
    family = AF_INET6;
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    std::memcpy(into, bytes.c, 16);
    return true;
}

// The netlink socket a lookup is asked on, made once for each thread that asks (the
// relay's listener above all), so that no answer is read by another thread than the one
// that asked.
int diagSocket()
{
    thread_local const int fd = [] {
        const int made = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (made >= 0) {
            timeval wait{1, 0};
            ::setsockopt(made, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        }
        return made;
    }();
    return fd;
}

struct DiagRequest
{
    nlmsghdr header;
    inet_diag_req_v2 request;
};

} // namespace

std::optional<uint> PeerUser::find(const QByteArray &table, quint16 peerPort, quint16 relayPort)
{
    const QList<QByteArray> lines = table.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> columns = lines[i].simplified().split(' ');
        if (columns.size() < 8)
            continue;
        if (portOf(columns[1]) != peerPort || portOf(columns[2]) != relayPort)
            continue;
        bool ok = false;
        const uint uid = columns[7].toUInt(&ok);
        if (ok)
            return uid;
    }
    return std::nullopt;
}

// The kernel is asked for the one socket whose local end is the peer's and whose remote
// end is the relay's: a lookup in its table, not a listing of every socket of the machine
// (which grows with every connection anybody holds, and a crowd of connections would make
// each new one cost the relay's thread as much as all the others together).
PeerUser::Lookup PeerUser::ask(const QHostAddress &peer, quint16 peerPort, const QHostAddress &relay, quint16 relayPort)
{
    const int fd = diagSocket();
    if (fd < 0)
        return {};
    DiagRequest ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    thread_local quint32 sequence = 0;
    ask.header.nlmsg_seq = ++sequence;
    quint8 family = 0;
    quint8 relayFamily = 0;
    if (!putAddress(peer, ask.request.id.idiag_src, family) || !putAddress(relay, ask.request.id.idiag_dst, relayFamily)
        || family != relayFamily)
        return {true, std::nullopt};
    ask.request.sdiag_family = family;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = ~0u;
    ask.request.id.idiag_sport = htons(peerPort);
    ask.request.id.idiag_dport = htons(relayPort);
    ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) != ssize_t(sizeof ask))
        return {};
    alignas(nlmsghdr) char answer[8192];
    for (;;) {
        const ssize_t got = ::recv(fd, answer, sizeof answer, 0);
        if (got <= 0)
            return {};
        unsigned int left = unsigned(got);
        for (auto *message = reinterpret_cast<nlmsghdr *>(answer); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
            // An answer to an earlier question that timed out is passed over.
            if (message->nlmsg_seq != ask.header.nlmsg_seq)
                continue;
            if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY && message->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return {true, static_cast<const inet_diag_msg *>(NLMSG_DATA(message))->idiag_uid};
            // The kernel says it holds no such socket (or cannot say): what it said counts.
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(message));
                return {error->error == -ENOENT, std::nullopt};
            }
            return {};
        }
    }
}

std::optional<uint> PeerUser::of(const QHostAddress &peer, quint16 peerPort, const QHostAddress &relay, quint16 relayPort)
{
    if (peerPort == 0 || relayPort == 0)
        return std::nullopt;
    const Lookup asked = ask(peer, peerPort, relay, relayPort);
    if (asked.answered)
        return asked.uid;
    // A kernel that answers no such lookups still lists its sockets.
    for (const char *path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(path));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        if (const std::optional<uint> found = find(file.readAll(), peerPort, relayPort))
            return found;
    }
    return std::nullopt;
}

std::optional<uint> PeerUser::of(quint16 peerPort, quint16 relayPort)
{
    return of(QHostAddress(QHostAddress::LocalHost), peerPort, QHostAddress(QHostAddress::LocalHost), relayPort);
}

QString PeerUser::source(const QHostAddress &peer, quint16 peerPort, const QHostAddress &relay, quint16 relayPort)
{
    const std::optional<uint> uid = of(peer, peerPort, relay, relayPort);
    return uid ? QStringLiteral("user:%1").arg(*uid) : QStringLiteral("unknown");
}

QString PeerUser::source(quint16 peerPort, quint16 relayPort)
{
    return source(QHostAddress(QHostAddress::LocalHost), peerPort, QHostAddress(QHostAddress::LocalHost), relayPort);
}

} // namespace tessary::localrelay
