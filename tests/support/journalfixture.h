#pragma once

// A private agent profile folder ("CODEX_HOME") with session journals written the way the
// real agent writes them, for the tests of the offline history reader and of VS Code chats.

#include "common/json.h"

#include "scopedenv.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QStringList>

namespace tessary::test {

// One journal line: {"timestamp", "type", "payload"}.
inline QByteArray journalLine(const char *type, const Json &payload)
{
    Json record = Json::object();
    record["timestamp"] = "2026-12-14T13:06:04.000Z";
    record["type"] = type;
    record["payload"] = payload;
    return compactJsonBytes(record) + '\n';
}

inline QByteArray taskEvent(const char *type)
{
    Json payload = Json::object();
    payload["type"] = type;
    payload["turn_id"] = "turn";
    return journalLine("event_msg", payload);
}

inline QByteArray sessionMeta(const QString &threadId)
{
    Json payload = Json::object();
    payload["id"] = toStd(threadId);
    payload["originator"] = "codex_vscode";
    payload["source"] = "vscode";
    return journalLine("session_meta", payload);
}

class AgentProfile
{
public:
    AgentProfile()
        : _env("CODEX_HOME", _dir.path().toUtf8())
    {
        QDir().mkpath(sessions());
    }

    QString path() const { return _dir.path(); }
    QString sessions() const { return _dir.path() + QStringLiteral("/sessions"); }

    // Writes "<folder>/rollout-…-<thread>.jsonl" under the profile and gives its path.
    QString journal(const QString &threadId, const QList<QByteArray> &lines,
                    const QString &folder = QStringLiteral("sessions/2026/12/14")) const
    {
        const QString directory = _dir.path() + QLatin1Char('/') + folder;
        QDir().mkpath(directory);
        const QString file = directory + QStringLiteral("/rollout-2026-12-14T13-06-04-") + threadId + QStringLiteral(".jsonl");
        QFile out(file);
        out.open(QIODevice::WriteOnly | QIODevice::Truncate);
        out.write(sessionMeta(threadId));
        for (const QByteArray &line : lines)
            out.write(line);
        return file;
    }

private:
    TempDir _dir;
    ScopedEnv _env;
};

} // namespace tessary::test
