#pragma once

// The relay's device and pairing families as the tests' relay serves them, with the bodies
// posted to "/api/devices/<id>/lifecycle" kept ("_device" added).
#include "localrelay/deviceroutes.h"
#include "relay-standin/relaystandin.h"
#include "relay-standin/standinrequest.h"

namespace tessary::test {

class PairingStandin : public localrelay::DeviceRoutes
{
public:
    PairingStandin(RelayStandin &relay, localrelay::AuthRoutes &auth)
        : DeviceRoutes(relay, auth)
    {
        relay.override("POST", QStringLiteral("/api/devices/([A-Za-z0-9_-]{1,100})/lifecycle"), [&relay, this](const StandinRequest &request) {
            const StandinReply reply = relay.passOn(request);
            if (reply.status == 200) {
                Json body = request.json();
                body["_device"] = toStd(request.capture(1));
                lifecycles.push_back(body);
            }
            return reply;
        });
    }

    std::vector<Json> lifecycles;
};

} // namespace tessary::test
