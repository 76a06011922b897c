#pragma once

#include "common/json.h"

namespace tessary {

// The agent's rate-limit report (the answer of "account/rateLimits/read" or the params of
// "account/rateLimits/updated") as the bucket list of the quota snapshot. Nothing here
// fails on malformed input: entries and windows without the expected form are dropped.

// A list of {"id", "name", "primary", "secondary"}: one per record entry of a non-empty
// "rateLimitsByLimitId" (its key as "limitId" unless the record carries its own), else
// the single "rateLimits" record, else none.
Json quotaBuckets(const Json &report);
// One rate-limit record as a bucket.
Json quotaBucket(const Json &limit);
// {"usedPercent", optional "windowDurationMins", optional "resetsAt"}, or null when the
// value is not a record with a finite "usedPercent" from 0 to 100. A length or a reset time
// beyond what any limit has (a window over a year, a reset after the year 9999) is dropped
// like a malformed one: the numbers come from another program, and the card draws them.
Json quotaWindowRecord(const Json &window);

// The longest window a limit may have, in minutes (366 days), and the last second a reset
// may be written for (the end of the year 9999).
inline constexpr double kLongestQuotaWindowMins = 366.0 * 24 * 60;
inline constexpr double kLatestQuotaReset = 253402300799.0;

} // namespace tessary
