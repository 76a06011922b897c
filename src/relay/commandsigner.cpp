#include "relay/commandsigner.h"

#include "security/securityintent.h"

namespace tessary {

// The console signs exactly the intent that the host's broker rebuilds, so both sides
// share one builder.
Json commandIntent(const Json &command, const QString &network, const QString &sender, const QString &target)
{
    return securityIntent(command, toStd(network), toStd(sender), toStd(target));
}

} // namespace tessary
