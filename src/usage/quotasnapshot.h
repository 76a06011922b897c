#pragma once

#include "common/json.h"

#include <QDateTime>
#include <optional>

namespace tessary {

// The quota snapshot the controller keeps and the relay link publishes:
// {"buckets", "checked_at"} after a good read or update, plus "error" after a failed read.
// Each step gives a new snapshot; the controller stamps `now` from its own clock.
class QuotaSnapshot
{
public:
    static QString errorText();

    // The snapshot made from a successful "account/rateLimits/read" answer.
    static Json fromRead(const Json &answer, const QDateTime &now);
    // The previous snapshot kept as it is, with "error" added: old limits stay visible.
    static Json withError(const Json &snapshot);
    // A read refused because the account has no limits to read (signed in without a
    // ChatGPT plan, or a provider of its own): nothing failed. What the updates brought
    // stays, the check is stamped, and a previous error is dropped.
    static Json withoutLimits(const Json &snapshot, const QDateTime &now);
    // An "account/rateLimits/updated" notification merged in: each new bucket replaces
    // every current bucket with its id and goes to the end; a previous error is dropped.
    static Json withUpdate(const Json &snapshot, const Json &params, const QDateTime &now);

    // UTC, ISO 8601 with milliseconds and "Z".
    static QString checkedAtText(const QDateTime &time);
    // "checked_at" as a time, or none when it is absent or does not parse.
    static std::optional<QDateTime> checkedAt(const Json &snapshot);
    // Stale from three whole minutes after the check on.
    static bool isStale(const QDateTime &checked, const QDateTime &now);
    // The buckets of a snapshot; absent or malformed counts as none.
    static Json buckets(const Json &snapshot);
};

} // namespace tessary
