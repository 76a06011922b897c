#pragma once

#include "localrelay/resourceroutes.h"
#include "relay-standin/standinrequest.h"
#include "relay-standin/relaystandin.h"

namespace tessary::test {
using ResourceStandin = localrelay::ResourceRoutes;
}
