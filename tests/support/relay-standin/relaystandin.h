#pragma once

// The tests reach the local relay under their own names: one implementation, see localrelay/.
#include "localrelay/relayserver.h"

namespace tessary::test {
using RelayStandin = localrelay::RelayServer;
}
