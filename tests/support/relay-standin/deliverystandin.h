#pragma once

#include "localrelay/deliveryroutes.h"
#include "relay-standin/standinrequest.h"
#include "relay-standin/relaystandin.h"

namespace tessary::test {
using DeliveryStandin = localrelay::DeliveryRoutes;
}
