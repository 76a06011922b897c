// What a long streamed answer costs the studio's window, in figures.
//
// The real program on a private X display (its default software renderer, its
// accessibility on as a screen reader has it), with the scripted fake agent signed in. A
// person types a task and presses "Сделать"; the agent answers it with one answer streamed
// as "item/agentMessage/delta" notifications of 30 characters each (each names its number,
// every tenth ends a line), at full speed or at 100 a second. The agent writes the first
// tenth, the middle eight tenths and the last tenth one after the other, each when the
// bench lets it, so that what the studio spends on each can be told apart:
// - processor time per piece in the first and in the last tenth (the studio's own, all its
//   threads; the agent is another process): the cost of a piece must not grow with the
//   answer, so the two should be about equal;
// - the studio's processor time for the whole answer against what the workspace controller
//   alone spends on the same stream (measured here, in this process, as
//   controllerdeltas_bench does): at full speed at most 3 times. Both are medians of three
//   runs: the controller's time, and at full speed the studio's run of median total, whose
//   other figures are the ones printed (a paced stream runs once);
// - the longest round trip of the window manager's ping (_NET_WM_PING, sent every 50 ms to
//   the window while the agent streams; the window's event loop answers it): at 100 pieces
//   a second at most 100 ms;
// - how long after the agent's last piece the window shows it;
// - the longest ping round trip while the turn ends: the finished conversation is saved
//   and the list takes the finished answer (at 100 pieces a second at most 100 ms too);
// - whether the answer the window shows is the answer sent, whole and in order: read back
//   through the accessibility tree, the window made tall and its list scrolled from the
//   answer's first piece to its last as a person would.
// The turn ends after the last tenth is measured, so what the controller does once for a
// finished turn (saving the conversation) is not counted as the pieces' cost; the pings go
// on until the conversation is saved and the studio is quiet again, and count apart.
// A tenth counts as drawn once the agent has written it, the studio has gone back to what it
// spends waiting (within a tenth of a core) and the accessibility tree shows its last piece.
//
// A case not finished within its time limit says so. A figure not measured prints so and
// the run ends with exit status 1, as it does when a target is missed.
//
// Usage: studiostream_bench [--limit seconds] [--pieces n[,n…]] [--rates full,100] [--program path]

#include "accessiblescreen.h"
#include "agent/codexbridge.h"
#include "agent/tessarycontroller.h"
#include "agentflood.h"
#include "common/failure.h"
#include "scrolledpieces.h"
#include "virtualdisplay.h"

#include <QCoroTimer>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <poll.h>
#include <thread>
#include <vector>

using namespace tessary;
using namespace tessary::test;

