#pragma once

#include <QString>

namespace tessary {

// Which relay paths carry a command that may need a signature, and what they name.
struct CommandPath
{
    enum class Kind { None, Commands, Conversation, Job };
    Kind kind = Kind::None;
    QString id;          // the conversation or job id (the fourth "/" segment)
    bool stop = false;   // a job's "/stop" rather than its "/reply"

    static CommandPath parse(const QString &path);
    // A path that aims at a command endpoint in any spelling ("/api/conversations/a/b/commands",
    // a trailing "/", a query): one that does not also parse must never be posted, since it
    // would go out without the signature its endpoint needs.
    static bool resemblesCommand(const QString &path);
};

} // namespace tessary
