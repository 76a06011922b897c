/*
 * Wraps one run's JSON record: the accessors look values up in it and the setters write straight
 * into it. A record comes either from outside, after its required texts and status are checked, or
 * from a fresh run built key by key. A fresh run's status and a later status change are not
 * compared with the status list, but a text outside it is refused at the next read.
 */
#include "tools/scheduledrun.h"

#include "common/failure.h"
#include "common/isotime.h"

#include <QStringList>

namespace tessary {

namespace {

// A new status has to be added here, and to unresolvedStatus too if its outcome is still open.
const QStringList kStatuses = {
    QStringLiteral("accepted"), QStringLiteral("running"), QStringLiteral("unknown"),
    QStringLiteral("completed"), QStringLiteral("failed"), QStringLiteral("interrupted"),
    QStringLiteral("expired"), QStringLiteral("acknowledged"),
};

bool isText(const Json &object, const char *key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string();
}

} // namespace

ScheduledRun::ScheduledRun(Json record)
    : _record(std::move(record))
{
}

ScheduledRun ScheduledRun::read(const Json &object)
{
    // The tests run left to right, so the status is compared with the list only once it is known
    // to be text. The title, the turn and the times are not checked.
    if (!object.is_object() || !isText(object, "id") || !isText(object, "job_id") || !isText(object, "thread_id")
        || !isText(object, "status") || !knownStatus(jsonString(object, "status")))
        throw Failure(QStringLiteral("Неверная запись запуска"));
    return ScheduledRun(object);
}

ScheduledRun ScheduledRun::make(const QString &id, const QString &jobId, const QString &title,
                                const QString &threadId, const QDateTime &dueAt, const QDateTime &startedAt,
                                const QString &status)
{
    Json record = Json::object();
    record["id"] = toStd(id);
    record["job_id"] = toStd(jobId);
    record["title"] = toStd(title);
    record["thread_id"] = toStd(threadId);
    // Present as null from the start, so setTurnId later replaces a value instead of adding a key.
    record["turn_id"] = nullptr;
    record["due_at"] = toStd(isoUtc(dueAt));
    record["started_at"] = toStd(isoUtc(startedAt));
    record["status"] = toStd(status);
    return ScheduledRun(std::move(record));
}

QString ScheduledRun::id() const
{
    return jsonString(_record, "id");
}

QString ScheduledRun::jobId() const
{
    return jsonString(_record, "job_id");
}

QString ScheduledRun::threadId() const
{
    return jsonString(_record, "thread_id");
}

QString ScheduledRun::status() const
{
    return jsonString(_record, "status");
}

// A stored number 42 comes back as "42", its JSON text.
std::optional<QString> ScheduledRun::turnId() const
{
    const auto found = _record.find("turn_id");
    if (found == _record.end() || found->is_null())
        return std::nullopt;
    // A turn id of another type never equals an agent's turn id, but still counts as set.
    return found->is_string() ? fromStd(found->get<std::string>()) : fromStd(found->dump());
}

void ScheduledRun::setStatus(const QString &status)
{
    _record["status"] = toStd(status);
}

void ScheduledRun::setTurnId(const QString &turnId)
{
    _record["turn_id"] = toStd(turnId);
}

void ScheduledRun::setFinishedAt(const QDateTime &time)
{
    _record["finished_at"] = toStd(isoUtc(time));
}

bool ScheduledRun::knownStatus(const QString &status)
{
    return kStatuses.contains(status);
}

// Any other text, even one outside the list, counts as resolved.
bool ScheduledRun::unresolvedStatus(const QString &status)
{
    return status == QLatin1String("accepted") || status == QLatin1String("running")
        || status == QLatin1String("unknown");
}

} // namespace tessary
