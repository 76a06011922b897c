#pragma once

// Signed commands: "prepare" signs this device's own command intents, "dispatch" admits
// a relayed command only when its envelope proves a current grant of this network's
// owner, a signature of the grant's subject over exactly this intent, a valid time
// window and a command id never admitted before.

#include "brokerstore.h"

#include <functional>
#include <string>

namespace broker {

class CommandGate
{
public:
    CommandGate(BrokerStore &store, std::function<long long()> clock);

    Json prepare(const Json &request) const;
    Json admit(const Json &request, std::string &commandKey);
    Json finish(const Json &request, const std::string &commandKey);
    void abandon(const std::string &commandKey);

private:
    std::string admissionCode(const Json &intent, const Json &envelope, long long &expires) const;
    std::string grantCode(const Json &intent, const Json &grantBody) const;
    std::string commandCode(const Json &intent, const Json &grantBody, const Json &body) const;

    BrokerStore &_store;
    std::function<long long()> _clock;
};

} // namespace broker
