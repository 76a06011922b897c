/*
 * Runs a fake agent as a child process and times what its output costs to parse. The scenario's
 * path travels in an environment variable that the child inherits at start, so scriptFlood has to
 * run before captureFlood. The captured lines can then go to bareParseSeconds, while
 * processorSeconds is read before and after a piece of work and subtracted.
 */
#include "agentflood.h"

#include "common/json.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <fstream>
#include <time.h>

namespace tessary::bench {

QString fakeAgentProgram()
{
    return QStringLiteral(TESSARY_FAKE_AGENT);
}

void scriptFlood(const QString &folder, long lines, const char *method)
{
    const QString scenario = QDir(folder).filePath(QStringLiteral("scenario.json"));
    // The temporary stream closes at the end of this statement, so the scenario is fully written
    // before its path is published.
    std::ofstream(scenario.toStdString()) << "[{\"on\":\"bench/go\",\"do\":[{\"flood\":" << lines
                                          << ",\"method\":\"" << method << "\"}]}]";
    qputenv("FAKE_AGENT_SCENARIO", scenario.toUtf8());
}

QList<QByteArray> captureFlood()
{
    QProcess agent;
    agent.start(fakeAgentProgram(), {QStringLiteral("app-server"), QStringLiteral("--listen"), QStringLiteral("stdio://")});
    agent.waitForStarted();
    agent.write("{\"method\":\"bench/go\",\"params\":{}}\n");
    agent.closeWriteChannel();
    QByteArray output;
    while (agent.waitForReadyRead(5000) || agent.bytesAvailable() > 0)
        output += agent.readAllStandardOutput();
    agent.waitForFinished();
    QList<QByteArray> lines = output.split('\n');
    // Output ending in a newline splits into one extra empty piece, which is no message.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

double bareParseSeconds(const QList<QByteArray> &lines)
{
    QElapsedTimer clock;
    clock.start();
    long objects = 0;
    for (const QByteArray &line : lines) {
        const Json message = Json::parse(line.constBegin(), line.constEnd());
        objects += message.is_object() ? 1 : 0;
    }
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    return objects == long(lines.size()) ? seconds : -1;
}

double processorSeconds()
{
    timespec used {};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0)
        return -1;
    return double(used.tv_sec) + double(used.tv_nsec) / 1e9;
}

} // namespace tessary::bench
