#pragma once

// The relay's command delivery family as the tests' relay serves it, with a delivered
// command sent again exactly as before, as a relay does that lost track of a delivery. The
// relay forgets a command's frame once its host answered it; the stand-in keeps each one
// itself, taken from the host's outbox as the command is handed to it.
#include "localrelay/authroutes.h"
#include "localrelay/consoleroutes.h"
#include "localrelay/deliveryroutes.h"
#include "relay-standin/relaystandin.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace tessary::test {

class DeliveryStandin : public localrelay::DeliveryRoutes
{
public:
    DeliveryStandin(RelayStandin &relay, localrelay::AuthRoutes &auth, localrelay::ConsoleRoutes &console)
        : DeliveryRoutes(relay, auth, console)
        , _relay(relay)
        , _auth(auth)
    {
        console.onNewCommand = [this, handOn = std::move(console.onNewCommand)](const Json &job, const Json &body,
                                                                               const QString &conversation,
                                                                               const QString &sender) {
            handOn(job, body, conversation, sender);
            remember(jsonText(job, "id"));
        };
    }

    // Sends a delivered command's frame again to its host's channels; false for a job
    // whose command never reached the outbox.
    bool redeliver(const std::string &job)
    {
        const auto found = _delivered.find(job);
        if (found == _delivered.end())
            return false;
        const QString host = found->second.first;
        _relay.sendToBridgeOf(found->second.second, [this, &host](const QString &token) {
            const Json *session = _auth.session(token);
            return session && jsonString(*session, "device_id") == host;
        });
        return true;
    }

private:
    // A command the outbox refused waits nowhere: it has no frame to send again.
    void remember(const std::string &job)
    {
        const std::optional<QByteArray> row = outbox().row(fromStd(job));
        const Json waiting = row ? tryParseJson(*row) : Json();
        if (jsonIsString(waiting, "host") && jsonIsObject(waiting, "frame"))
            _delivered[job] = {jsonString(waiting, "host"), waiting["frame"]};
    }

    RelayStandin &_relay;
    localrelay::AuthRoutes &_auth;
    std::map<std::string, std::pair<QString, Json>> _delivered;   // by job id: the host and the frame
};

} // namespace tessary::test
