#pragma once

#include "common/json.h"
#include "localrelay/relayrequest.h"

#include <QString>

namespace tessary::localrelay {

class AuthRoutes;

// Browser sign-in flows ("/api/auth/flows…"): a flow is begun with a secret and a result
// key, then polled, acknowledged or cancelled with that secret; a test completes it
// (AuthRoutes::completeFlow). The flows are AuthRoutes'.
class FlowRoutes
{
public:
    explicit FlowRoutes(AuthRoutes &auth);

private:
    void add();

    AuthRoutes &_auth;
};

} // namespace tessary::localrelay
