#pragma once

#include "localrelay/historyroutes.h"
#include "relay-standin/standinrequest.h"
#include "relay-standin/relaystandin.h"

namespace tessary::test {
using HistoryStandin = localrelay::HistoryRoutes;
}
