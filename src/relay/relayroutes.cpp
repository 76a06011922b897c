#include "relay/relayroutes.h"

#include "relay/relayhttp.h"

#include <array>
#include <utility>

namespace tessary {

qint64 RelayRoutes::answerLimit(const QString &path)
{
    // The first prefix that matches decides; a route not listed is a small record.
    static const std::array<std::pair<const char *, qint64>, 7> routes = {{
        // Conversations, their archived pages and the hosts' views carry message history
        // and a snapshot's tail.
        {"/api/conversations/", kLargestRelayAnswer},
        {"/api/hosts/", kLargestRelayAnswer},
        {"/api/vscode-history/", kLargestRelayAnswer},
        // A report of token usage: up to 1,500 rows for each device of the network.
        {"/api/usage/", 16 * MiB},
        // Lists whose items quote what was sent: instructions, file names.
        {"/api/jobs", 4 * MiB},
        {"/api/transfers", 4 * MiB},
        {"/api/resource-actions", MiB},
    }};
    QString route = path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path;
    for (const auto &[prefix, limit] : routes) {
        if (route.startsWith(QLatin1String(prefix)))
            return limit;
    }
    // Devices, the account, sign-in, pairing, capabilities: records of a few kilobytes;
    // a network of a thousand devices still lists well below this.
    return MiB;
}

} // namespace tessary
