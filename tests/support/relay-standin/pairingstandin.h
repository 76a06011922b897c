#pragma once

// The relay's device and pairing families as the tests' relay serves them: device records a
// test writes (StandinDevices), and the bodies posted to "/api/devices/<id>/lifecycle" kept
// ("_device" added).
#include "localrelay/deviceroutes.h"
#include "relay-standin/relaystandin.h"
#include "relay-standin/routesseam.h"
#include "relay-standin/standindevices.h"
#include "relay-standin/standinrequest.h"

namespace tessary::test {

class PairingStandin : public localrelay::DeviceRoutes
{
public:
    PairingStandin(RelayStandin &relay, localrelay::AuthRoutes &auth)
        : DeviceRoutes(relay, auth)
        , pairings(localrelay::RoutesSeam::pairingsOf(*this))
        , devices(*this, auth, relay)
    {
        // A device without a record or a session is of the shared network.
        relay.setDeviceNetworks([this, &auth, &relay](const QString &device) {
            if (const Json *known = DeviceRoutes::device(device))
                return jsonString(*known, "_network");
            const QString network = auth.networkOfDevice(device);
            return network.isEmpty() ? relay.sharedNetwork() : network;
        });
        relay.override("POST", QStringLiteral("/api/devices/([A-Za-z0-9_-]{1,100})/lifecycle"), [&relay, this](const StandinRequest &request) {
            const StandinReply reply = relay.passOn(request);
            if (reply.status == 200) {
                Json body = request.json();
                body["_device"] = toStd(request.capture(1));
                lifecycles.push_back(body);
            }
            return reply;
        });
        relay.override("GET", QStringLiteral("/api/devices"), [&relay, this](const StandinRequest &request) {
            return RelayStandin::afterward(relay.passOn(request), [this](const StandinReply &reply) {
                Json body = tryParseJson(reply.body);
                if (reply.status != 200 || !jsonMember(body, "items").is_array())
                    return reply;
                for (Json &item : body["items"])
                    devices.showPresence(item);
                return StandinReply::json(body);
            });
        });
    }

    // A device record as the relay lists it: "Устройство <id>", a Linux computer.
    static Json record(const char *id, bool trusted)
    {
        return Json{{"id", id}, {"name", std::string("Устройство ") + id}, {"platform", "linux"}, {"trusted", trusted}};
    }

    Json *device(const QString &id) { return devices.find(id); }
    const Json *device(const QString &id) const { return DeviceRoutes::device(id); }

    // Pairings by id, for a test that changes an answer as a faulty relay would.
    std::map<QString, Json> &pairings;
    StandinDevices devices;
    std::vector<Json> lifecycles;
};

} // namespace tessary::test
