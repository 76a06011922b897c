#pragma once

// The relay's history family as the tests' relay serves it: the public catalogue, work
// list and archives are those of the host "host-1" unless a test names another, a caller
// without a session uploads as that host, and what was posted is kept.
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

protected:
    std::optional<QString> uploader(const StandinRequest &request) const override;

private:
    RelayStandin &_standin;
};

} // namespace tessary::test
