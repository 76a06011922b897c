// The studio hub's start and its conversation list, in figures.
//
// 1. The real program on a private X display with the scripted fake agent, started as
//    "make run" starts it (it connects its agent on its own, without the window waiting):
//    the time from starting it to the hub's window found on the display, to its first frame
//    (the program reports it on the monotonic clock; a grab of the window must show the hub
//    painted too, and that grab's end is printed as an upper bound), and its resident
//    memory once it has settled; in the same run, the real Codex agent (offline
//    configuration): the time from its start to the answer of "initialize", and the
//    resident memory of its processes after that. The agent is what a person waits for
//    anyway; the studio should not cost more than it.
// 2. The same program driven through its accessibility tree as a person would: its resident
//    memory at rest, then after every page of the hub has been opened and closed once (and
//    after each one, to show where it grows). A page closed must give back what it took.
// 3. The hub's page in this process (software rendering, off screen): the time to switch to
//    a conversation of 2,000 messages against one of 20, up to the first frame that shows it.
//    The list builds only the cards on screen, so the 100 times longer conversation must cost
//    at most 100 times as much (linear), and should cost far less.
//
// Targets: first picture / initialize <= 1.0, studio memory / agent memory <= 1.0, memory
// after every page / at rest <= 1.2.
//
// A figure that could not be measured (a window never shown, a page that did not load, a
// frame that never came) is said to be so, its ratio gets no verdict, and the run ends with
// exit status 1.
//
// Usage: studiohub_bench [rounds]

#include "accessiblescreen.h"
#include "agent/tessarycontroller.h"
#include "agent/tessaryproject.h"
#include "common/json.h"
#include "offlinecodexhome.h"
#include "relay/networklink.h"
#include "runsync.h"
#include "studio/coachhome.h"
#include "studio/coachservices.h"
#include "studio/style/windowlook.h"
#include "virtualdisplay.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

Q_IMPORT_QML_PLUGIN(Tessary_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tessary_StudioPlugin)

using namespace tessary;

namespace {

const QString kProgram = QStringLiteral(TESSARY_PROGRAM);
const QString kFakeAgent = QStringLiteral(TESSARY_FAKE_AGENT);
constexpr int kSettleMs = 3000;
constexpr QRgb kPaper = 0xFFF5F3ED;

double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Every round gave a figure: no time or memory here can be zero or below.
bool measured(const std::vector<double> &values)
{
    return !values.empty() && std::all_of(values.begin(), values.end(), [](double value) { return value > 0; });
}

// Names the figures of a section that were not measured; true when there is none.
bool allMeasured(const char *section, std::initializer_list<std::pair<const char *, const std::vector<double> *>> figures)
{
    QStringList missing;
    for (const auto &[name, values] : figures) {
        if (!measured(*values))
            missing << QString::fromUtf8(name);
    }
    if (missing.isEmpty())
        return true;
    std::printf("  NOT MEASURED in %s: %s\n", section, qPrintable(missing.join(QStringLiteral(", "))));
    return false;
}

// A ratio with its verdict, or the word that it could not be had.
void printRatio(const char *label, bool known, double ratio, const char *target, bool met)
{
    if (known)
        std::printf("  %-38s%.2f (%s) %s\n", label, ratio, target, met ? "met" : "MISSED");
    else
        std::printf("  %-38snot measured (%s) MISSED\n", label, target);
}

void spinFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

quint16 unusedPort()
{
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 9;
}

// Resident memory of one process, in KiB (0 when it is gone).
qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

qint64 parentOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // "pid (name) state ppid …": the name may hold spaces, so read after its bracket.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() : -1;
}

// Resident memory of a process and all its descendants (the agent's launcher runs the
// agent itself as a child).
qint64 treeResidentKiB(qint64 root)
{
    std::vector<qint64> tree{root};
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    bool grew = true;
    while (grew) {
        grew = false;
        for (const QString &entry : entries) {
            bool number = false;
            const qint64 pid = entry.toLongLong(&number);
            if (!number || std::find(tree.begin(), tree.end(), pid) != tree.end())
                continue;
            if (std::find(tree.begin(), tree.end(), parentOf(pid)) != tree.end()) {
                tree.push_back(pid);
                grew = true;
            }
        }
    }
    qint64 total = 0;
    for (qint64 pid : tree)
        total += residentKiB(pid);
    return total;
}

// The share of the picture painted in exactly this colour.
double coverage(const QImage &picture, QRgb colour)
{
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    qint64 count = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            count += (line[x] | 0xFF000000u) == colour ? 1 : 0;
    }
    return image.isNull() ? 0 : double(count) / (double(image.width()) * image.height());
}