namespace {

QString kProgram = QStringLiteral(TESSARY_PROGRAM);
const QString kFakeAgent = QStringLiteral(TESSARY_FAKE_AGENT);
const QString kStandins = QStringLiteral(TESSARY_BINARY_DIR "/tests/support/desktop-standins");
// The thread, turn and item the fake agent's flood names.
const char *const kThread = "019b2c3e-5d1a-7e40-9c11-3f2a6b8d0e71";
const char *const kTurn = "019b2c3e-6a02-7b13-8e5f-1c9d4a7b2e60";
constexpr int kPingEveryMs = 50;
// Tall enough that a long answer is read back in few stops of its scroll bar.
constexpr QSize kReadingDisplay{1280, 4000};

// The text of piece n, as the fake agent writes it.
QString pieceText(long n)
{
    return QStringLiteral("#%1 ").arg(n % 1000000, 6, 10, QLatin1Char('0'))
           + (n % 10 == 9 ? QStringLiteral("слово за словом ответ\n") : QStringLiteral("слово за словом ответ "));
}

QString sentText(long pieces)
{
    QString text;
    text.reserve(pieces * 30);
    for (long n = 0; n < pieces; ++n)
        text += pieceText(n);
    return text;
}

quint16 unusedPort()
{
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 9;
}

// The processor time another process has used, all its threads, in seconds; -1 once gone.
double processorOf(qint64 pid)
{
    clockid_t clock;
    timespec used{};
    if (clock_getcpuclockid(pid_t(pid), &clock) == 0 && clock_gettime(clock, &used) == 0)
        return double(used.tv_sec) + double(used.tv_nsec) / 1e9;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

void spinFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// ---- The controller alone ----------------------------------------------------------

QCoro::Task<> streamThroughController(QString profile, qsizetype expectedBytes, double *seconds, QString *failure)
{
    TessaryController controller(profile);
    auto project = std::make_shared<TessaryProject>();
    project->id = QStringLiteral("project-1");
    project->name = QStringLiteral("bench");
    project->threadId = QString::fromLatin1(kThread);
    controller.projects.append(project);
    controller.selectedId = project->id;
    try {
        co_await controller.bridge->start(bench::fakeAgentProgram(), profile);
        Json go = Json::object();
        go["method"] = "bench/go";
        go["params"] = Json::object();
        const double start = bench::processorSeconds();
        controller.bridge->send(go);
        const auto textBytes = [&] {
            const Json &messages = project->messages;
            return messages.empty() ? 0 : qsizetype(messages.back()["text"].get_ref<const std::string &>().size());
        };
        QElapsedTimer clock;
        clock.start();
        while (textBytes() < expectedBytes && clock.elapsed() < 120000)
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        if (textBytes() == expectedBytes)
            *seconds = bench::processorSeconds() - start;
        else
            *failure = QStringLiteral("the controller's message holds %1 of %2 bytes").arg(textBytes()).arg(expectedBytes);
    } catch (const std::exception &error) {
        *failure = failureText(error);
    }
    controller.dispose();
    QCoreApplication::quit();
}

// The processor time of the workspace controller taking the same stream at full speed,
// median of three; -1 when not measured.
double controllerSeconds(QCoreApplication &app, long pieces)
{
    QTemporaryDir dir;
    const QString scenario = dir.filePath(QStringLiteral("scenario.json"));
    std::ofstream(scenario.toStdString()) << "[{\"on\":\"bench/go\",\"do\":[{\"flood\":" << pieces
                                          << ",\"numbered\":true,\"method\":\"item/agentMessage/delta\"}]}]";
    qputenv("FAKE_AGENT_SCENARIO", scenario.toUtf8());
    const qsizetype expectedBytes = sentText(pieces).toUtf8().size();
    std::vector<double> runs;
    for (int run = 0; run < 3; ++run) {
        double seconds = -1;
        QString failure;
        const QString profile = dir.filePath(QStringLiteral("studio-%1").arg(run));
        QDir().mkpath(profile);
        QTimer::singleShot(0, [&] { streamThroughController(profile, expectedBytes, &seconds, &failure); });
        app.exec();
        if (!failure.isEmpty())
            std::printf("  controller run failed: %s\n", qPrintable(failure));
        runs.push_back(seconds);
    }
    qunsetenv("FAKE_AGENT_SCENARIO");
    std::sort(runs.begin(), runs.end());
    return runs[1] > 0 ? runs[1] : -1;
}

// ---- The window manager's ping -------------------------------------------------------

// Sends _NET_WM_PING to one window over its own connection to the display, one at a time,
// and keeps the longest time the window took to answer. A window that never answers keeps
// the ping open until the probe stops; its wait then counts.
class PingProbe
{
public:
    PingProbe(const QString &display, quint32 window)
    {
        _connection = xcb_connect(display.toLatin1().constData(), nullptr);
        if (xcb_connection_has_error(_connection)) {
            _problem = QStringLiteral("no connection to the display");
            return;
        }
        _root = xcb_setup_roots_iterator(xcb_get_setup(_connection)).data->root;
        // The window answers to the root window, for whoever listens to its changes.
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(_connection, _root, XCB_CW_EVENT_MASK, &mask);
        _protocols = atom("WM_PROTOCOLS");
        _ping = atom("_NET_WM_PING");
        _window = window;
        _thread = std::thread([this] { run(); });
    }
    ~PingProbe() { stop(); if (_connection) xcb_disconnect(_connection); }

    void stop()
    {
        _stopping = true;
        if (_thread.joinable())
            _thread.join();
    }
    QString problem() const { return _problem; }
    double longestMs() const { return _longestMs; }
    long answered() const { return _answered; }
    // Pings the window took longer than 100 ms to answer.
    long late() const { return _late; }

private:
    xcb_atom_t atom(const char *name)
    {
        xcb_intern_atom_reply_t *reply =
            xcb_intern_atom_reply(_connection, xcb_intern_atom(_connection, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t found = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return found;
    }

    void run()
    {
        for (uint32_t serial = 1; !_stopping; ++serial) {
            xcb_client_message_event_t ping{};
            ping.response_type = XCB_CLIENT_MESSAGE;
            ping.format = 32;
            ping.window = _window;
            ping.type = _protocols;
            ping.data.data32[0] = _ping;
            ping.data.data32[1] = serial;
            ping.data.data32[2] = _window;
            QElapsedTimer clock;
            clock.start();
            xcb_send_event(_connection, 0, _window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&ping));
            xcb_flush(_connection);
            bool answered = false;
            while (!answered && !_stopping) {
                pollfd ready{xcb_get_file_descriptor(_connection), POLLIN, 0};
                ::poll(&ready, 1, 5);
                while (xcb_generic_event_t *event = xcb_poll_for_event(_connection)) {
                    const auto *message = reinterpret_cast<const xcb_client_message_event_t *>(event);
                    answered = answered
                               || ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE
                                   && message->data.data32[0] == _ping && message->data.data32[1] == serial);
                    free(event);
                }
                _longestMs = std::max(_longestMs.load(), double(clock.nsecsElapsed()) / 1e6);
                if (xcb_connection_has_error(_connection)) {
                    _problem = QStringLiteral("the display closed the connection");
                    return;
                }
            }
            if (answered)
                ++_answered;
            if (clock.elapsed() > 100)
                ++_late;
            const qint64 rest = kPingEveryMs - clock.elapsed();
            if (rest > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(rest));
        }
    }

    xcb_connection_t *_connection = nullptr;
    xcb_window_t _root = 0;
    xcb_window_t _window = 0;
    xcb_atom_t _protocols = 0;
    xcb_atom_t _ping = 0;
    std::thread _thread;
    std::atomic<bool> _stopping{false};
    std::atomic<double> _longestMs{0};
    std::atomic<long> _answered{0};
    std::atomic<long> _late{0};
    QString _problem;
};

// ---- The studio ----------------------------------------------------------------------

struct StreamCase
{
    long pieces = 0;
    double perSecond = 0; // 0: full speed
    QString name() const
    {
        return QStringLiteral("%1 pieces %2").arg(pieces).arg(perSecond > 0 ? QStringLiteral("at %1 a second").arg(perSecond)
                                                                              : QStringLiteral("at full speed"));
    }
};

struct StreamFigures
{
    double firstTenth = -1; // processor seconds
    double lastTenth = -1;
    double total = -1;
    double longestPingMs = -1;
    long pings = 0;
    long latePings = 0;
    double lagSeconds = -1; // from the agent's last piece to the window showing it
    double endPingMs = -1; // while the turn ends and its conversation is saved
    long endPings = 0;
    bool finished = false;
    QString completeness; // empty when not read
    bool complete = false;
    QString problem;
};

Json notice(const char *method, Json params)
{
    Json message = Json::object();
    message["method"] = method;
    message["params"] = std::move(params);
    return Json{{"write", message}};
}

Json answerRule(const char *method, Json result)
{
    return Json{{"on", method}, {"repeat", true}, {"do", Json::array({Json{{"write", Json{{"id", "$id"}, {"result", result}}}}})}};
}

// The signed-in agent, and a turn that streams the answer in three parts, each when the
// bench lets it. The agent marks where it is with files in `folder`.
QByteArray scenario(const StreamCase &stream, const QDir &folder)
{
    Json rules = Json::array();
    rules.push_back(answerRule("thread/list", Json::parse(R"({"data":[],"nextCursor":null})")));
    rules.push_back(answerRule("account/read", Json::parse(
        R"({"account":{"type":"chatgpt","email":"ann@example.com","planType":"plus"},"requiresOpenaiAuth":true})")));
    rules.push_back(answerRule("model/list", Json::parse(
        R"({"data":[{"model":"gpt-b","displayName":"GPT B","isDefault":true,"supportedReasoningEfforts":[{"reasoningEffort":"low"}],"defaultReasoningEffort":"low"}]})")));
    const Json thread = Json{{"thread", Json{{"id", kThread}, {"turns", Json::array()}}}};
    rules.push_back(answerRule("thread/start", thread));
    rules.push_back(answerRule("thread/resume", thread));
    const Json started = Json{{"id", kTurn}, {"status", "inProgress"}};
    Json actions = Json::array();
    actions.push_back(Json{{"write", Json{{"id", "$id"}, {"result", Json{{"turn", started}}}}}});
    actions.push_back(notice("turn/started", Json{{"threadId", kThread}, {"turn", started}}));
    const auto mark = [&](const char *name) {
        return Json{{"copy", "/dev/null"}, {"to", folder.filePath(QString::fromLatin1(name)).toStdString()}};
    };
    actions.push_back(mark("started"));
    const long tenth = stream.pieces / 10;
    const long parts[3][2] = {{0, tenth}, {tenth, stream.pieces - 2 * tenth}, {stream.pieces - tenth, tenth}};
    for (int part = 0; part < 3; ++part) {
        actions.push_back(Json{{"waitForFile", folder.filePath(QStringLiteral("go%1").arg(part)).toStdString()},
                               {"ms", 3600000}});
        Json flood = Json{{"flood", parts[part][1]}, {"numbered", true}, {"from", parts[part][0]},
                          {"method", "item/agentMessage/delta"}};
        if (stream.perSecond > 0)
            flood["perSecond"] = stream.perSecond;
        actions.push_back(flood);
        actions.push_back(mark(QStringLiteral("wrote%1").arg(part).toLatin1().constData()));
    }
    // The turn ends once the answer has been measured: saving the finished conversation is
    // the controller's, once a turn, and is not what drawing the pieces costs.
    actions.push_back(Json{{"waitForFile", folder.filePath(QStringLiteral("go3")).toStdString()}, {"ms", 3600000}});
    const Json completed = Json{{"id", kTurn}, {"status", "completed"}};
    actions.push_back(notice("turn/completed", Json{{"threadId", kThread}, {"turn", completed}}));
    rules.push_back(Json{{"on", "turn/start"}, {"repeat", false}, {"do", actions}});
    return QByteArray::fromStdString(rules.dump());
}

class StudioRun
{
public:
    StudioRun(const StreamCase &stream, int limitSeconds)
        : _stream(stream)
        , _screen(kReadingDisplay)
        , _limitMs(qint64(limitSeconds) * 1000)
    {
        _folder = QDir(_dir.path());
        QDir().mkpath(_folder.filePath(QStringLiteral("data")));
        QFile choice(_folder.filePath(QStringLiteral("data/desktop-startup.json")));
        choice.open(QIODevice::WriteOnly);
        choice.write(R"({"schema":1,"language":"ru","mode":"assistant","activation_complete":true,"full_access":true})");
        choice.close();
        QFile rules(_folder.filePath(QStringLiteral("scenario.json")));
        rules.open(QIODevice::WriteOnly);
        rules.write(scenario(stream, _folder));
        rules.close();
    }

    StreamFigures run()
    {
        StreamFigures figures;
        _clock.start();
        if (!_screen.problem().isEmpty()) {
            figures.problem = _screen.problem();
            return figures;
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TESSARY_DATA_DIR", _folder.filePath(QStringLiteral("data")));
        environment.insert("HOME", _folder.path());
        environment.insert("XDG_CONFIG_HOME", _folder.filePath(QStringLiteral("config")));
        environment.insert("TESSARY_AUTOCONNECT", "1");
        environment.insert("TESSARY_RELAY_URL", QStringLiteral("http://127.0.0.1:%1/relay/").arg(unusedPort()));
        environment.insert("PATH", kStandins + ":" + environment.value("PATH"));
        environment.insert("TESSARY_CODEX_BIN", kFakeAgent);
        environment.insert("FAKE_AGENT_SCENARIO", _folder.filePath(QStringLiteral("scenario.json")));
        environment.remove("FAKE_AGENT_LOG");
        environment.remove("QT_QPA_PLATFORM");
        if (!_screen.start(kProgram, {}, QStringLiteral("tessary"), environment)) {
            figures.problem = QStringLiteral("the program did not start");
            return figures;
        }
        const std::optional<QString> window = _screen.display().waitForWindow(QStringLiteral("studio"), 60000);
        if (!window || !_screen.look(ScreenQuery::of(QStringLiteral("label"), QStringLiteral("Codex на связи")), 60000)) {
            figures.problem = QStringLiteral("the studio did not come up with its agent");
            return figures;
        }
        _window = *window;
        const ScreenQuery field = ScreenQuery::of(QStringLiteral("text"), QStringLiteral("Задача для помощника"));
        if (!_screen.typeInto(field, QStringLiteral("Напиши длинный ответ"))
            || !_screen.click(ScreenQuery::of(QStringLiteral("push button"), QStringLiteral("Сделать")))
            || !waitForFile(QStringLiteral("started"), 30000)) {
            figures.problem = QStringLiteral("the task did not reach the agent");
            return figures;
        }
        // What the studio spends with its turn running and nothing streaming (its busy
        // signs move): a part counts as drawn once the studio is back to about that.
        const qint64 pid = _screen.program().processId();
        const double idleFrom = processorOf(pid);
        spinFor(2000);
        _idleRate = (processorOf(pid) - idleFrom) / 2;
        std::printf("    the studio waiting with its turn running: %.1f %% of a core\n", _idleRate * 100);
        PingProbe ping(_screen.display().name(), _window.toUInt());
        if (!ping.problem().isEmpty())
            figures.problem = ping.problem();

        const long tenth = _stream.pieces / 10;
        const long lastOf[3] = {tenth - 1, _stream.pieces - tenth - 1, _stream.pieces - 1};
        double spent[3] = {-1, -1, -1};
        for (int part = 0; part < 3; ++part) {
            // Counted from the part's start: the pauses between the parts are not the answer's.
            const double from = processorOf(pid);
            touch(QStringLiteral("go%1").arg(part));
            const double drawnAt = waitUntilDrawn(part, lastOf[part], pid);
            if (drawnAt < 0) {
                figures.problem = QStringLiteral("not finished within %1 s").arg(_limitMs / 1000);
                break;
            }
            spent[part] = drawnAt - from;
            if (part == 2) {
                figures.total = spent[0] + spent[1] + spent[2];
                figures.lagSeconds = double(_drawnAt - _wroteAt) / 1000;
                figures.finished = true;
            }
        }
        ping.stop();
        if (figures.finished)
            measureTurnEnd(figures, pid);
        else
            touch(QStringLiteral("go3"));
        figures.longestPingMs = ping.answered() > 0 ? ping.longestMs() : -1;
        figures.pings = ping.answered();
        figures.latePings = ping.late();
        figures.firstTenth = spent[0];
        figures.lastTenth = spent[2];
        if (figures.finished)
            readBack(figures);
        return figures;
    }

private:
    bool waitForFile(const QString &name, int ms)
    {
        QElapsedTimer waited;
        waited.start();
        while (!QFile::exists(_folder.filePath(name))) {
            if (waited.elapsed() > ms)
                return false;
            QThread::msleep(5);
        }
        return true;
    }

    void touch(const QString &name)
    {
        QFile file(_folder.filePath(name));
        file.open(QIODevice::WriteOnly);
    }

    // The studio's processor time once the part is drawn: the agent has written it, the
    // studio has been quiet for a while since (its time is read where the quiet began), and
    // the accessibility tree shows the part's last piece. -1 past the time limit.
    double waitUntilDrawn(int part, long lastPiece, qint64 pid)
    {
        const QString wrote = _folder.filePath(QStringLiteral("wrote%1").arg(part));
        const ScreenQuery shown = ScreenQuery::ofRole(QStringLiteral("text")).containing(pieceText(lastPiece));
        // Processor time sampled since the agent finished the part.
        std::vector<std::pair<qint64, double>> samples;
        while (_clock.elapsed() < _limitMs) {
            QThread::msleep(20);
            const double now = processorOf(pid);
            if (now < 0)
                return -1;
            if (samples.empty()) {
                if (!QFile::exists(wrote))
                    continue;
                _wroteAt = _clock.elapsed() - QFileInfo(wrote).lastModified().msecsTo(QDateTime::currentDateTime());
            }
            samples.emplace_back(_clock.elapsed(), now);
            // Quiet: under a tenth of a core above waiting over the last 400 ms.
            const auto quiet = std::find_if(samples.begin(), samples.end(), [&](const auto &sample) {
                return sample.first >= samples.back().first - 400;
            });
            if (quiet == samples.begin())
                continue;
            const auto &quietFrom = *(quiet - 1);
            if ((now - quietFrom.second) / (double(samples.back().first - quietFrom.first) / 1000) > _idleRate + 0.1)
                continue;
            if (_screen.look(shown, 0)) {
                _drawnAt = quietFrom.first;
                return quietFrom.second;
            }
        }
        return -1;
    }

    // Ends the turn and pings the window until the finished conversation is on disk and
    // the studio is back to waiting.
    void measureTurnEnd(StreamFigures &figures, qint64 pid)
    {
        PingProbe ping(_screen.display().name(), _window.toUInt());
        const QDateTime asked = QDateTime::currentDateTime();
        touch(QStringLiteral("go3"));
        const auto saved = [&] {
            QDirIterator files(_folder.filePath(QStringLiteral("data")), {QStringLiteral("environment.json")}, QDir::Files,
                               QDirIterator::Subdirectories);
            while (files.hasNext()) {
                if (QFileInfo(files.next()).lastModified() >= asked.addMSecs(-1))
                    return true;
            }
            return false;
        };
        QElapsedTimer waited;
        waited.start();
        bool done = false;
        std::vector<std::pair<qint64, double>> samples;
        while (!done && waited.elapsed() < 120000) {
            QThread::msleep(20);
            const double now = processorOf(pid);
            if (now < 0)
                break;
            samples.emplace_back(waited.elapsed(), now);
            if (samples.front().first > samples.back().first - 400 || !saved())
                continue;
            const auto quietFrom = std::find_if(samples.begin(), samples.end(), [&](const auto &sample) {
                return sample.first >= samples.back().first - 400;
            });
            done = (now - quietFrom->second) / (double(samples.back().first - quietFrom->first) / 1000) <= _idleRate + 0.1;
        }
        ping.stop();
        if (done && ping.answered() > 0) {
            figures.endPingMs = ping.longestMs();
            figures.endPings = ping.answered();
        }
    }

    // Reads the whole answer back from the screen and compares it with what was sent.
    void readBack(StreamFigures &figures)
    {
        if (!_screen.display().resize(_window, QSize(kReadingDisplay.width(), kReadingDisplay.height() - 40))) {
            figures.completeness = QStringLiteral("not measured: the window could not be made tall");
            return;
        }
        spinFor(2000);
        const QString sent = sentText(_stream.pieces);
        const ScreenQuery piece = ScreenQuery::ofRole(QStringLiteral("text")).containing(QStringLiteral("слово за словом"));
        const ScrolledReading reading = readScrolledPieces(_screen, piece, ScreenQuery::ofRole(QStringLiteral("text")).containing(pieceText(0)),
                                                           pieceText(_stream.pieces - 1));
        const QString shown = reading.text();
        if (shown == sent) {
            figures.complete = true;
            figures.completeness = QStringLiteral("complete and in order (%1 characters in %2 pieces on screen, read in %3 stops)")
                                       .arg(shown.size()).arg(reading.pieces.size()).arg(reading.stops);
            return;
        }
        qsizetype at = 0;
        while (at < shown.size() && at < sent.size() && shown[at] == sent[at])
            ++at;
        figures.completeness = QStringLiteral("DIFFERS: %1 of %2 characters read, the first difference at %3%4")
                                   .arg(shown.size()).arg(sent.size()).arg(at)
                                   .arg(reading.problem.isEmpty() ? QString() : QStringLiteral(" (") + reading.problem + ")");
    }

    StreamCase _stream;
    QTemporaryDir _dir;
    QDir _folder;
    AccessibleScreen _screen;
    QString _window;
    QElapsedTimer _clock;
    qint64 _limitMs;
    qint64 _wroteAt = -1;
    qint64 _drawnAt = -1;
    double _idleRate = 0;
};

// At full speed the studio streams the answer three times and its run of median total
// counts, as the controller's time is the median of three: one run slowed by another
// program on a shared machine does not decide. A run not finished counts as the slowest.
// A paced stream takes as long as its pieces need and runs once.
StreamFigures studioFigures(const StreamCase &stream, int limit)
{
    if (stream.perSecond > 0)
        return StudioRun(stream, limit).run();
    std::vector<StreamFigures> runs;
    QStringList totals;
    for (int run = 0; run < 3; ++run) {
        runs.push_back(StudioRun(stream, limit).run());
        const StreamFigures &figures = runs.back();
        totals << (figures.total >= 0 ? QStringLiteral("%1 s").arg(figures.total, 0, 'f', 2) : QStringLiteral("not finished"));
        if (!figures.problem.isEmpty())
            std::printf("    run %d: %s\n", run + 1, qPrintable(figures.problem));
    }
    std::printf("    studio processor time of the three runs     %s (the median counts)\n", qPrintable(totals.join(", ")));
    const auto byTotal = [](const StreamFigures &a, const StreamFigures &b) {
        return (a.total < 0 ? INFINITY : a.total) < (b.total < 0 ? INFINITY : b.total);
    };
    std::sort(runs.begin(), runs.end(), byTotal);
    StreamFigures median = runs[1];
    // Every run must have shown the whole answer, not only the one whose figures count.
    for (const StreamFigures &figures : runs) {
        if (figures.finished && !figures.complete && median.complete) {
            median.complete = false;
            median.completeness = QStringLiteral("another run: ") + figures.completeness;
        }
    }
    return median;
}

void printFigure(const char *label, bool known, const QString &text)
{
    std::printf("    %-44s%s\n", label, known ? qPrintable(text) : "not measured");
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    int limit = 900;
    std::vector<long> sizes = {2000, 20000, 50000};
    std::vector<double> rates = {0, 100};
    const QStringList arguments = app.arguments();
    for (int at = 1; at + 1 < arguments.size(); at += 2) {
        if (arguments[at] == QLatin1String("--limit"))
            limit = arguments[at + 1].toInt();
        else if (arguments[at] == QLatin1String("--program"))
            kProgram = arguments[at + 1];
        else if (arguments[at] == QLatin1String("--pieces")) {
            sizes.clear();
            for (const QString &size : arguments[at + 1].split(QLatin1Char(',')))
                sizes.push_back(size.toLong());
        } else if (arguments[at] == QLatin1String("--rates")) {
            rates.clear();
            for (const QString &rate : arguments[at + 1].split(QLatin1Char(',')))
                rates.push_back(rate == QLatin1String("full") ? 0 : rate.toDouble());
        }
    }
    std::printf("program: %s\n", qPrintable(kProgram));
    std::printf("load average at the start: %s", qPrintable(QString::fromLatin1([] {
        QFile file(QStringLiteral("/proc/loadavg"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("unknown\n");
    }())));
    bool allMet = true;
    for (long pieces : sizes) {
        const double controller = controllerSeconds(app, pieces);
        std::printf("%ld pieces of 30 characters: the controller alone %s\n", pieces,
                    controller > 0 ? qPrintable(QStringLiteral("%1 s of processor time").arg(controller, 0, 'f', 3))
                                   : "not measured");
        allMet &= controller > 0;
        for (double rate : rates) {
            const StreamCase stream{pieces, rate};
            std::printf("  %s (time limit %d s)\n", qPrintable(stream.name()), limit);
            std::fflush(stdout);
            const StreamFigures figures = studioFigures(stream, limit);
            const double tenth = double(pieces / 10);
            if (!figures.problem.isEmpty())
                std::printf("    %s\n", qPrintable(figures.problem));
            printFigure("processor per piece, first tenth", figures.firstTenth >= 0,
                        QStringLiteral("%1 ms").arg(figures.firstTenth * 1000 / tenth, 0, 'f', 3));
            printFigure("processor per piece, last tenth", figures.lastTenth >= 0,
                        QStringLiteral("%1 ms (last / first %2)")
                            .arg(figures.lastTenth * 1000 / tenth, 0, 'f', 3)
                            .arg(figures.firstTenth > 0 ? figures.lastTenth / figures.firstTenth : 0, 0, 'f', 2));
            const double ratio = controller > 0 && figures.total > 0 ? figures.total / controller : -1;
            printFigure("studio processor time, whole answer", figures.total >= 0,
                        QStringLiteral("%1 s, %2 times the controller's%3")
                            .arg(figures.total, 0, 'f', 2).arg(ratio, 0, 'f', 2)
                            .arg(rate == 0 ? (ratio > 0 && ratio <= 3 ? QStringLiteral(" (target <= 3: met)")
                                                                        : QStringLiteral(" (target <= 3: MISSED)"))
                                           : QString()));
            const bool pingMet = figures.longestPingMs >= 0 && figures.longestPingMs <= 100;
            printFigure("longest ping round trip while streaming", figures.longestPingMs >= 0,
                        QStringLiteral("%1 ms over %2 pings, %3 over 100 ms%4")
                            .arg(figures.longestPingMs, 0, 'f', 1).arg(figures.pings).arg(figures.latePings)
                            .arg(rate > 0 ? (pingMet ? QStringLiteral(" (target <= 100 ms: met)")
                                                     : QStringLiteral(" (target <= 100 ms: MISSED)"))
                                          : QString()));
            const bool endPingMet = figures.endPingMs >= 0 && figures.endPingMs <= 100;
            printFigure("longest ping round trip as the turn ends", figures.endPingMs >= 0,
                        QStringLiteral("%1 ms over %2 pings%3")
                            .arg(figures.endPingMs, 0, 'f', 1).arg(figures.endPings)
                            .arg(rate > 0 ? (endPingMet ? QStringLiteral(" (target <= 100 ms: met)")
                                                        : QStringLiteral(" (target <= 100 ms: MISSED)"))
                                          : QString()));
            printFigure("shown after the agent's last piece", figures.lagSeconds >= 0,
                        QStringLiteral("%1 s").arg(figures.lagSeconds, 0, 'f', 2));
            printFigure("the answer on screen", !figures.completeness.isEmpty(), figures.completeness);
            std::fflush(stdout);
            const bool measured = figures.firstTenth >= 0 && figures.lastTenth >= 0 && figures.total >= 0
                                  && figures.longestPingMs >= 0 && figures.endPingMs >= 0 && figures.lagSeconds >= 0
                                  && figures.complete;
            allMet &= measured && (rate > 0 || (ratio > 0 && ratio <= 3)) && (rate == 0 || (pingMet && endPingMet));
        }
    }
    std::printf(allMet ? "every figure measured, every target met\n"
                       : "SOME FIGURES WERE NOT MEASURED OR MISSED THEIR TARGET\n");
    return allMet ? 0 : 1;
}
