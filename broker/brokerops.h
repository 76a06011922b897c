#pragma once

// The broker's answers. Every admission decision is made here: signatures, grants,
// peers, networks, validity windows and repeated command ids.

#include "brokerstore.h"
#include "commandgate.h"

#include <functional>
#include <string>

namespace broker {

class BrokerOps
{
public:
    explicit BrokerOps(BrokerStore &store, std::function<long long()> clock);

    // Networks one broker holds owner keys for at most.
    static constexpr std::size_t kNetworkLimit = 64;

    // One request of any operation except "dispatch"; gives the reply object.
    Json answer(const Json &request);

    // "dispatch": {"admitted": true} or a refusal; on admission `commandKey` names the
    // recorded command so that `finish` can settle it.
    Json admit(const Json &request, std::string &commandKey);
    // The request that followed an admitted dispatch on the same connection.
    Json finish(const Json &request, const std::string &commandKey);
    // The connection of an admitted dispatch ended without a "finish".
    void abandon(const std::string &commandKey);

private:
    Json status() const;
    Json vaultRead(const Json &request) const;
    Json vaultWrite(const Json &request);
    Json rememberedProof(const Json &request) const;
    Json sessionProof(const Json &request) const;
    Json networkAdd(const Json &request);
    Json peerInvite(const Json &request);
    Json peerEnroll(const Json &request);
    Json peerRevoke(const Json &request);
    Json peerPublic(const Json &request) const;
    Json desktopPrepare(const Json &request) const;
    Json desktopOpen(const Json &request);
    Json desktopResult(const Json &request) const;
    // The proven key of a peer ("" and a refusal code when not proven).
    std::string peerKey(const std::string &network, const std::string &peer, std::string &code) const;
    Json enrollPacket(const Json &record, const Json &requestBody, const Json &packet);

    BrokerStore &_store;
    std::function<long long()> _clock;
    CommandGate _gate;
};

} // namespace broker
