#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <optional>

namespace tessary {

// The agent's own session journals, read only: where the agent keeps them and which task
// event a journal ended with. A journal is strict UTF-8, one JSON value per line; the task
// events are "event_msg" lines whose payload type is "task_started", "task_complete" or
// "turn_aborted".
class SessionJournal
{
public:
    // "CODEX_HOME" when set; else "HOME" (or "USERPROFILE" when "HOME" is unset) followed
    // by "/.codex"; none when neither is set.
    static std::optional<QString> agentProfileFolder(
        const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());

    // The payload type of the journal's last task event, empty when it has none. With
    // `parseEveryLine` every line must be JSON; without it a line that names none of the
    // three events is passed over unread, which keeps long journals cheap. A line that is
    // not UTF-8 or, when parsed, not JSON fails the read; so does a path that is not a
    // regular file (it is opened without following a link and without waiting).
    static QString lastTaskEvent(const QString &path, bool parseEveryLine);

    static bool isTaskEvent(const QString &type);
};

} // namespace tessary
