#pragma once

// The relay's device resource family as the tests' relay serves it: a device's capabilities
// a test sets (a device not listed is answered as the relay would), uploaded audio a test
// reads or changes, a call before each audio download, a delivered action sent again, and
// every job state a host sent about an action (the relay keeps only the latest).
#include "localrelay/resourceroutes.h"
#include "relay-standin/relaystandin.h"
#include "relay-standin/routesseam.h"
#include "relay-standin/standinrequest.h"

#include <map>
#include <string>
#include <vector>

namespace tessary::test {

class ResourceStandin : public localrelay::ResourceRoutes
{
public:
    ResourceStandin(RelayStandin &relay, localrelay::AuthRoutes &auth)
        : ResourceRoutes(relay, auth)
        , actions(localrelay::RoutesSeam::actionsOf(*this))
        , audio(localrelay::RoutesSeam::audioOf(*this))
    {
        connect(&relay, &RelayStandin::bridgeMessageFrom, this, [this](const QString &, const Json &message) {
            if (jsonMember(message, "type") == "job_state" && jsonMember(message, "response_kind") == "resource-result-v1")
                _reports[jsonText(message, "job_id")].push_back(message);
        });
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
        deliver(commandFrame(found->second), jsonString(found->second.packet, "host_id"));
        return true;
    }

    // The job states a host sent about an action, in order.
    std::vector<Json> reportsOf(const Action &action) const
    {
        const auto found = _reports.find(action.job);
        return found == _reports.end() ? std::vector<Json>() : found->second;
    }

    // Resource actions by command id.
    const std::map<QString, Action> &actions;
    // Uploaded audio by id.
    std::map<QString, QByteArray> &audio;
    std::map<QString, Json> capabilities;
    std::function<void(const QString &)> beforeDownload;

private:
    std::map<std::string, std::vector<Json>> _reports;   // by job id
};

} // namespace tessary::test
