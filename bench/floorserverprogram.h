#pragma once

#include "localrelayclient.h"

#include <QProcess>
#include <memory>
#include <optional>

namespace tessary::test {

// The bench's server that only answers (floorserver), run as the owner's program beside the
// relay, and the owner's client's round trip to it: the same client, on a kept connection,
// as the owner's requests to the relay take.
class FloorServerProgram
{
public:
    ~FloorServerProgram();
    // True once it listens.
    bool start();
    // Milliseconds, the median of `samples` round trips; -1 when one was not answered.
    double roundTrip(int samples) const;

private:
    std::unique_ptr<QProcess> _process;
    std::optional<LocalRelayClient> _client;
};

} // namespace tessary::test
