// Descriptors the relay turns away are closed on the closer's thread: a reset reaches the
// other end as a reset and a plain close as its end, nothing handed over is left open
// whether it was queued or closed in place past the bound, and what is still queued when
// the closer goes is closed before it is gone.
#include "localrelay/resetcloser.h"
#include "heldsocketpair.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using tessary::localrelay::ResetCloser;
using tessary::test::HeldSocketPair;

namespace {

// An accepted loopback connection: the closer gets the accepted end, the test reads the other.
struct Connection
{
    int accepted = -1;
    int client = -1;
    Connection()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
            ::close(listener);
            return;
        }
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
    }
    ~Connection() { ::close(client); }
};

// What the other end reads once the closer is done with its end: 0 for the end, -errno else.
int endSeen(int descriptor)
{
    pollfd watched{descriptor, POLLIN, 0};
    if (::poll(&watched, 1, 10000) != 1)
        return -ETIMEDOUT;
    char byte = 0;
    const ssize_t got = ::recv(descriptor, &byte, 1, 0);
    return got < 0 ? -errno : int(got);
}

} // namespace

TEST(ResetCloser, AResetReachesTheOtherEndAsAResetAndAPlainCloseAsItsEnd)
{
    ResetCloser closer;
    Connection refused;
    Connection left;
    ASSERT_GE(refused.accepted, 0);
    ASSERT_GE(left.accepted, 0);
    closer.reset(refused.accepted);
    closer.close(left.accepted);
    EXPECT_EQ(endSeen(refused.client), -ECONNRESET);
    EXPECT_EQ(endSeen(left.client), 0);
}

TEST(ResetCloser, NothingHandedOverStaysOpenPastTheBoundNorOnceTheCloserIsGone)
{
    std::vector<HeldSocketPair> pairs(200);
    {
        ResetCloser closer(2);
        for (const HeldSocketPair &pair : pairs) {
            ASSERT_GE(pair.held, 0);
            closer.reset(pair.held);
        }
    }
    int open = 0;
    for (const HeldSocketPair &pair : pairs)
        open += pair.closed() ? 0 : 1;
    EXPECT_EQ(open, 0) << "every descriptor handed over is closed once the closer is gone";
}
