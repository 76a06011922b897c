#pragma once

// The relay's history family as the tests' relay serves it: what was posted and taken is
// kept for the test to read.
#include "localrelay/historyroutes.h"
#include "relay-standin/relaystandin.h"
#include "relay-standin/standinrequest.h"

namespace tessary::test {

class HistoryStandin : public localrelay::HistoryRoutes
{
public:
    explicit HistoryStandin(RelayStandin &relay);

    // What was posted and taken, in order.
    std::vector<Json> archivePosts;
    std::vector<Json> catalogPosts;
    std::vector<Json> uploads;   // {"step": "begin"|"batch"|"finish"|"load", "conversation", "body"}
    std::vector<Json> uploadsOf(const char *step) const;

private:
    RelayStandin &_standin;
};

} // namespace tessary::test
