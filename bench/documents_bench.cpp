// The document workbench's window ("tessary --documents") over a tool that lists tens of
// thousands of results, in figures.
//
// The real program on a private X display over the stand-in document tool, whose "list"
// answers N results (about 155 bytes each; 25,129 make 3.9 MB). While the window reads the
// answer and fills its list, a screen reader's call (a button looked up in the
// accessibility tree) is made again and again: the longest of those calls is how long the
// window stood still. Then the time until the list's first row is in the tree, and the
// program's peak resident memory. The same with 10 results is the baseline. Last, the list
// of 25,129 is read again with "Обновить результаты", 20 times: the resident memory after
// the last refresh against that after the second says whether each refresh gives back what
// the one before held.
//
// Targets: longest call with 25,129 results <= 1.0 s; peak memory with 25,129 results /
// with 10 <= 1.5; resident memory after 20 refreshes / after 2 <= 1.1.
//
// Usage: documents_bench

#include "accessiblescreen.h"
#include "document-tool-standin/documenttoolinstall.h"
#include "tempdir.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kProgram = QStringLiteral(TESSARY_PROGRAM);
const QString kStandins = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/desktop-standins");

struct Figures
{
    bool shown = false;
    double longestCallMs = -1;
    double shownAfterMs = -1;
    qint64 peakKiB = 0;
    // Resident memory after the second and the last refresh; 0: not measured.
    qint64 refreshedKiB = 0;
    qint64 lastRefreshKiB = 0;
};

constexpr int kRefreshes = 20;

qint64 statusKiB(qint64 pid, const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

qint64 peakResidentKiB(qint64 pid)
{
    return statusKiB(pid, "VmHWM:");
}

qint64 residentKiB(qint64 pid)
{
    return statusKiB(pid, "VmRSS:");
}

std::size_t listCalls(const QString &data)
{
    std::size_t count = 0;
    for (const Json &call : DocumentToolInstall::calls(data))
        count += call["request"]["operation"] == "list" ? 1 : 0;
    return count;
}

// Presses "Обновить результаты" and waits until the tool has answered and the window's
// memory stands still; false when it never did.
bool refreshOnce(AccessibleScreen &screen, const QString &data, qint64 pid)
{
    const std::size_t before = listCalls(data);
    if (!screen.click(ScreenQuery::of(QStringLiteral("push button"), QStringLiteral("Обновить результаты"))))
        return false;
    QElapsedTimer waited;
    waited.start();
    while (listCalls(data) <= before) {
        if (waited.elapsed() > 30000)
            return false;
        QThread::msleep(100);
    }
    qint64 last = -1;
    while (waited.elapsed() < 60000) {
        QThread::msleep(400);
        const qint64 now = residentKiB(pid);
        if (last > 0 && std::llabs(now - last) < 256)
            return true;
        last = now;
    }
    return false;
}

Json listing(int results)
{
    Json artifacts = Json::array();
    const std::string padding(72, 'x');
    for (int n = 0; n < results; ++n)
        artifacts.push_back(Json::object({{"id", "artifact-" + std::to_string(n)},
                                          {"name", "Результат " + std::to_string(n) + ".txt"},
                                          {"size", 1000 + n},
                                          {"note", padding}}));
    return Json::object({{"ok", true}, {"result", Json::object({{"artifacts", artifacts}})}});
}

Figures measure(int results)
{
    TempDir dir;
    const QString data = dir.file(QStringLiteral("data"));
    DocumentToolInstall::install(data);
    DocumentToolInstall::script(data, Json::object({{"answers", Json::object({{"list", listing(results)}})}}));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TESSARY_DATA_DIR", data);
    environment.insert("HOME", dir.path());
    environment.insert("XDG_CONFIG_HOME", dir.file("config"));
    environment.insert("PATH", kStandins + ":" + environment.value("PATH"));
    AccessibleScreen screen;
    Figures figures;
    if (!screen.start(kProgram, {QStringLiteral("--documents")}, QStringLiteral("tessary"), environment)
        || !screen.display().waitForWindow(QStringLiteral("documentWorkbench"), 30000)) {
        std::printf("  the window did not open: %s\n", qPrintable(screen.problem()));
        return figures;
    }
    const ScreenQuery button = ScreenQuery::of(QStringLiteral("push button"), QStringLiteral("Открыть"));
    const ScreenQuery first = ScreenQuery::ofRole(QStringLiteral("list item")).named(QStringLiteral("Результат 0.txt"));
    QElapsedTimer clock;
    clock.start();
    double longest = 0;
    while (clock.elapsed() < 120000) {
        QElapsedTimer call;
        call.start();
        screen.look(button);
        longest = std::max(longest, double(call.nsecsElapsed()) / 1e6);
        if (screen.look(first)) {
            figures.shown = true;
            figures.shownAfterMs = double(clock.nsecsElapsed()) / 1e6;
            break;
        }
    }
    // A few more calls once the list is drawn: a list that drew every row would answer slowly now.
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer call;
        call.start();
        screen.look(button);
        longest = std::max(longest, double(call.nsecsElapsed()) / 1e6);
    }
    figures.longestCallMs = longest;
    const qint64 pid = screen.program().processId();
    figures.peakKiB = peakResidentKiB(pid);
    if (results < 1000 || !figures.shown)
        return figures;
    for (int n = 1; n <= kRefreshes; ++n) {
        if (!refreshOnce(screen, data, pid)) {
            std::printf("  refresh %d never ended\n", n);
            figures.refreshedKiB = figures.lastRefreshKiB = 0;
            return figures;
        }
        if (n == 2)
            figures.refreshedKiB = residentKiB(pid);
        figures.lastRefreshKiB = residentKiB(pid);
    }
    return figures;
}

} // namespace

int main(int argc, char *argv[])
{
    // The bench itself shows nothing; the program it measures has its own display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    std::printf("%9s %14s %14s %12s\n", "results", "longest call ms", "list shown ms", "peak MiB");
    const Figures baseline = measure(10);
    const Figures many = measure(25129);
    for (const auto &[count, figures] : {std::pair{10, baseline}, std::pair{25129, many}})
        std::printf("%9d %14.0f %14.0f %12.1f%s\n", count, figures.longestCallMs, figures.shownAfterMs,
                    double(figures.peakKiB) / 1024.0, figures.shown ? "" : "  (the list never showed: not measured)");
    if (!baseline.shown || !many.shown || baseline.peakKiB <= 0 || many.peakKiB <= 0) {
        std::printf("FAILED: a figure was not measured\n");
        return 1;
    }
    const double stall = many.longestCallMs / 1000.0;
    const double memory = double(many.peakKiB) / double(baseline.peakKiB);
    std::printf("longest call / 1.0 s: %.2f (target <= 1.0)\n", stall);
    std::printf("peak memory, 25,129 / 10 results: %.2f (target <= 1.5)\n", memory);
    if (many.refreshedKiB <= 0 || many.lastRefreshKiB <= 0) {
        std::printf("resident memory after %d refreshes: not measured\nFAILED: a figure was not measured\n", kRefreshes);
        return 1;
    }
    const double refreshed = double(many.lastRefreshKiB) / double(many.refreshedKiB);
    std::printf("resident memory after %d refreshes / after 2 (%.1f / %.1f MiB): %.2f (target <= 1.1)\n", kRefreshes,
                double(many.lastRefreshKiB) / 1024.0, double(many.refreshedKiB) / 1024.0, refreshed);
    return stall <= 1.0 && memory <= 1.5 && refreshed <= 1.1 ? 0 : 1;
}
