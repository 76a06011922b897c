#pragma once

#include "common/json.h"

#include <QtGlobal>
#include <functional>
#include <optional>

namespace tessary {

// The two time rules of relay sign-in: whether a signed sign-in context may be signed
// now, and whether an access token is close enough to its expiry to renew it. The clock
// gives microseconds since the epoch; production reads the wall clock, tests their own.
using AuthClock = std::function<qint64()>;
qint64 systemAuthClock();

// Completes when the context's "issued" and "expires" may be signed now; otherwise throws
// FormatFailure with a message that tells the person which way the device clock is off.
void validateAuthChallengeTime(const Json &context, const AuthClock &clock = systemAuthClock);

// True when the access expiry (seconds since the epoch; none counts as 0) is at most
// 210 seconds away, so a missing expiry always asks for renewal.
bool shouldRefreshAuthAccess(std::optional<double> expiry, const AuthClock &clock = systemAuthClock);

} // namespace tessary
