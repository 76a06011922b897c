// Start-up as a person meets it: the real program in a child process on a temporary
// data directory, headless.
#include "offlinecodexhome.h"
#include "runsync.h"
#include "tempdir.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

using tessary::test::spinUntil;
using tessary::test::TempDir;

namespace {

const QString kProgram = QStringLiteral(TESSARY_TEST_BINARY_DIR "/src/tessary");
const QString kLockHolder = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/lock-holder/lock-holder");
const QByteArray kBlocked = "VELMIRAN node startup blocked: ";

int modeOf(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 0777);
}

class Startup
{
public:
    Startup()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TESSARY_DATA_DIR", dir.file("data"));
        environment.insert("HOME", dir.path());
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        // The build lays a runtime package beside the program, so a studio would connect
        // the agent on its own; tests that want that ask for it.
        environment.insert("TESSARY_AUTOCONNECT", "0");
        // A relay elsewhere: this computer's own relay and broker are not started here.
        environment.insert("TESSARY_RELAY_URL", "http://127.0.0.1:9/");
        process.setProcessEnvironment(environment);
    }
    ~Startup()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // Runs to its end; gives the exit code and keeps standard error.
    int finish(const QStringList &arguments)
    {
        process.start(kProgram, arguments);
        if (!process.waitForFinished(30000))
            return -1;
        error = process.readAllStandardError();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    }

    // Starts a windowed mode and lets it run until `condition` holds or `ms` pass.
    bool runUntil(const QStringList &arguments, const std::function<bool()> &condition, int ms)
    {
        process.start(kProgram, arguments);
        if (!process.waitForStarted(10000))
            return false;
        const bool met = spinUntil(condition, ms);
        EXPECT_EQ(process.state(), QProcess::Running) << "a windowed start must stay open";
        return met;
    }

    void journal(const QByteArray &content) const { dir.write("data/studio/node-turn.json", content); }
    void choice(const char *mode, bool activated) const
    {
        dir.write("data/desktop-startup.json",
                  QByteArray(R"({"schema":1,"language":"ru","mode":")") + mode + R"(","activation_complete":)"
                      + (activated ? "true" : "false") + R"(,"full_access":true})");
    }

    TempDir dir;
    QProcess process;
    QByteArray error;
};

} // namespace

TEST(StartupBinary, NodeTogetherWithConsoleIsRefusedWithCode78)
{
    Startup startup;
    EXPECT_EQ(startup.finish({"--remote-ui", "--background-node"}), 78);
    EXPECT_TRUE(startup.error.contains(kBlocked + "Выберите один режим: узел или пульт")) << startup.error.toStdString();
    EXPECT_FALSE(startup.dir.exists("data/studio"));
}

TEST(StartupBinary, NodeStopsOnAnUnsafeOrUnconfirmedJournal)
{
    struct Case
    {
        const char *name;
        QByteArray journal;
        QByteArray text;
    };
    const std::vector<Case> cases = {
        {"pending turn", R"({"schema":1,"pending":true,"thread_id":"t1"})",
         "Предыдущее задание не имеет подтверждённого результата. Запуск остановлен для сверки; повтор не выполнен."},
        {"damaged", R"({"schema":1})", "Повреждён журнал восстановления узла"},
        // %1: the journal, which a person must find to settle it.
        {"empty", "", "Неверный JSON в файле %1"},
        {"cut off", R"({"schema":1,"pend)", "Неверный JSON в файле %1"},
    };
    for (const Case &c : cases) {
        Startup startup;
        startup.journal(c.journal);
        EXPECT_EQ(startup.finish({"--background-node"}), 78) << c.name;
        const QByteArray text = QString::fromUtf8(c.text).replace(QLatin1String("%1"),
                                                                  startup.dir.file("data/studio/node-turn.json")).toUtf8();
        EXPECT_TRUE(startup.error.contains(kBlocked + text)) << c.name << ": " << startup.error.toStdString();
        EXPECT_EQ(startup.dir.read("data/studio/node-turn.json"), c.journal) << c.name << ": the journal stays as found";
    }
}