struct StudioStart
{
    double shownMs = -1;
    // The studio window's first frame, by the program's own report.
    double frameMs = -1;
    double paintedMs = -1;
    qint64 residentKiB = 0;
};

// A fresh data folder whose start-up choice is the finished studio, the fake agent signed
// in, and the program's environment on it. No "TESSARY_AUTOCONNECT": the runtime package the
// build lays beside the program lets the studio connect on its own, as it does for a person.
struct StudioFolder
{
    StudioFolder()
    {
        QDir().mkpath(dir.filePath(QStringLiteral("data")));
        QFile choice(dir.filePath(QStringLiteral("data/desktop-startup.json")));
        choice.open(QIODevice::WriteOnly);
        choice.write(R"({"schema":1,"language":"ru","mode":"assistant","activation_complete":true,"full_access":true})");
        choice.close();
        QFile scenario(dir.filePath(QStringLiteral("scenario.json")));
        scenario.open(QIODevice::WriteOnly);
        scenario.write(R"([{"on":"account/read","repeat":true,"do":[{"write":{"id":"$id","result":)"
                       R"({"account":{"type":"chatgpt","email":"ann@example.com"},"requiresOpenaiAuth":true}}}]},)"
                       R"({"on":"model/list","repeat":true,"do":[{"write":{"id":"$id","result":{"data":[{"model":"gpt-b"}]}}}]}])");
        scenario.close();
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TESSARY_DATA_DIR"), dir.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("HOME"), dir.path());
        environment.remove(QStringLiteral("TESSARY_AUTOCONNECT"));
        environment.insert(QStringLiteral("TESSARY_CODEX_BIN"), kFakeAgent);
        environment.insert(QStringLiteral("FAKE_AGENT_SCENARIO"), scenario.fileName());
        environment.insert(QStringLiteral("TESSARY_RELAY_URL"), QStringLiteral("http://127.0.0.1:%1/").arg(unusedPort()));
    }

    QTemporaryDir dir;
    QProcessEnvironment environment;
};

// The real program with the fake agent, signed in, on its own display.
StudioStart startStudio()
{
    StudioStart result;
    StudioFolder folder;
    test::VirtualDisplay display;
    if (!display.problem().isEmpty()) {
        std::fprintf(stderr, "no display: %s\n", qPrintable(display.problem()));
        return result;
    }
    QProcessEnvironment environment = folder.environment;
    display.prepare(environment);

    // The program reports its windows' first frames on the monotonic clock.
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("tessary.startup.info=true"));
    environment.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    QProcess program;
    program.setProcessEnvironment(environment);
    QElapsedTimer clock;
    qint64 startedAt = 0;
    std::optional<QString> window;
    // A fresh display now and then hangs up on a program's very first connection; the
    // program then ends at once and is started again, the clock with it.
    for (int attempt = 0; attempt < 3 && !window; ++attempt) {
        clock.start();
        startedAt = clock.msecsSinceReference();
        program.start(kProgram, {});
        if (!program.waitForStarted(10000))
            return result;
        while (!window && clock.elapsed() < 30000 && program.state() == QProcess::Running)
            window = display.waitForWindow(QStringLiteral("studio"), 10);
    }
    if (!window)
        return result;
    result.shownMs = double(clock.elapsed());
    const QImage picture = display.grabUntil(
        *window, folder.dir.filePath(QStringLiteral("first.png")),
        // Painted: the page's paper shows around the panes.
        [](const QImage &image) { return test::ScreenFacts::of(image).colours > 16 && coverage(image, kPaper) > 0.1; },
        15000, 0);
    if (!picture.isNull())
        result.paintedMs = double(clock.elapsed());
    spinFor(kSettleMs);
    result.residentKiB = residentKiB(program.processId());
    static const QRegularExpression frame(QStringLiteral("first frame of StudioWindow\\.qml at (\\d+) ms"));
    const QRegularExpressionMatch reported = frame.match(QString::fromUtf8(program.readAllStandardError()));
    if (reported.hasMatch())
        result.frameMs = double(reported.captured(1).toLongLong() - startedAt);
    program.terminate();
    program.waitForFinished(5000);
    return result;
}

struct PageTour
{
    qint64 restingKiB = 0;
    qint64 afterKiB = 0;
    // Each step of the tour with the memory once the program settled after it.
    std::vector<std::pair<QString, qint64>> steps;
    QStringList visited;
    QStringList missed;
    // Entries the hub does not offer in this build.
    QStringList absent;
};

