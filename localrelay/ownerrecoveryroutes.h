#pragma once

#include "common/json.h"
#include "localrelay/authroutes.h"
#include "localrelay/fairbudget.h"
#include "localrelay/relayserver.h"

#include <QString>
#include <map>
#include <vector>

namespace tessary::localrelay {

class DeviceRoutes;

// The relay's owner-recovery family ("/api/auth/owner-recovery/…"): the
// status of the caller's installation, a recovery context bound to its key and network, the
// signed proof checked with Ed25519 against that exact context, and the result of a request
// whose answer was lost (one never admitted is "not_admitted" with "no_effect"). An admitted
// recovery makes the device trusted in the account, so only the network's owner device may
// recover.
class OwnerRecoveryRoutes
{
public:
    OwnerRecoveryRoutes(RelayServer &relay, AuthRoutes &auth, DeviceRoutes *pairing = nullptr);
    virtual ~OwnerRecoveryRoutes() = default;

    // Drops requests older than an hour (the oldest first, without a look through the rest).
    void prune();

    // What is kept: a device's newest requests, and so many per user of the computer, per
    // network and in all.
    static constexpr int kRequestsPerDevice = 4;
    static constexpr int kRequestsPerUser = 256;
    static constexpr int kRequestsPerNetwork = 64;
    static constexpr int kRequestsInAll = 2048;

protected:
    // A device's public key as the relay knows it: its record's, else the key it last
    // proved in a remembered sign-in.
    virtual QString keyOf(const QString &device) const;
    // Whether the device is its network's owner device.
    virtual bool mayRecover(const QString &device) const;

private:
    friend class RoutesSeam;
    RelayReply status(const RelayRequest &request);
    RelayReply begin(const RelayRequest &request);
    RelayReply finish(const RelayRequest &request);
    RelayReply result(const RelayRequest &request);
    Json receiptOf(const QString &id) const;
    const Json *sessionOf(const RelayRequest &request) const;

    void forget(const QString &id);

    RelayServer &_relay;
    AuthRoutes &_auth;
    DeviceRoutes *_pairing;
    // Requests by id: {"device", "network", "context", and once admitted "receipt"}.
    std::map<QString, Json> _requests;
    std::multimap<qint64, QString> _byAge;                  // request ids by when they began
    std::map<QString, std::vector<QString>> _byDevice;      // each device's, oldest first
    FairBudget _shares{{kRequestsPerUser, kRequestsPerNetwork, kRequestsInAll}};
};

} // namespace tessary::localrelay
