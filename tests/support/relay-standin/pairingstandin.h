#pragma once

#include "localrelay/deviceroutes.h"
#include "relay-standin/standinrequest.h"
#include "relay-standin/relaystandin.h"

namespace tessary::test {
using PairingStandin = localrelay::DeviceRoutes;
}