test::ScreenQuery pushButton(const QString &name)
{
    return test::ScreenQuery::of(QStringLiteral("push button"), name);
}

// Opens a page from the hub and leads back from it, as a person does.
bool visit(test::AccessibleScreen &screen, const test::ScreenQuery &entry)
{
    const test::ScreenQuery back = pushButton(QStringLiteral("Назад"));
    if (!screen.look(entry, 5000) || !screen.click(entry) || !screen.find(back, 20000))
        return false;
    return screen.click(back) && screen.gone(back, 20000);
}

// The program's memory at rest, then after every page of the hub was opened and closed.
PageTour tourPages()
{
    PageTour tour;
    StudioFolder folder;
    test::AccessibleScreen screen;
    if (!screen.problem().isEmpty() || !screen.start(kProgram, {}, QStringLiteral("tessary"), folder.environment))
        return tour;
    const qint64 pid = screen.program().processId();
    if (!screen.display().waitForWindow(QStringLiteral("studio"), 30000)
        || !screen.find(test::ScreenQuery::of(QStringLiteral("label"), QStringLiteral("Codex на связи")), 30000))
        return tour;
    spinFor(kSettleMs);
    tour.restingKiB = residentKiB(pid);

    const test::ScreenQuery bar = test::ScreenQuery::ofRole(QStringLiteral("tool bar"));
    const auto tab = [&](const QString &name) { return test::ScreenQuery::ofRole(QString()).named(name).in(bar); };
    const QStringList pages = {QStringLiteral("Настройки Тессари"), QStringLiteral("Аккаунт VELMIRAN"),
                               QStringLiteral("Чаты VS Code"), QStringLiteral("Документы")};
    const auto settled = [&](const QString &step) {
        spinFor(kSettleMs);
        tour.steps.emplace_back(step, residentKiB(pid));
    };
    for (const QString &page : pages) {
        (visit(screen, pushButton(page)) ? tour.visited : tour.missed) << page;
        settled(page);
    }
    // The course trainer, from the learning tab, where the hub offers it.
    const QString trainer = QStringLiteral("Открыть дополнительные тренажёры и памятки");
    if (screen.click(tab(QStringLiteral("Учиться"))) && screen.find(test::ScreenQuery::of(
            QStringLiteral("label"), QStringLiteral("Что хотите собрать?")))) {
        // Its entry ends the tab, below the fold of a short window.
        const test::ScreenNode window = screen.look(test::ScreenQuery::ofRole(QStringLiteral("frame")), 5000);
        if (!screen.reveal(pushButton(trainer), window.rect.adjusted(0, 60, 0, -10)))
            tour.absent << trainer;
        else {
            (visit(screen, pushButton(trainer)) ? tour.visited : tour.missed) << trainer;
            settled(trainer);
        }
    } else {
        tour.missed << QStringLiteral("Учиться");
    }
    screen.click(tab(QStringLiteral("Моя среда")));
    settled(QStringLiteral("вкладки «Учиться»"));
    tour.afterKiB = tour.steps.back().second;
    return tour;
}

struct AgentStart
{
    double initializeMs = -1;
    qint64 residentKiB = 0;
};

// The real agent as the program starts it, offline, until it answers "initialize".
AgentStart startAgent()
{
    AgentStart result;
    const test::OfflineCodexHome home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("CODEX_HOME"), home.path());
    environment.remove(QStringLiteral("OPENAI_API_KEY"));
    environment.remove(QStringLiteral("CODEX_API_KEY"));
    QProcess agent;
    agent.setProcessEnvironment(environment);
    QElapsedTimer clock;
    clock.start();
    agent.start(test::OfflineCodexHome::codexExecutable(), {"app-server", "--listen", "stdio://"});
    if (!agent.waitForStarted(10000))
        return result;
    agent.write(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"tessary","title":"Тессари","version":"0.24.2"}}})"
                "\n");
    QByteArray seen;
    while (clock.elapsed() < 30000) {
        agent.waitForReadyRead(20);
        seen += agent.readAllStandardOutput();
        agent.readAllStandardError();
        if (seen.contains(R"("id":1)"))
            break;
    }
    if (seen.contains(R"("id":1)"))
        result.initializeMs = double(clock.elapsed());
    agent.write(R"({"method":"initialized","params":{}})" "\n");
    spinFor(kSettleMs);
    result.residentKiB = treeResidentKiB(agent.processId());
    agent.closeWriteChannel();
    if (!agent.waitForFinished(10000))
        agent.kill();
    return result;
}

