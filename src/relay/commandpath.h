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
};

} // namespace tessary
