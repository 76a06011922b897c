#pragma once

#include "common/json.h"
#include "localrelay/relayrequest.h"

#include <QString>

namespace tessary::localrelay {

class AuthRoutes;

// Browser sign-in flows ("/api/auth/flows…"): a flow is begun with a secret and a result
// key, then polled, acknowledged or cancelled with that secret; a flow that was completed
// ("phase" "complete", its result sealed under its result key in "sealed") answers that
// result. The flows are AuthRoutes'.
class FlowRoutes
{
public:
    explicit FlowRoutes(AuthRoutes &auth);

private:
    void add();

    AuthRoutes &_auth;
};

} // namespace tessary::localrelay
