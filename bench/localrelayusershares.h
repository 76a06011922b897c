#pragma once

#include "localrelayprogram.h"

namespace tessary::test {

// The owner's requests on this computer's relay (a password sign-in, the device list, a
// command to its host), each on its own, idle and while one or four other users of the
// computer load the relay with many connections, TLS handshakes, host channels at their
// share or bodies trickled in at their share, each alone and all at once; with the relay's
// memory before the load and once it ended. Prints one line a load; true when every figure
// was measured, every ratio is at most 2, the owner was never refused and the memory came
// back near where it was.
class UserSharesBench
{
public:
    explicit UserSharesBench(LocalRelayProgram &relay);
    bool run();

private:
    LocalRelayProgram &_relay;
};

} // namespace tessary::test
