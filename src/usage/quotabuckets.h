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
// value is not a record with a finite "usedPercent" from 0 to 100.
Json quotaWindowRecord(const Json &window);

} // namespace tessary
