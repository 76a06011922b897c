// How fast the workspace controller applies a streamed answer: the fake agent streams
// 50,000 deltas of one agent message (about 1.4 MB of text) as fast as it can, and the
// time until the controller's message holds all of them is set against the bare parse of
// the same lines. The two halves of the stream are timed apart as well: a text that grew by
// copying would make the second half several times slower than the first.
//
// Both are timed twice: by the wall clock, and by the processor time of this process (the
// agent writing is another process). The wall clock swings with whatever else the computer
// runs; on a busy one the processor times are the figures to go by. The aim: at most 1.2
// times the bare parse, the halves even. The stream is run `runs` times (3 unless given);
// the median run counts.
//
// Usage: controllerdeltas_bench [runs]

#include "agent/codexbridge.h"
#include "agentflood.h"
#include "agent/tessarycontroller.h"
#include "common/failure.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace tessary;

namespace {

constexpr long kDeltas = 50000;
// The thread the fake agent's flood names.
const QString kThread = QStringLiteral("019b2c3e-5d1a-7e40-9c11-3f2a6b8d0e71");

struct Figures
{
    double parseSeconds = 0;
    double applySeconds = 0;
    double firstHalfSeconds = 0;
    double secondHalfSeconds = 0;
    // The same in processor time.
    double parseProcessor = 0;
    double applyProcessor = 0;
    double firstHalfProcessor = 0;
    double secondHalfProcessor = 0;
    qsizetype textBytes = 0;
    QString failure;
};

QCoro::Task<> measureController(QString profile, qsizetype expectedBytes, Figures *figures)
{
    TessaryController controller(profile);
    auto project = std::make_shared<TessaryProject>();
    project->id = QStringLiteral("project-1");
    project->name = QStringLiteral("bench");
    project->threadId = kThread;
    controller.projects.append(project);
    controller.selectedId = project->id;
    try {
        co_await controller.bridge->start(bench::fakeAgentProgram(), profile);
        QElapsedTimer clock;
        double half = 0;
        double halfProcessor = 0;
        Json go = Json::object();
        go["method"] = "bench/go";
        go["params"] = Json::object();
        clock.start();
        const double processorAtStart = bench::processorSeconds();
        controller.bridge->send(go);
        auto textBytes = [&] {
            const Json &messages = project->messages;
            return messages.empty() ? 0 : qsizetype(messages.back()["text"].get_ref<const std::string &>().size());
        };
        QObject::connect(&controller, &TessaryController::changed, &controller, [&] {
            if (half == 0 && textBytes() * 2 >= expectedBytes) {
                half = double(clock.nsecsElapsed()) / 1e9;
                halfProcessor = bench::processorSeconds() - processorAtStart;
            }
        });
        while (textBytes() < expectedBytes && clock.elapsed() < 120000)
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        figures->applySeconds = double(clock.nsecsElapsed()) / 1e9;
        figures->applyProcessor = bench::processorSeconds() - processorAtStart;
        figures->firstHalfSeconds = half;
        figures->secondHalfSeconds = figures->applySeconds - half;
        figures->firstHalfProcessor = halfProcessor;
        figures->secondHalfProcessor = figures->applyProcessor - halfProcessor;
        figures->textBytes = textBytes();
    } catch (const std::exception &error) {
        figures->failure = failureText(error);
    }
    controller.dispose();
    QCoreApplication::quit();
}

// One run: the bare parse, then the stream through the controller.
Figures measure(QCoreApplication &app, const QString &folder, const QList<QByteArray> &lines, qsizetype expectedBytes)
{
    Figures figures;
    const double processorBefore = bench::processorSeconds();
    figures.parseSeconds = bench::bareParseSeconds(lines);
    figures.parseProcessor = bench::processorSeconds() - processorBefore;
    const QString profile = QDir(folder).filePath(QStringLiteral("studio-%1").arg(QDateTime::currentMSecsSinceEpoch()));
    QDir().mkpath(profile);
    QTimer::singleShot(0, [&] { measureController(profile, expectedBytes, &figures); });
    app.exec();
    return figures;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    QTemporaryDir dir;
    bench::scriptFlood(dir.path(), kDeltas, "item/agentMessage/delta");

    const QList<QByteArray> lines = bench::captureFlood();
    if (lines.size() != kDeltas) {
        std::fprintf(stderr, "the fake agent wrote %lld lines, not %ld\n", qlonglong(lines.size()), kDeltas);
        return 1;
    }
    const qsizetype expectedBytes = qsizetype(Json::parse(lines.first().toStdString())["params"]["delta"].get<std::string>().size()) * kDeltas;

    std::vector<double> wall, wallHalves, processor, processorHalves;
    std::printf("deltas:                        %ld (%lld bytes of text), %d runs\n", kDeltas, qlonglong(expectedBytes), runs);
    for (int run = 0; run < runs; ++run) {
        const Figures figures = measure(app, dir.path(), lines, expectedBytes);
        if (!figures.failure.isEmpty() || figures.textBytes != expectedBytes || figures.parseSeconds <= 0
            || figures.firstHalfProcessor <= 0) {
            std::fprintf(stderr, "controller run failed, nothing measured: %s (%lld of %lld bytes)\n",
                         qPrintable(figures.failure), qlonglong(figures.textBytes), qlonglong(expectedBytes));
            return 1;
        }
        std::printf("run %d\n", run + 1);
        std::printf("  wall clock:     bare parse %.3f s, agent to controller message %.3f s, ratio %.2f; "
                    "halves %.3f s / %.3f s (ratio %.2f)\n",
                    figures.parseSeconds, figures.applySeconds, figures.applySeconds / figures.parseSeconds,
                    figures.firstHalfSeconds, figures.secondHalfSeconds,
                    figures.secondHalfSeconds / figures.firstHalfSeconds);
        std::printf("  processor time: bare parse %.3f s, agent to controller message %.3f s, ratio %.2f; "
                    "halves %.3f s / %.3f s (ratio %.2f)\n",
                    figures.parseProcessor, figures.applyProcessor, figures.applyProcessor / figures.parseProcessor,
                    figures.firstHalfProcessor, figures.secondHalfProcessor,
                    figures.secondHalfProcessor / figures.firstHalfProcessor);
        wall.push_back(figures.applySeconds / figures.parseSeconds);
        wallHalves.push_back(figures.secondHalfSeconds / figures.firstHalfSeconds);
        processor.push_back(figures.applyProcessor / figures.parseProcessor);
        processorHalves.push_back(figures.secondHalfProcessor / figures.firstHalfProcessor);
    }
    std::printf("median of %d runs (target: ratio <= 1.20, halves even):\n", runs);
    std::printf("  wall clock:     ratio to the bare parse %.2f, second half / first half %.2f\n", median(wall),
                median(wallHalves));
    std::printf("  processor time: ratio to the bare parse %.2f, second half / first half %.2f  %s\n",
                median(processor), median(processorHalves), median(processor) <= 1.2 ? "met" : "MISSED");
    return 0;
}
