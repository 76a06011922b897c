/*
 * Reduces a rate-limit report from another program to JSON of a fixed form. quotaBuckets() picks
 * the records, quotaBucket() names each one, and quotaWindowRecord() filters its two windows, so a
 * bad window becomes null while the rest of its bucket survives. Members are read only after
 * contains() has confirmed them, because operator[] on a const Json must not be given an absent
 * key.
 */
#include "usage/quotabuckets.h"

#include <cmath>

namespace tessary {

namespace {

// NaN has to be kept out here: it would slip through a test such as "below 0 or above 100", since
// both comparisons are false for it.
bool isPlainNumber(const Json &value)
{
    return value.is_number() && std::isfinite(value.get<double>());
}

// Present, finite, above 0 and at most `most`.
bool isPositiveUpTo(const Json &object, const char *key, double most)
{
    if (!object.contains(key) || !isPlainNumber(object[key]))
        return false;
    const double value = object[key].get<double>();
    return value > 0 && value <= most;
}

bool isPresent(const Json &object, const char *key)
{
    return object.contains(key) && !object[key].is_null();
}

// The text form of a scalar the agent sent where text was expected.
std::string textOf(const Json &value)
{
    return value.is_string() ? value.get<std::string>() : compactJson(value);
}

Json windowOf(const Json &limit, const char *key)
{
    return limit.contains(key) ? quotaWindowRecord(limit[key]) : Json(nullptr);
}

} // namespace

Json quotaWindowRecord(const Json &window)
{
    if (!window.is_object() || !window.contains("usedPercent"))
        return nullptr;
    const Json &used = window["usedPercent"];
    if (!isPlainNumber(used) || used.get<double>() < 0 || used.get<double>() > 100)
        return nullptr;
    Json record = Json::object();
    record["usedPercent"] = used;
    // From here on a bad value costs only its own member: a length of 0 is left out, while
    // usedPercent stays.
    if (isPositiveUpTo(window, "windowDurationMins", kLongestQuotaWindowMins))
        record["windowDurationMins"] = window["windowDurationMins"];
    if (isPositiveUpTo(window, "resetsAt", kLatestQuotaReset))
        record["resetsAt"] = window["resetsAt"];
    return record;
}

Json quotaBucket(const Json &limit)
{
    Json bucket = Json::object();
    const bool hasId = isPresent(limit, "limitId");
    bucket["id"] = hasId ? textOf(limit["limitId"]) : std::string("codex");
    if (isPresent(limit, "limitName"))
        bucket["name"] = textOf(limit["limitName"]);
    else
        bucket["name"] = hasId ? textOf(limit["limitId"]) : std::string("Codex");
    bucket["primary"] = windowOf(limit, "primary");
    bucket["secondary"] = windowOf(limit, "secondary");
    return bucket;
}

Json quotaBuckets(const Json &report)
{
    Json buckets = Json::array();
    if (!report.is_object())
        return buckets;
    if (report.contains("rateLimitsByLimitId") && report["rateLimitsByLimitId"].is_object()
        && !report["rateLimitsByLimitId"].empty()) {
        for (const auto &entry : report["rateLimitsByLimitId"].items()) {
            if (!entry.value().is_object())
                continue;
            // The key goes in first and the members are copied over it, so a limitId inside the
            // record wins.
            Json limit = Json::object();
            limit["limitId"] = entry.key();
            for (const auto &member : entry.value().items())
                limit[member.key()] = member.value();
            buckets.push_back(quotaBucket(limit));
        }
        // A non-empty map settles the matter even when none of its entries is an object: the list
        // is then empty and rateLimits is not consulted.
        return buckets;
    }
    if (report.contains("rateLimits") && report["rateLimits"].is_object())
        buckets.push_back(quotaBucket(report["rateLimits"]));
    return buckets;
}

} // namespace tessary
