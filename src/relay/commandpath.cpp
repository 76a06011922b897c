#include "relay/commandpath.h"

#include <QRegularExpression>

namespace tessary {

CommandPath CommandPath::parse(const QString &path)
{
    static const QRegularExpression conversation(QStringLiteral("^/api/conversations/[^/]+/commands$"));
    static const QRegularExpression job(QStringLiteral("^/api/jobs/[^/]+/(stop|reply)$"));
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
    static const QRegularExpression command(
        QStringLiteral("^/*api/+(?:commands|conversations/.*/commands|jobs/.*/(?:stop|reply))(?:[/?#].*)?$"));
    return command.match(path).hasMatch();
}

} // namespace tessary
