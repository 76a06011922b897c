// How fast the workspace controller applies a streamed answer: the fake agent streams
// 50,000 deltas of one agent message (about 1.4 MB of text) as fast as it can, and the
// time until the controller's message holds all of them is set against the bare parse of
// the same lines. The two halves of the stream are timed apart as well: a text that grew by
// copying would make the second half several times slower than the first.

#include "agent/codexbridge.h"
#include "agentflood.h"
#include "agent/tessarycontroller.h"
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

constexpr long kDeltas = 50000;
// The thread the fake agent's flood names.
const QString kThread = QStringLiteral("019b2c3e-5d1a-7e40-9c11-3f2a6b8d0e71");

struct Figures
{
    double parseSeconds = 0;
    double applySeconds = 0;
    double firstHalfSeconds = 0;
    double secondHalfSeconds = 0;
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
        Json go = Json::object();
        go["method"] = "bench/go";
        go["params"] = Json::object();
        clock.start();
        controller.bridge->send(go);
        auto textBytes = [&] {
            const Json &messages = project->messages;
            return messages.empty() ? 0 : qsizetype(messages.back()["text"].get_ref<const std::string &>().size());
        };
        QObject::connect(&controller, &TessaryController::changed, &controller, [&] {
            if (half == 0 && textBytes() * 2 >= expectedBytes)
                half = double(clock.nsecsElapsed()) / 1e9;
        });
        while (textBytes() < expectedBytes && clock.elapsed() < 120000)
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        figures->applySeconds = double(clock.nsecsElapsed()) / 1e9;
        figures->firstHalfSeconds = half;
        figures->secondHalfSeconds = figures->applySeconds - half;
        figures->textBytes = textBytes();
    } catch (const std::exception &error) {
        figures->failure = failureText(error);
    }
    controller.dispose();
    QCoreApplication::quit();
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    bench::scriptFlood(dir.path(), kDeltas, "item/agentMessage/delta");

    const QList<QByteArray> lines = bench::captureFlood();
    if (lines.size() != kDeltas) {
        std::fprintf(stderr, "the fake agent wrote %lld lines, not %ld\n", qlonglong(lines.size()), kDeltas);
        return 1;
    }
    const qsizetype expectedBytes = qsizetype(Json::parse(lines.first().toStdString())["params"]["delta"].get<std::string>().size()) * kDeltas;

    Figures figures;
    figures.parseSeconds = bench::bareParseSeconds(lines);
    const QString profile = dir.filePath(QStringLiteral("studio"));
    QDir().mkpath(profile);
    QTimer::singleShot(0, [&] { measureController(profile, expectedBytes, &figures); });
    app.exec();
    if (!figures.failure.isEmpty() || figures.textBytes != expectedBytes) {
        std::fprintf(stderr, "controller run failed: %s (%lld of %lld bytes)\n", qPrintable(figures.failure),
                     qlonglong(figures.textBytes), qlonglong(expectedBytes));
        return 1;
    }
    std::printf("deltas:                        %ld (%lld bytes of text)\n", kDeltas, qlonglong(expectedBytes));
    std::printf("bare parse of the lines:       %.3f s\n", figures.parseSeconds);
    std::printf("agent to controller message:   %.3f s\n", figures.applySeconds);
    std::printf("ratio to the bare parse:       %.2f\n", figures.applySeconds / figures.parseSeconds);
    std::printf("first half / second half:      %.3f s / %.3f s (ratio %.2f)\n", figures.firstHalfSeconds,
                figures.secondHalfSeconds, figures.secondHalfSeconds / figures.firstHalfSeconds);
    return 0;
}
