#include "relay/ingresscommandsigner.h"

#include "security/securityingress.h"

namespace tessary {

IngressCommandSigner::IngressCommandSigner(std::shared_ptr<SecurityIngress> ingress)
    : _ingress(std::move(ingress))
{
}

QCoro::Task<Json> IngressCommandSigner::prepare(Json intent)
{
    // The gate outlives this call even when the link drops its signer meanwhile.
    std::shared_ptr<SecurityIngress> ingress = _ingress;
    co_return co_await ingress->prepare(intent);
}

} // namespace tessary
