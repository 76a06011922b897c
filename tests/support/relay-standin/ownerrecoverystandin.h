#pragma once

#include "localrelay/ownerrecoveryroutes.h"
#include "relay-standin/standinrequest.h"
#include "relay-standin/relaystandin.h"

namespace tessary::test {
using OwnerRecoveryStandin = localrelay::OwnerRecoveryRoutes;
}
