#pragma once

#include <sys/socket.h>
#include <unistd.h>

namespace tessary::test {

// Both ends of a local connection: the code under test is handed `held`, the test watches
// `other` to see whether the held end was closed.
struct HeldSocketPair
{
    int held = -1;
    int other = -1;
    HeldSocketPair()
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
            held = ends[0];
            other = ends[1];
        }
    }
    ~HeldSocketPair() { ::close(other); }
    HeldSocketPair(const HeldSocketPair &) = delete;
    HeldSocketPair &operator=(const HeldSocketPair &) = delete;
    // Whether the held end was closed: the other end reads its end.
    bool closed() const
    {
        char byte = 0;
        return ::recv(other, &byte, 1, MSG_DONTWAIT) == 0;
    }
};

} // namespace tessary::test
