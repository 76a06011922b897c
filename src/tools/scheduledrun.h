#pragma once

#include "common/json.h"

#include <QDateTime>
#include <QString>
#include <optional>

namespace tessary {

// One run of a scheduled job, held as the JSON record it was read or made as, so keys
// this program does not know survive a load and a rewrite.
class ScheduledRun
{
public:
    // Checks "id", "job_id", "thread_id" (texts) and "status" (one of the eight);
    // throws Failure otherwise.
    static ScheduledRun read(const Json &object);
    // A new run in the key order "id", "job_id", "title", "thread_id", "turn_id",
    // "due_at", "started_at", "status".
    static ScheduledRun make(const QString &id, const QString &jobId, const QString &title, const QString &threadId,
                             const QDateTime &dueAt, const QDateTime &startedAt, const QString &status);

    QString id() const;
    QString jobId() const;
    QString threadId() const;
    QString status() const;
    // None while "turn_id" is null or missing.
    std::optional<QString> turnId() const;
    bool isUnresolved() const { return unresolvedStatus(status()); }

    void setStatus(const QString &status);
    void setTurnId(const QString &turnId);
    void setFinishedAt(const QDateTime &time);

    const Json &toJson() const { return _record; }

    static bool knownStatus(const QString &status);
    // "accepted", "running" and "unknown": the outcome is still open.
    static bool unresolvedStatus(const QString &status);

private:
    explicit ScheduledRun(Json record);
    Json _record;
};

} // namespace tessary
