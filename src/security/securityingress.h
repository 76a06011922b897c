#pragma once

#include "common/json.h"

#include <QCoroTask>
#include <QString>
#include <functional>
#include <optional>

namespace tessary {

// The signed-command gate: `prepare` signs a command intent into an envelope,
// `dispatch` admits a relayed command, runs its effect at most once and confirms it.
class SecurityIngress
{
public:
    using Effect = std::function<QCoro::Task<>()>;

    virtual ~SecurityIngress() = default;
    virtual QCoro::Task<Json> prepare(Json intent) = 0;
    virtual QCoro::Task<> dispatch(Json intent, std::optional<QString> envelopeText, Effect effect) = 0;
};

} // namespace tessary
