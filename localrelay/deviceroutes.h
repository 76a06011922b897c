#pragma once

#include "common/json.h"
#include "localrelay/authroutes.h"
#include "localrelay/relayserver.h"

#include <map>
#include <vector>

namespace tessary::localrelay {

// The relay's device and pairing families: "/api/devices…",
// "/api/network/profile", "/api/security/pairings/…" and "/api/security/restored-grants".
// The caller is the device of the session its bearer token belongs to (AuthRoutes).
class DeviceRoutes
{
public:
    DeviceRoutes(RelayServer &relay, AuthRoutes &auth);

    // A device record as the relay lists it: "Устройство <id>", a Linux computer.
    static Json record(const char *id, bool trusted);

    // The device a sign-in to `network` with the begin body's "public_key" is: the record
    // that already holds that key, else a new one named by the body's "device_name" (with
    // the id `preferredId` when given); the first device of a network is its owner's and
    // trusted. Records made here carry their network and key in members that start with
    // "_", which "/api/devices" lists only to that network and never shows.
    AuthRoutes::Assigned assign(const QString &network, const Json &begin, const QString &preferredId);

    // The account's device records as "/api/devices" lists them.
    std::vector<Json> devices;
    // "/api/network/profile"; an empty map answers 404.
    Json profile = Json::object();
    // "/api/security/restored-grants" items.
    Json restoredGrants = Json::array();
    // Pairings by id: {"id", "peer", "target", "packet", and once answered "response"}.
    std::map<QString, Json> pairings;
    // Bodies posted to "/api/devices/<id>/lifecycle", with "_device" added.
    std::vector<Json> lifecycles;

    Json *device(const QString &id);

private:
    QString caller(const RelayRequest &request) const;
    void addDevices();
    void addPairings();
    RelayReply submit(const RelayRequest &request);
    RelayReply respond(const RelayRequest &request);
    RelayReply result(const RelayRequest &request);

    RelayServer &_relay;
    AuthRoutes &_auth;
};

} // namespace tessary::localrelay
