#pragma once

#include "relay/commandsigner.h"

#include <memory>

namespace tessary {

class SecurityIngress;

// Hands the link's command signing to a gate of the security subsystem: the console's
// own signer, or the local security broker's client on a host.
class IngressCommandSigner : public CommandSigner
{
public:
    explicit IngressCommandSigner(std::shared_ptr<SecurityIngress> ingress);

    QCoro::Task<Json> prepare(Json intent) override;
    std::shared_ptr<SecurityIngress> ingress() const { return _ingress; }

private:
    std::shared_ptr<SecurityIngress> _ingress;
};

} // namespace tessary