Json messages(int count)
{
    Json list = Json::array();
    for (int n = 0; n < count; ++n) {
        Json message = Json::object();
        const bool user = n % 2 == 0;
        message["role"] = user ? "user" : "assistant";
        message["itemId"] = "item-" + std::to_string(n);
        message["text"] = user ? "Сделай, пожалуйста, страницу с расписанием и ценами, номер " + std::to_string(n)
                               : "Готово. Я добавил таблицу расписания, цены и подпись внизу страницы; номер "
                                     + std::to_string(n) + ".";
        if (!user)
            message["phase"] = n % 6 == 1 ? "commentary" : "final_answer";
        list.push_back(message);
    }
    return list;
}

// Waits for the next frame the window shows.
bool nextFrame(QQuickWindow *window)
{
    QEventLoop loop;
    bool swapped = false;
    const auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, &loop, [&] {
        swapped = true;
        loop.quit();
    });
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    window->update();
    loop.exec();
    QObject::disconnect(connection);
    return swapped;
}

// Milliseconds from asking for the conversation to the frame that shows it, per round (-1
// for a round whose frame never came). Gives what kept it from measuring, empty when nothing.
QString openConversations(int rounds, std::vector<double> &small, std::vector<double> &large)
{
    QTemporaryDir dir;
    const QString profile = dir.filePath(QStringLiteral("studio"));
    QDir().mkpath(profile);
    TessaryController controller(profile);
    const std::pair<const char *, int> made[] = {{"small", 20}, {"large", 2000}};
    for (const auto &[id, count] : made) {
        auto project = std::make_shared<TessaryProject>();
        project->id = QString::fromLatin1(id);
        project->name = QString::fromLatin1(id);
        project->messages = messages(count);
        controller.projects.append(project);
    }
    controller.selectedId = QStringLiteral("small");
    QDir().mkpath(controller.projectDirectory());

    CoachServices services;
    services.relayEndpoint = QStringLiteral("http://127.0.0.1:%1/").arg(unusedPort());
    services.makeLink = [](TessaryController *owner, QUrl base, QObject *parent) {
        return HubLink{new NetworkLink(owner, base, false, parent), {}};
    };
    CoachHome home(&controller, nullptr, services, QVariant(), nullptr);
    home.start();

    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Tessary.Studio\n"
                      "AppearanceApp { id: w; width: 1100; height: 760; required property CoachHome hub\n"
                      "  StudioHubPage { anchors.fill: parent; home: w.hub } }",
                      QUrl::fromLocalFile(dir.filePath(QStringLiteral("bench.qml"))));
    if (!component.isReady())
        return QStringLiteral("the hub's page did not load: ") + component.errorString();
    std::unique_ptr<QObject> page(component.createWithInitialProperties({{"hub", QVariant::fromValue(&home)}}));
    auto *window = qobject_cast<QQuickWindow *>(page.get());
    if (!window)
        return QStringLiteral("the hub's page made no window: ") + component.errorString();
    home.setWidth(window->width());
    window->show();
    if (!nextFrame(window))
        return QStringLiteral("the hub's window never drew a frame");

    QString problem;
    for (int round = 0; round < rounds; ++round) {
        for (const char *id : {"large", "small"}) {
            QElapsedTimer clock;
            clock.start();
            test::runSync(controller.selectProject(QString::fromLatin1(id)), 10000);
            const bool drawn = controller.selectedId == QString::fromLatin1(id) && nextFrame(window);
            if (!drawn)
                problem = QStringLiteral("conversation \"%1\" was not shown within 10 s").arg(QString::fromLatin1(id));
            (QByteArray(id) == "large" ? large : small).push_back(drawn ? double(clock.nsecsElapsed()) / 1e6 : -1);
        }
    }
    page.reset();
    home.dispose();
    controller.dispose();
    return problem;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The hub's page is drawn as the program draws it: its style, its software renderer.
    WindowLook::prepare();
    QGuiApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;

    std::vector<double> shown, frame, painted, studioMemory, initialize, agentMemory;
    for (int round = 0; round < rounds; ++round) {
        const StudioStart studio = startStudio();
        const AgentStart agent = startAgent();
        shown.push_back(studio.shownMs);
        frame.push_back(studio.frameMs);
        painted.push_back(studio.paintedMs);
        studioMemory.push_back(double(studio.residentKiB) / 1024);
        initialize.push_back(agent.initializeMs);
        agentMemory.push_back(double(agent.residentKiB) / 1024);
    }
    bool complete = true;
    std::printf("studio start, fake agent (median of %d):\n", rounds);
    std::printf("  window found          %8.0f ms  (xdotool looks every few tens of ms)\n", median(shown));
    std::printf("  first frame drawn     %8.0f ms  (the program's own report)\n", median(frame));
    std::printf("  first painted picture %8.0f ms  (an upper bound: when the grab that shows it ended)\n", median(painted));
    std::printf("  resident memory       %8.1f MiB after %d s\n", median(studioMemory), kSettleMs / 1000);
    complete &= allMeasured("the studio's start", {{"window found", &shown}, {"first painted picture", &painted},
                                                   {"resident memory", &studioMemory}});
    std::printf("real Codex agent, offline:\n");
    std::printf("  initialize answered   %8.0f ms\n", median(initialize));
    std::printf("  resident memory       %8.1f MiB (all its processes)\n", median(agentMemory));
    complete &= allMeasured("the agent's start", {{"initialize answered", &initialize}, {"resident memory", &agentMemory}});
    std::vector<double> resting, toured;
    std::vector<std::vector<double>> stepMemory;
    PageTour tour;
    for (int round = 0; round < rounds; ++round) {
        tour = tourPages();
        resting.push_back(double(tour.restingKiB) / 1024);
        toured.push_back(double(tour.afterKiB) / 1024);
        stepMemory.resize(std::max(stepMemory.size(), tour.steps.size()));
        for (size_t step = 0; step < tour.steps.size(); ++step)
            stepMemory[step].push_back(double(tour.steps[step].second) / 1024);
    }
    std::printf("studio driven as a person, fake agent (median of %d):\n", rounds);
    std::printf("  resident memory       %8.1f MiB at rest\n", median(resting));
    // Where the growth comes from: the figure after each step, the hub's tabs last.
    for (size_t step = 0; step < stepMemory.size() && step < tour.steps.size(); ++step)
        std::printf("    after %s: %.1f MiB\n", qPrintable(tour.steps[step].first), median(stepMemory[step]));
    std::printf("  resident memory       %8.1f MiB after opening and closing every page once\n", median(toured));
    std::printf("  pages opened: %s\n", qPrintable(tour.visited.join(QStringLiteral(", "))));
    if (!tour.absent.isEmpty())
        std::printf("  not offered by the hub: %s\n", qPrintable(tour.absent.join(QStringLiteral(", "))));
    if (!tour.missed.isEmpty())
        std::printf("  PAGES NOT REACHED: %s\n", qPrintable(tour.missed.join(QStringLiteral(", "))));
    complete &= allMeasured("the tour of the pages", {{"memory at rest", &resting}, {"memory after every page", &toured}})
                && tour.missed.isEmpty();
    // The frame the program reports counts once a grab has shown the hub painted.
    const bool pictureKnown = measured(painted) && measured(initialize);
    const double firstPicture = (measured(frame) ? median(frame) : median(painted)) / median(initialize);
    const bool memoryKnown = measured(studioMemory) && measured(agentMemory);
    const double memory = median(studioMemory) / median(agentMemory);
    const bool pagesKnown = measured(toured) && measured(resting) && tour.missed.isEmpty();
    const double pagesMemory = median(toured) / median(resting);
    std::printf("ratios (target):\n");
    printRatio("first picture / agent's initialize", pictureKnown, firstPicture, "<= 1.0", firstPicture <= 1.0);
    printRatio("studio memory / agent memory at rest", memoryKnown, memory, "<= 1.0", memory <= 1.0);
    printRatio("memory after every page / at rest", pagesKnown, pagesMemory, "<= 1.2", pagesMemory <= 1.2);

    std::vector<double> small, large;
    const QString problem = openConversations(std::max(rounds, 5), small, large);
    std::printf("opening a conversation, to its first frame (median of %zu):\n", large.size());
    std::printf("  20 messages           %8.2f ms\n", median(small));
    std::printf("  2,000 messages        %8.2f ms\n", median(large));
    if (!problem.isEmpty())
        std::printf("  NOT MEASURED: %s\n", qPrintable(problem));
    const bool opened = problem.isEmpty()
                        && allMeasured("opening a conversation", {{"20 messages", &small}, {"2,000 messages", &large}});
    complete &= opened;
    const double ratio = median(large) / median(small);
    if (opened)
        std::printf("  ratio %.2f for 100 times the messages: %s\n", ratio,
                    ratio <= 100 ? "no worse than linear" : "WORSE THAN LINEAR");
    else
        std::printf("  ratio not measured: no verdict\n");
    if (!complete)
        std::printf("SOME FIGURES WERE NOT MEASURED\n");
    return complete ? 0 : 1;
}