TEST(StartupBinary, SecondNodeOnALockedProfileExitsWith78)
{
    Startup startup;
    QProcess holder;
    holder.start(kLockHolder, {startup.dir.file("data/studio")});
    ASSERT_TRUE(holder.waitForReadyRead(10000));
    ASSERT_EQ(holder.readLine().trimmed(), "locked");
    EXPECT_EQ(startup.finish({"--background-node"}), 78);
    EXPECT_TRUE(startup.error.contains(
        kBlocked + "Этот профиль уже открыт другим окном или фоновым узлом. Используйте пульт; второй агент не запущен."))
        << startup.error.toStdString();
    holder.closeWriteChannel();
    holder.waitForFinished(5000);
}

TEST(StartupBinary, PendingActivationSeedsFullAccessOnceTheProfileIsLocked)
{
    Startup startup;
    startup.choice("assistant", false);
    EXPECT_TRUE(startup.runUntil({}, [&] { return startup.dir.exists("data/studio/desktop-input.json"); }, 15000));
    EXPECT_EQ(startup.dir.read("data/studio/desktop-input.json"), R"({"full_access":true})");
}

TEST(StartupBinary, PendingJournalStopsTheStudioButNotTheConsole)
{
    {
        Startup studio;
        studio.choice("assistant", false);
        studio.journal(R"({"schema":1,"pending":true,"thread_id":"t1"})");
        // The profile is locked, then the journal stops the start before the profile is
        // seeded; the error window stays open instead.
        EXPECT_TRUE(studio.runUntil({}, [&] { return studio.dir.exists("data/studio/host-owner.lock"); }, 15000));
        tessary::test::spin(500);
        EXPECT_FALSE(studio.dir.exists("data/studio/desktop-input.json"));
    }
    {
        Startup console;
        console.choice("control", true);
        console.journal(R"({"schema":1,"pending":true,"thread_id":"t1"})");
        EXPECT_TRUE(console.runUntil({}, [&] { return console.dir.exists("data/control/host-owner.lock"); }, 15000));
    }
}

TEST(StartupBinary, ControllerLoadFailureStopsTheNode)
{
    // The profile's controller is loaded before the mode runs; a project root that is
    // not a folder fails that load, and the node reports it.
    Startup startup;
    QProcessEnvironment environment = startup.process.processEnvironment();
    environment.insert("TESSARY_PROJECT_ROOTS", " : " + startup.dir.file("missing"));
    startup.process.setProcessEnvironment(environment);
    EXPECT_EQ(startup.finish({"--background-node"}), 78);
    EXPECT_TRUE(startup.error.contains(kBlocked + "Укажите существующую папку")) << startup.error.toStdString();
    EXPECT_TRUE(startup.dir.exists("data/studio/host-owner.lock"));
}

TEST(StartupBinary, AutoconnectFollowsTheSwitchUnlessActivationIsPending)
{
    tessary::test::OfflineCodexHome home;
    struct Case
    {
        const char *value;
        bool activated;
        bool connects;
    };
    // The build lays the runtime package beside the program, so "0" is refused with it there.
    // Any other value leaves it to that package, and the window does not wait for it.
    const std::vector<Case> cases = {{"1", true, true}, {"0", true, false}, {"1", false, false}, {"", true, true}};
    for (const Case &c : cases) {
        Startup studio;
        studio.choice("assistant", c.activated);
        QProcessEnvironment environment = studio.process.processEnvironment();
        environment.insert("TESSARY_AUTOCONNECT", c.value);
        environment.insert("TESSARY_CODEX_BIN", tessary::test::OfflineCodexHome::codexExecutable());
        environment.insert("CODEX_HOME", home.path());
        studio.process.setProcessEnvironment(environment);
        const bool connected = studio.runUntil(
            {}, [&] { return studio.dir.read("data/studio/connection-health.json").contains("\"ready\""); },
            c.connects ? 20000 : 4000);
        EXPECT_EQ(connected, c.connects) << c.value << (c.activated ? " activated" : " activation pending");
    }
}

TEST(StartupBinary, DocumentsWinOverEveryOtherOption)
{
    Startup startup;
    startup.journal(R"({"schema":1,"pending":true,"thread_id":"t1"})");
    // No node refusal, no profile: the workbench window simply stays open.
    startup.runUntil({"--background-node", "--documents", "--messaging-settings"}, [] { return false; }, 2000);
    EXPECT_FALSE(startup.dir.exists("data/studio/host-owner.lock"));
}

