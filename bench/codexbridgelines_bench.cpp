// How CodexBridge copes with very long lines from the agent: the time to take in one line
// of a given size should grow with its length, not its square, and an endless line should
// end the connection at the line limit with memory held to about that limit.

#include "agent/codexbridge.h"
#include "agentflood.h"
#include "common/failure.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <vector>

using namespace tessary;

namespace {

// Kept in ascending order, since main takes the front as the shortest and the back as the longest.
// Each size also names its request: 8 MiB is asked for as "long-8388608".
const std::vector<qint64> kSizes = {8LL << 20, 32LL << 20, 96LL << 20};

struct Figures
{
    std::vector<double> seconds;     // per size: request until its answer, the long line before it
    std::vector<double> bareSeconds; // per size: parsing the same line from memory
    double endlessSeconds = 0;
    QString endlessFailure;
    QString failure;
};

// Reads the kernel's high-water mark for this process alone, not the agent's. From "VmHWM:   2048
// kB" the label is cut, the first field 2048 is taken and multiplied by 1024, giving 2097152.
// Returns -1 when the file or the line is not there.
qint64 peakResidentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

void scriptLongLines(const QString &folder)
{
    const QString scenario = QDir(folder).filePath(QStringLiteral("scenario.json"));
    std::ofstream out(scenario.toStdString());
    out << "[";
    // The agent writes the long line first and the answer after it, so the answer can't be read
    // before the bridge has got through the long line. Each entry ends in a comma, which the
    // endless entry then follows.
    for (qint64 size : kSizes)
        out << "{\"on\":\"long-" << size << "\",\"do\":[{\"longLine\":" << size
            << ",\"method\":\"long\"},{\"write\":{\"id\":\"$id\",\"result\":{}}}]},";
    out << "{\"on\":\"endless\",\"do\":[{\"endless\":true}]}]";
    // Has to be set before the bridge starts the agent, which finds its scenario through the
    // environment it inherits.
    qputenv("FAKE_AGENT_SCENARIO", scenario.toUtf8());
}

double bareParseSeconds(qint64 size)
{
    QByteArray line = "{\"method\":\"long\",\"params\":{\"pad\":\"";
    // Pads the line to exactly `size` bytes: the opening takes 34 and the closing 3, so 8388608
    // leaves 8388571 for the padding. The line is built before the clock starts.
    line += QByteArray(size - line.size() - 3, 'x');
    line += "\"}}";
    QElapsedTimer clock;
    clock.start();
    const Json message = Json::parse(line.constBegin(), line.constEnd());
    return message.is_object() ? double(clock.nsecsElapsed()) / 1e9 : -1;
}

QCoro::Task<> measure(Figures *figures)
{
    CodexBridge bridge;
    try {
        co_await bridge.start(bench::fakeAgentProgram(), QDir::tempPath());
        for (qint64 size : kSizes) {
            QElapsedTimer clock;
            clock.start();
            // Awaited one at a time, so no size's time includes another's.
            co_await bridge.request(QStringLiteral("long-%1").arg(size));
            figures->seconds.push_back(double(clock.nsecsElapsed()) / 1e9);
        }
        QElapsedTimer clock;
        clock.start();
        // A failure is the expected outcome here, so it is caught apart from the outer handler and
        // kept as a result; it does not fail the run.
        try {
            co_await bridge.request(QStringLiteral("endless"));
        } catch (const std::exception &error) {
            figures->endlessFailure = failureText(error);
        }
        figures->endlessSeconds = double(clock.nsecsElapsed()) / 1e9;
        bridge.close();
    } catch (const std::exception &error) {
        figures->failure = failureText(error);
    }
    QCoreApplication::quit();
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    scriptLongLines(dir.path());

    Figures figures;
    QTimer::singleShot(0, [&figures] { measure(&figures); });
    app.exec();
    // The count check also protects the table below, which indexes `seconds` by the position in
    // kSizes.
    if (!figures.failure.isEmpty() || figures.seconds.size() != kSizes.size()) {
        std::fprintf(stderr, "bridge run failed: %s\n", qPrintable(figures.failure));
        return 1;
    }
    for (qint64 size : kSizes)
        figures.bareSeconds.push_back(bareParseSeconds(size));

    std::printf("codexbridge long lines (limit %lld MiB)\n", qlonglong(CodexBridge::defaultLineLimit >> 20));
    std::printf("  %10s %12s %12s %14s\n", "line MiB", "bridge s", "bare parse s", "bridge s/MiB");
    for (size_t i = 0; i < kSizes.size(); ++i)
        std::printf("  %10lld %12.3f %12.3f %14.4f\n", qlonglong(kSizes[i] >> 20), figures.seconds[i],
                    figures.bareSeconds[i], figures.seconds[i] / double(kSizes[i] >> 20));
    // Dividing by the size makes the two comparable. If 8 MiB took 0.08 s and 96 MiB 0.96 s, both
    // cost 0.01 s/MiB and the ratio is 1; quadratic cost would bring it near 12, the ratio of the
    // sizes.
    const double first = figures.seconds.front() / double(kSizes.front() >> 20);
    const double last = figures.seconds.back() / double(kSizes.back() >> 20);
    std::printf("  ratio of s/MiB, longest / shortest  %6.2f  (target <= 2: linear, not quadratic)\n", last / first);
    std::printf("  endless line: connection failed after %.3f s: %s\n", figures.endlessSeconds,
                qPrintable(figures.endlessFailure));
    // The mark never falls, so this peak also covers the bare parses made above.
    std::printf("  peak resident memory of the whole run  %lld MiB\n", qlonglong(peakResidentBytes() >> 20));
    return 0;
}
