#pragma once

#include "localrelay/relayrequest.h"

namespace tessary::test {
using StandinRequest = localrelay::RelayRequest;
using StandinReply = localrelay::RelayReply;
}
