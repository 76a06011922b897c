#include "relay/commandpath.h"

#include "common/exactpattern.h"

#include <QRegularExpression>

namespace tessary {

CommandPath CommandPath::parse(const QString &path)
{
    // An id holds no "/" and no blank or line feed; a path with one only resembles a
    // command and is refused.
    static const QRegularExpression conversation = exactPattern(QStringLiteral("/api/conversations/[^/\\s]+/commands"));
    static const QRegularExpression job = exactPattern(QStringLiteral("/api/jobs/[^/\\s]+/(stop|reply)"));
    CommandPath result;
    if (path == QLatin1String("/api/commands")) {
        result.kind = Kind::Commands;
    } else if (conversation.match(path).hasMatch()) {
        result.kind = Kind::Conversation;
        result.id = path.split(QLatin1Char('/')).value(3);
    } else if (const auto match = job.match(path); match.hasMatch()) {
        result.kind = Kind::Job;
        result.id = path.split(QLatin1Char('/')).value(3);
        result.stop = match.captured(1) == QLatin1String("stop");
    }
    return result;
}

bool CommandPath::resemblesCommand(const QString &path)
{
    // Anything after the endpoint's name but another letter of a name still aims at it,
    // a line feed included.
    static const QRegularExpression command = exactPattern(
        QStringLiteral("/*api/+(?:commands|conversations/.*/commands|jobs/.*/(?:stop|reply))(?:[^A-Za-z0-9_-].*)?"),
        QRegularExpression::DotMatchesEverythingOption);
    return command.match(path).hasMatch();
}

} // namespace tessary