TEST(StartupBinary, NodeTalksToTheRelayAddressGivenInTheEnvironment)
{
    // A saved sign-in without its own address makes the node ask the relay who it is,
    // at the address start-up handed it.
    QTcpServer relay;
    ASSERT_TRUE(relay.listen(QHostAddress::LocalHost, 0));
    QByteArray request;
    QObject::connect(&relay, &QTcpServer::newConnection, [&] {
        QTcpSocket *socket = relay.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, [&request, socket] { request += socket->readAll(); });
    });
    Startup node;
    node.dir.write("data/studio/network-session.json", R"({"token":"saved-token"})");
    QProcessEnvironment environment = node.process.processEnvironment();
    environment.insert("TESSARY_RELAY_URL", QStringLiteral("http://127.0.0.1:%1/relay/v2/").arg(relay.serverPort()));
    node.process.setProcessEnvironment(environment);
    EXPECT_TRUE(node.runUntil({"--background-node"}, [&] { return request.contains("\r\n\r\n"); }, 20000));
    EXPECT_TRUE(request.startsWith("GET /relay/v2/api/me ")) << request.toStdString();
    EXPECT_TRUE(request.contains("Bearer saved-token")) << request.toStdString();
}

TEST(StartupBinary, SecondFirstRunWaitsForNobody)
{
    // The first start without a choice holds the setup lock while its first-run window
    // asks; a second start on the same data folder stops at once with the lock message.
    Startup first;
    ASSERT_TRUE(first.runUntil({}, [&] { return first.dir.exists("data/setup-entry/host-owner.lock"); }, 15000));
    Startup second;
    second.process.setProcessEnvironment(first.process.processEnvironment());
    QByteArray said;
    EXPECT_TRUE(second.runUntil(
        {},
        [&] {
            said += second.process.readAllStandardError();
            return said.contains("Не удалось открыть Тессари. Этот профиль уже открыт другим окном или фоновым узлом.");
        },
        15000))
        << said.toStdString();
    EXPECT_FALSE(first.dir.exists("data/desktop-startup.json"));
    EXPECT_FALSE(first.dir.exists("data/studio"));
    EXPECT_EQ(first.process.state(), QProcess::Running);
}

TEST(StartupBinary, FifoAtAStartupFileGivesItsOwnErrorInsteadOfAHang)
{
    struct Case
    {
        const char *fifo;       // under the data folder
        bool choiceFirst;       // a finished assistant choice is on disk
        const char *said;       // %1: the FIFO's path
        const char *thenExists; // what shows that the start went on, or nothing
    };
    const std::vector<Case> cases = {
        {"desktop-startup.json", false, "Не удалось открыть Тессари. Не удалось прочитать файл %1: это не обычный файл",
         nullptr},
        {"studio/node-turn.json", true, "Не удалось открыть Тессари. Не удалось прочитать файл %1: это не обычный файл",
         nullptr},
        // The theme is not worth a refused start: the studio goes on in the default one,
        // here to the first run, as no choice was made yet.
        {"appearance-v1.json", false,
         "Оформление не загружено, оно будет по умолчанию. Не удалось прочитать файл %1: это не обычный файл",
         "data/setup-entry/host-owner.lock"},
    };
    for (const Case &c : cases) {
        Startup studio;
        if (c.choiceFirst)
            studio.choice("assistant", true);
        const QString fifo = studio.dir.file(QStringLiteral("data/") + c.fifo);
        QDir().mkpath(QFileInfo(fifo).path());
        ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        const QByteArray expected = QString::fromUtf8(c.said).arg(fifo).toUtf8();
        QByteArray said;
        EXPECT_TRUE(studio.runUntil(
            {}, [&] { return said += studio.process.readAllStandardError(), said.contains(expected); }, 15000))
            << c.fifo << ": " << said.toStdString();
        if (c.thenExists) {
            EXPECT_TRUE(spinUntil([&] { return studio.dir.exists(c.thenExists); }, 15000)) << c.fifo;
        }
    }
}

