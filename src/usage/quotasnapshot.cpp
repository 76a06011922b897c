/*
 * Builds each new quota snapshot from the previous one and the agent's latest answer, without
 * changing its input. Reads and updates both pass through quotaBuckets(), and the steps that keep
 * old limits take them through buckets(), so a malformed snapshot simply starts again from an
 * empty list. Except for withError(), each step builds a fresh object, which is how an earlier
 * "error" disappears.
 */
#include "usage/quotasnapshot.h"

#include "usage/quotabuckets.h"

namespace tessary {

QString QuotaSnapshot::errorText()
{
    return QStringLiteral("Не удалось обновить лимиты Codex");
}

Json QuotaSnapshot::fromRead(const Json &answer, const QDateTime &now)
{
    Json snapshot = Json::object();
    snapshot["buckets"] = quotaBuckets(answer);
    snapshot["checked_at"] = toStd(checkedAtText(now));
    return snapshot;
}

Json QuotaSnapshot::withError(const Json &snapshot)
{
    Json result = snapshot.is_object() ? snapshot : Json::object();
    result["error"] = toStd(errorText());
    return result;
}

Json QuotaSnapshot::withoutLimits(const Json &snapshot, const QDateTime &now)
{
    Json result = Json::object();
    result["buckets"] = buckets(snapshot);
    result["checked_at"] = toStd(checkedAtText(now));
    return result;
}

Json QuotaSnapshot::withUpdate(const Json &snapshot, const Json &params, const QDateTime &now)
{
    Json merged = buckets(snapshot);
    // Each round filters the result of the round before, so if two new buckets share an id, the
    // later one remains. For example, [a, b] updated with a new a becomes [b, a]. An update
    // without buckets leaves the list as it was but still renews the check time.
    for (const Json &bucket : quotaBuckets(params)) {
        Json kept = Json::array();
        for (const Json &current : merged) {
            if (!(current.is_object() && current.contains("id") && current["id"] == bucket["id"]))
                kept.push_back(current);
        }
        kept.push_back(bucket);
        merged = std::move(kept);
    }
    Json result = Json::object();
    result["buckets"] = std::move(merged);
    result["checked_at"] = toStd(checkedAtText(now));
    return result;
}

QString QuotaSnapshot::checkedAtText(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

std::optional<QDateTime> QuotaSnapshot::checkedAt(const Json &snapshot)
{
    if (!snapshot.is_object() || !snapshot.contains("checked_at") || !snapshot["checked_at"].is_string())
        return std::nullopt;
    const QDateTime time = QDateTime::fromString(fromStd(snapshot["checked_at"].get<std::string>()), Qt::ISODateWithMs);
    if (!time.isValid())
        return std::nullopt;
    return time;
}

bool QuotaSnapshot::isStale(const QDateTime &checked, const QDateTime &now)
{
    // The division drops the unfinished minute: 2 min 59.999 s gives 2 and is still fresh, 3 min
    // gives 3 and is stale. A check time ahead of the clock gives zero or less, so it is fresh
    // too.
    const qint64 wholeMinutes = checked.msecsTo(now) / 60000;
    return wholeMinutes > 2;
}

Json QuotaSnapshot::buckets(const Json &snapshot)
{
    if (snapshot.is_object() && snapshot.contains("buckets") && snapshot["buckets"].is_array())
        return snapshot["buckets"];
    return Json::array();
}

} // namespace tessary
