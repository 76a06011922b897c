#pragma once

#include "relay/hostsession.h"
#include "relay-standin/relaystandin.h"
#include "security/linuxsecurityingress.h"
#include "runsync.h"

#include <memory>

namespace tessary::test {

// A host session asks its own security broker which resource protocol it speaks, as the
// program's host does; the relay learns it from the host's next snapshot.
inline void askBrokerForResourceProtocol(HostSession *session, const QString &securityDirectory)
{
    auto ingress = std::make_shared<LinuxSecurityIngress>(securityDirectory);
    session->setBrokerStatus([ingress]() -> QCoro::Task<Json> {
        Json request = Json::object();
        request["op"] = "status";
        co_return co_await ingress->sessionCall(request);
    });
}

// Whether a snapshot that says the host speaks the resource protocol reached the relay.
inline bool resourceProtocolPublished(const RelayStandin &relay, int timeoutMs)
{
    return spinUntil([&] {
        for (const Json &snapshot : relay.bridgeMessagesOfType("snapshot")) {
            if (snapshot.value("resource_protocol", Json()) == Json(1))
                return true;
        }
        return false;
    }, timeoutMs);
}

} // namespace tessary::test
