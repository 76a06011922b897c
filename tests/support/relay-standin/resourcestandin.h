#pragma once

// The relay's device resource family as the tests' relay serves it: a device's capabilities
// a test sets (a device not listed is answered as the relay would), uploaded audio a test
// reads or changes, a call before each audio download, and a delivered action sent again.
#include "localrelay/resourceroutes.h"
#include "relay-standin/relaystandin.h"
#include "relay-standin/routesseam.h"
#include "relay-standin/standinrequest.h"

namespace tessary::test {

class ResourceStandin : public localrelay::ResourceRoutes
{
public:
    ResourceStandin(RelayStandin &relay, localrelay::AuthRoutes &auth)
        : ResourceRoutes(relay, auth)
        , actions(localrelay::RoutesSeam::actionsOf(*this))
        , audio(localrelay::RoutesSeam::audioOf(*this))
    {
        relay.override("GET", QStringLiteral("/api/resource-capabilities/([^/]+)"), [this, &relay](const StandinRequest &request) {
            const auto found = capabilities.find(request.capture(1));
            const StandinReply real = relay.passOn(request);
            return real.status == 200 && found != capabilities.end() ? StandinReply::json(found->second) : real;
        });
        relay.override("GET", QStringLiteral("/api/resource-audio/([a-f0-9]{40})"), [this](const StandinRequest &request) {
            if (beforeDownload)
                beforeDownload(request.capture(1));
            return StandinReply::pass();
        });
    }

    // Sends a delivered action's frame again, exactly as before, as a relay does that lost
    // track of a delivery; false when there is none.
    bool redeliver(const QString &commandId)
    {
        const auto found = actions.find(commandId);
        if (found == actions.end())
            return false;
        deliver(found->second.frame, jsonString(found->second.packet, "host_id"));
        return true;
    }

    // Resource actions by command id.
    const std::map<QString, Action> &actions;
    // Uploaded audio by id.
    std::map<QString, QByteArray> &audio;
    std::map<QString, Json> capabilities;
    std::function<void(const QString &)> beforeDownload;
};

} // namespace tessary::test
