/*
 * Turns a JSON job record into a job and back, refusing anything outside the rules with one
 * failure text. Reading collects the fields first, through helpers that throw on a missing or
 * mistyped key, and then checks lengths and blanks, so a job reaches the caller only when it
 * passes whole. Writing checks nothing.
 */
#include "tools/scheduledjob.h"

#include "common/failurekinds.h"
#include "common/isotime.h"

namespace tessary {

namespace {

QString requiredText(const Json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        throw FormatFailure(ScheduledJob::invalidText());
    return fromStd(found->get<std::string>());
}

void require(bool rule)
{
    if (!rule)
        throw FormatFailure(ScheduledJob::invalidText());
}

// The key must be present even for a job that runs once, where it is null. Otherwise the interval
// is 300 to 31536000 seconds, both ends included.
std::optional<qint64> readInterval(const Json &object)
{
    const auto found = object.find("interval_seconds");
    require(found != object.end());
    if (found->is_null())
        return std::nullopt;
    require(found->is_number_integer());
    // An unsigned number above the maximum becomes 31536001 before any signed conversion, so 2^63
    // fails the range check below as too large.
    const qint64 seconds = found->is_number_unsigned() && found->get<quint64>() > quint64(ScheduledJob::maxInterval)
        ? ScheduledJob::maxInterval + 1
        : found->get<qint64>();
    require(seconds >= ScheduledJob::minInterval && seconds <= ScheduledJob::maxInterval);
    return seconds;
}

} // namespace

QString ScheduledJob::invalidText()
{
    return QStringLiteral("Неверное задание расписания");
}

ScheduledJob ScheduledJob::read(const Json &object)
{
    require(object.is_object());
    ScheduledJob job;
    job.id = requiredText(object, "id");
    job.title = requiredText(object, "title");
    job.prompt = requiredText(object, "prompt");
    job.projectId = requiredText(object, "project_id");
    job.threadId = requiredText(object, "thread_id");
    const auto nextAt = parseIsoTime(requiredText(object, "next_at"));
    require(nextAt.has_value());
    job.nextAt = *nextAt;
    job.intervalSeconds = readInterval(object);
    const auto enabled = object.find("enabled");
    require(enabled != object.end() && enabled->is_boolean());
    job.enabled = enabled->get<bool>();

    // Sizes count UTF-16 units, surrounding spaces included; trimming serves only to refuse blank
    // text and does not change the job.
    require(!job.id.isEmpty() && job.id.size() <= 160);
    require(!job.title.trimmed().isEmpty() && job.title.size() <= 120);
    require(!job.prompt.trimmed().isEmpty() && job.prompt.size() <= 4000);
    require(!job.projectId.isEmpty() && !job.threadId.isEmpty());
    return job;
}

Json ScheduledJob::toJson() const
{
    Json object = Json::object();
    object["id"] = toStd(id);
    object["title"] = toStd(title);
    object["prompt"] = toStd(prompt);
    object["project_id"] = toStd(projectId);
    object["thread_id"] = toStd(threadId);
    object["next_at"] = toStd(isoUtc(nextAt));
    object["interval_seconds"] = intervalSeconds ? Json(*intervalSeconds) : Json(nullptr);
    object["enabled"] = enabled;
    return object;
}

} // namespace tessary
