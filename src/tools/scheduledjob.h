#pragma once

#include "common/json.h"

#include <QDateTime>
#include <QString>
#include <optional>

namespace tessary {

// One scheduled job: a prompt for one project's agent thread, due at `nextAt` (UTC),
// once or every `intervalSeconds`. The engine moves `nextAt` and `enabled` in place.
struct ScheduledJob
{
    QString id;
    QString title;
    QString prompt;
    QString projectId;
    QString threadId;
    QDateTime nextAt;
    std::optional<qint64> intervalSeconds;
    bool enabled = true;

    // Applies every rule of a job record; throws FormatFailure(invalidText()) otherwise.
    static ScheduledJob read(const Json &object);
    // The eight keys in journal order, the next time as ISO 8601 UTC text.
    Json toJson() const;

    static QString invalidText();
    static constexpr qint64 minInterval = 300;
    static constexpr qint64 maxInterval = 31536000;
};

} // namespace tessary
