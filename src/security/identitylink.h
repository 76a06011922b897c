#pragma once

#include "common/json.h"

#include <QString>
#include <QUrl>
#include <QCoroTask>
#include <optional>

namespace tessary {

// What the browser sign-in needs of the relay link. The relay link lives above this
// library, so it hands itself in through this interface.
class IdentityLink
{
public:
    virtual ~IdentityLink() = default;

    // GET without a body, POST of the body as JSON with one; relay failures pass through.
    virtual QCoro::Task<Json> call(QString path, std::optional<Json> body) = 0;
    virtual QUrl base() const = 0;
    virtual bool signedIn() const = 0;
    virtual bool controlOnly() const = 0;
    virtual QString profileDirectory() const = 0;
    virtual bool accountChangeBlocked() const = 0;
    virtual std::optional<QString> stepUp() const = 0;
    virtual std::optional<double> stepUpExpires() const = 0;
    virtual void setStepUp(std::optional<QString> token, std::optional<double> expires) = 0;
    // Takes over a sign-in result; its failures pass through.
    virtual QCoro::Task<> adoptIdentity(Json identity) = 0;
};

} // namespace tessary
