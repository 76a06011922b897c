#pragma once

#include "localrelay/authroutes.h"
#include "relay-standin/standinrequest.h"
#include "relay-standin/relaystandin.h"

namespace tessary::test {
using AuthStandin = localrelay::AuthRoutes;
}
