#pragma once

#include "localrelay/consoleroutes.h"
#include "relay-standin/standinrequest.h"
#include "relay-standin/relaystandin.h"

namespace tessary::test {
using ConsoleStandin = localrelay::ConsoleRoutes;
}