TEST(StartupBinary, FreshDataFolderAndProfileAreTheOwnersAlone)
{
    // The usual umask, so that nothing is private by accident of the test's own.
    const auto usualUmask = [] { ::umask(022); };
    Startup studio;
    studio.process.setChildProcessModifier(usualUmask);
    ASSERT_FALSE(studio.dir.exists("data"));
    ASSERT_TRUE(studio.runUntil({}, [&] { return studio.dir.exists("data/setup-entry/host-owner.lock"); }, 15000));
    EXPECT_EQ(modeOf(studio.dir.file("data")), 0700);
    studio.process.kill();
    studio.process.waitForFinished(5000);

    Startup node;
    node.process.setProcessEnvironment(studio.process.processEnvironment());
    node.process.setChildProcessModifier(usualUmask);
    EXPECT_TRUE(node.runUntil({"--background-node"},
                              [&] { return studio.dir.exists("data/studio/node-runtime.json"); }, 15000));
    EXPECT_EQ(modeOf(studio.dir.file("data")), 0700);
    EXPECT_EQ(modeOf(studio.dir.file("data/studio")), 0700);

    // A profile folder an older version made readable by others is narrowed at the next start.
    node.process.terminate();
    node.process.waitForFinished(10000);
    ::chmod(QFile::encodeName(studio.dir.file("data/studio")).constData(), 0755);
    Startup again;
    again.process.setProcessEnvironment(studio.process.processEnvironment());
    EXPECT_TRUE(again.runUntil({"--background-node"}, [&] { return modeOf(studio.dir.file("data/studio")) == 0700; },
                               15000));
}

namespace {

// The signals the program's process has a handler for, and those it ignores, as the
// kernel reports them.
quint64 signalMask(qint64 pid, const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().toULongLong(nullptr, 16);
    }
    return 0;
}

bool has(quint64 mask, int number)
{
    return (mask >> (number - 1)) & 1;
}

} // namespace

TEST(StartupBinary, AWindowToldToEndClosesAsItsPersonClosingItWould)
{
    struct Case
    {
        const char *what;
        QStringList arguments;
        const char *choice;   // the start-up choice on disk, or none (the first run)
        int signal;
    };
    const std::vector<Case> cases = {
        {"the studio", {}, "assistant", SIGTERM},
        {"the console", {"--remote-ui"}, nullptr, SIGINT},
        {"the first run", {}, nullptr, SIGHUP},
        {"the documents", {"--documents"}, nullptr, SIGTERM},
        {"the messaging settings", {"--messaging-settings"}, nullptr, SIGHUP},
    };
    for (const Case &c : cases) {
        Startup window;
        if (c.choice)
            window.choice(c.choice, true);
        window.process.start(kProgram, c.arguments);
        ASSERT_TRUE(window.process.waitForStarted(10000)) << c.what;
        const qint64 pid = window.process.processId();
        ASSERT_TRUE(spinUntil([&] { return has(signalMask(pid, "SigCgt"), c.signal); }, 15000))
            << c.what << ": the signal would end it on the spot";
        ASSERT_EQ(::kill(pid_t(pid), c.signal), 0);
        ASSERT_TRUE(window.process.waitForFinished(30000)) << c.what;
        EXPECT_EQ(window.process.exitStatus(), QProcess::NormalExit) << c.what;
        EXPECT_EQ(window.process.exitCode(), 0) << c.what << ": " << window.process.readAllStandardError().toStdString();
    }
}

TEST(StartupBinary, AHangUpIgnoredAtTheStartStaysIgnored)
{
    // Started as "nohup" starts it: the terminal that goes away must not end the studio.
    Startup studio;
    studio.choice("assistant", true);
    studio.process.setChildProcessModifier([] { ::signal(SIGHUP, SIG_IGN); });
    studio.process.start(kProgram, {});
    ASSERT_TRUE(studio.process.waitForStarted(10000));
    const qint64 pid = studio.process.processId();
    ASSERT_TRUE(spinUntil([&] { return has(signalMask(pid, "SigCgt"), SIGTERM); }, 15000));
    EXPECT_TRUE(has(signalMask(pid, "SigIgn"), SIGHUP));
    EXPECT_FALSE(has(signalMask(pid, "SigCgt"), SIGHUP));
    ASSERT_EQ(::kill(pid_t(pid), SIGTERM), 0);
    ASSERT_TRUE(studio.process.waitForFinished(30000));
    EXPECT_EQ(studio.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(studio.process.exitCode(), 0);
}
