// The relay's listening socket taken from on a thread of its own: every connection made is
// handed to the relay's thread with the user the kernel says holds its other end, at most a
// batch at a time, and what was taken but never handed is closed with the listener (seen
// from the connection's other end).
#include "localrelay/connectionlistener.h"
#include "localrelay/peeruser.h"
#include "runsync.h"

#include <gtest/gtest.h>
#include <QThread>
#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using tessary::localrelay::ConnectionListener;
using tessary::localrelay::PeerUser;

namespace {

quint16 portOf(int descriptor, bool peer)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    const int got = peer ? ::getpeername(descriptor, reinterpret_cast<sockaddr *>(&address), &size)
                         : ::getsockname(descriptor, reinterpret_cast<sockaddr *>(&address), &size);
    return got == 0 ? ntohs(address.sin_port) : 0;
}

// A client's end of a connection to the listener.
struct Client
{
    int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    explicit Client(quint16 port)
    {
        sockaddr_in relay{};
        relay.sin_family = AF_INET;
        relay.sin_port = htons(port);
        relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(descriptor, reinterpret_cast<const sockaddr *>(&relay), sizeof relay) == 0;
    }
    ~Client() { ::close(descriptor); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    bool connected = false;
    quint16 port() const { return portOf(descriptor, false); }
    // Whether the relay's end was closed.
    bool closed() const
    {
        char byte = 0;
        const ssize_t got = ::recv(descriptor, &byte, 1, MSG_DONTWAIT);
        return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
};

// Whose the connection is, as the relay asks it.
QString userOf(qintptr handle)
{
    return PeerUser::source(portOf(int(handle), true), portOf(int(handle), false));
}

} // namespace

TEST(ConnectionListener, HandsEveryConnectionWithItsUserAtMostABatchAtATime)
{
    constexpr int kClients = 3 * ConnectionListener::kPerPass + 5;
    std::vector<std::vector<ConnectionListener::Taken>> batches;
    std::atomic<bool> askedElsewhere = false;
    const Qt::HANDLE relayThread = QThread::currentThreadId();
    ConnectionListener listener(
        [&](qintptr handle) {
            askedElsewhere = askedElsewhere || QThread::currentThreadId() != relayThread;
            return userOf(handle);
        },
        [&](std::vector<ConnectionListener::Taken> taken) {
            EXPECT_EQ(QThread::currentThreadId(), relayThread) << "handed on the thread that made the listener";
            batches.push_back(std::move(taken));
        });
    const quint16 port = listener.listen(QHostAddress(QHostAddress::LocalHost), 0, 1024);
    ASSERT_NE(port, 0);
    // All connections are made before the relay's thread runs: the kernel holds them.
    std::vector<std::unique_ptr<Client>> clients;
    std::set<quint16> ports;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(clients.back()->connected) << i;
        ports.insert(clients.back()->port());
    }
    std::size_t handed = 0;
    ASSERT_TRUE(tessary::test::spinUntil([&] {
        handed = 0;
        for (const auto &batch : batches)
            handed += batch.size();
        return handed >= std::size_t(kClients);
    })) << handed << " of " << kClients;
    EXPECT_TRUE(askedElsewhere) << "the user is asked off the relay's thread";
    EXPECT_GE(batches.size(), std::size_t(4));
    const QString me = QStringLiteral("user:%1").arg(::getuid());
    for (const auto &batch : batches) {
        EXPECT_LE(batch.size(), std::size_t(ConnectionListener::kPerPass));
        for (const ConnectionListener::Taken &each : batch) {
            EXPECT_EQ(each.user, me);
            EXPECT_EQ(ports.erase(portOf(int(each.handle), true)), 1u) << "each client's connection, once";
            ::close(int(each.handle));
        }
    }
    EXPECT_TRUE(ports.empty());
}

TEST(ConnectionListener, ClosesWhatItTookAndNeverHanded)
{
    std::atomic<int> asked = 0;
    std::vector<std::unique_ptr<Client>> clients;
    {
        ConnectionListener listener(
            [&](qintptr handle) {
                ++asked;
                return userOf(handle);
            },
            [](std::vector<ConnectionListener::Taken>) { ADD_FAILURE() << "handed while the relay's thread never ran"; });
        const quint16 port = listener.listen(QHostAddress(QHostAddress::LocalHost), 0, 64);
        ASSERT_NE(port, 0);
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<Client>(port));
            ASSERT_TRUE(clients.back()->connected);
        }
        // The first is taken on the listener's thread, which then waits for the relay's
        // thread to take it; that thread runs no event meanwhile.
        for (int waited = 0; asked == 0 && waited < 10000; waited += 5)
            ::usleep(5000);
        ASSERT_GE(asked.load(), 1);
        EXPECT_FALSE(clients[0]->closed());
    }
    // The one taken is closed by the listener, those still in the kernel's queue with it.
    for (const auto &client : clients)
        EXPECT_TRUE(client->closed());
}
