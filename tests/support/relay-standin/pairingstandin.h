#pragma once

#include "common/json.h"
#include "relay-standin/authstandin.h"
#include "relay-standin/relaystandin.h"

#include <map>
#include <vector>

namespace tessary::test {

// The relay's device and pairing families on a stand-in relay: "/api/devices…",
// "/api/network/profile", "/api/security/pairings/…" and "/api/security/restored-grants".
// The caller is the device of the session its bearer token belongs to (AuthStandin).
class PairingStandin
{
public:
    PairingStandin(RelayStandin &relay, AuthStandin &auth);

    // A device record as the relay lists it: "Устройство <id>", a Linux computer.
    static Json record(const char *id, bool trusted);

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
    QString caller(const StandinRequest &request) const;
    void addDevices();
    void addPairings();
    StandinReply submit(const StandinRequest &request);
    StandinReply respond(const StandinRequest &request);
    StandinReply result(const StandinRequest &request);

    RelayStandin &_relay;
    AuthStandin &_auth;
};

} // namespace tessary::test
