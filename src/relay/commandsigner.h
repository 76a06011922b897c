#pragma once

#include "common/json.h"

#include <QString>
#include <QCoroTask>

namespace tessary {

// The link's security component as the relay client sees it: it turns a command intent
// into the signed envelope that travels in a command's "security" field. On a console
// this is the device's own signer, on a host the local security broker's client.
class CommandSigner
{
public:
    virtual ~CommandSigner() = default;
    // Throws when the intent cannot be signed; nothing is posted then.
    virtual QCoro::Task<Json> prepare(Json intent) = 0;
};

// The 18-key command intent of a relayed command, as the security component signs it.
Json commandIntent(const Json &command, const QString &network, const QString &sender, const QString &target);

} // namespace tessary
