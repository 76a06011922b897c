#pragma once

#include "common/json.h"
#include "localrelay/relayrequest.h"

#include <QString>

namespace tessary::localrelay {

class AuthRoutes;

// Installation recovery ("/api/auth/installations/…"): a device binds the key of its
// installation, and a trusted device of the same network restores a device from that key
// (the key signs the context, and the restored session is sealed to the result key). The
// bound keys and the requests under way are AuthRoutes'.
class InstallationRoutes
{
public:
    explicit InstallationRoutes(AuthRoutes &auth);

private:
    void add();
    RelayReply installationChallenge(const RelayRequest &request);
    RelayReply installationProof(const RelayRequest &request, bool restore);
    RelayReply installationResult(const RelayRequest &request);

    AuthRoutes &_auth;
};

} // namespace tessary::localrelay
