// How fast CodexBridge turns the agent's lines into events, against the bare cost of
// parsing the same lines. The fake agent writes the notifications as fast as it can.

#include "agent/codexbridge.h"
#include "agentflood.h"
#include "common/failure.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <cstdio>

using namespace tessary;

namespace {

// The same count scripts the flood, sets the length of the captured list and ends the bridge run,
// so a single missing line fails the bench instead of skewing a rate.
constexpr long kLines = 200000;

struct Figures
{
    double parsedPerSecond = 0;
    double deliveredPerSecond = 0;
    long delivered = 0;
    QString failure;
};

QCoro::Task<> measureBridge(Figures *figures)
{
    CodexBridge bridge;
    long delivered = 0;
    QElapsedTimer clock;
    // Other events may pass here too, so only the deltas are counted. The rate is taken inside the
    // handler at the last delta, which keeps the 5 ms polling below out of the figure.
    QObject::connect(&bridge, &CodexBridge::event, &bridge, [&](const Json &message) {
        if (message.value("method", std::string()) == "item/agentMessage/delta" && ++delivered == kLines)
            figures->deliveredPerSecond = kLines / (double(clock.nsecsElapsed()) / 1e9);
    });
    try {
        co_await bridge.start(bench::fakeAgentProgram(), QDir::tempPath());
        // Started once the agent is up, so launching it costs the bridge nothing, but before the
        // message that sets the flood off.
        clock.start();
        Json go = Json::object();
        go["method"] = "bench/go";
        go["params"] = Json::object();
        bridge.send(go);
        QElapsedTimer patience;
        patience.start();
        // Sleeping hands control back to the event loop, which has to run for events to arrive.
        // After 60 seconds the loop gives up, and main reports the short count.
        while (delivered < kLines && patience.elapsed() < 60000) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        }
        figures->delivered = delivered;
        bridge.close();
    } catch (const std::exception &error) {
        figures->failure = failureText(error);
    }
    // Reached after a failure as well, or app.exec() in main would never return.
    QCoreApplication::quit();
}

} // namespace

int main(int argc, char **argv)
{
    // Writing to an agent that has already exited would otherwise kill the bench by signal;
    // ignored, the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    bench::scriptFlood(dir.path(), kLines, "item/agentMessage/delta");

    Figures figures;
    const QList<QByteArray> lines = bench::captureFlood();
    if (lines.size() != kLines) {
        std::fprintf(stderr, "the fake agent wrote %lld lines, not %ld\n", qlonglong(lines.size()), kLines);
        return 1;
    }
    figures.parsedPerSecond = kLines / bench::bareParseSeconds(lines);

    // Deferred until the loop runs, because a quit() issued before exec() would be lost.
    QTimer::singleShot(0, [&figures] { measureBridge(&figures); });
    app.exec();
    if (!figures.failure.isEmpty() || figures.delivered != kLines) {
        std::fprintf(stderr, "bridge run failed: %s (%ld of %ld events)\n", qPrintable(figures.failure),
                     figures.delivered, kLines);
        return 1;
    }
    std::printf("codexbridge: %ld notification lines of %lld bytes each\n", kLines, qlonglong(lines.first().size()));
    std::printf("  bare parse (Json::parse)     %12.0f lines/s\n", figures.parsedPerSecond);
    std::printf("  bridge events delivered      %12.0f events/s\n", figures.deliveredPerSecond);
    std::printf("  ratio bridge / bare parse    %12.2f  (target >= 0.33)\n",
                figures.deliveredPerSecond / figures.parsedPerSecond);
    return 0;
}
