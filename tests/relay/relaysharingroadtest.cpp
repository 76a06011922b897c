// This computer's relay shared by the programs of one user, every part a real program: the
// studio and the console ("tessary --remote-ui"), each on a display of its own with a data
// folder of its own, and the relay ("tessary-relay") that the first of them starts. Closing
// or killing one program never takes the relay from the other; once the last has gone,
// closed or killed, the relay ends by itself, and so does every helper the programs started.
#include "accessiblescreen.h"
#include "portlistener.h"
#include "programprocess.h"
#include "relay/localservices.h"
#include "runsync.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <gtest/gtest.h>
#include <csignal>

using namespace tessary;
using namespace tessary::test;

namespace {

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The processes whose command line names `folder`: what the programs started there.
QList<qint64> processesIn(const QString &folder)
{
    QList<qint64> found;
    const QByteArray wanted = QFile::encodeName(folder);
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (pid.toLongLong() <= 0 || pid.toLongLong() == ::getpid())
            continue;
        QFile line(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
        if (line.open(QIODevice::ReadOnly) && line.readAll().contains(wanted))
            found << pid.toLongLong();
    }
    return found;
}

// One program of the road on its own display.
struct Program
{
    QString role;
    AccessibleScreen screen;
};

class RelaySharingRoadTest : public testing::Test
{
protected:
    void SetUp() override
    {
        home.write(QStringLiteral("studio/desktop-startup.json"),
                   R"({"schema":1,"language":"ru","mode":"assistant","activation_complete":true,"full_access":false})");
    }

    // The studio, or the console, in its data folder; its window is up once start-up has
    // brought this computer's relay up.
    void open(Program &program, const QString &role)
    {
        program.role = role;
        const bool console = role == QStringLiteral("console");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("TESSARY_DATA_DIR"), home.file(console ? QStringLiteral("console") : QStringLiteral("studio")));
        env.insert(QStringLiteral("TESSARY_RELAY_URL"), endpoint.toString());
        env.insert(QStringLiteral("TESSARY_AUTOCONNECT"), QStringLiteral("0"));
        env.remove(QStringLiteral("SSL_CERT_FILE"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        // Both run as this user, with this user's runtime folder, where the relay's note is.
        QStringList arguments{QStringLiteral("XDG_RUNTIME_DIR=") + runtime.path(), kProgram};
        if (console)
            arguments << QStringLiteral("--remote-ui");
        ASSERT_TRUE(program.screen.start(QStringLiteral("/usr/bin/env"), arguments, QStringLiteral("tessary"), env))
            << program.screen.problem().toStdString();
        ASSERT_TRUE(program.screen.display().waitForWindow(role, 60000)) << program.screen.programErrors().toStdString();
    }

    // Ends the program as a person closes its window, or as a crash does.
    void end(Program &program, bool killed)
    {
        QProcess &process = program.screen.program();
        if (killed) {
            ASSERT_EQ(::kill(pid_t(process.processId()), SIGKILL), 0);
        } else {
            const std::optional<QString> window = program.screen.display().waitForWindow(program.role, 5000);
            ASSERT_TRUE(window);
            ASSERT_TRUE(program.screen.display().close(*window));
        }
        ASSERT_TRUE(process.waitForFinished(30000)) << program.role.toStdString() << " never ended";
        if (!killed) {
            EXPECT_EQ(process.exitCode(), 0) << program.screen.programErrors().toStdString();
        }
    }

    // The relay keeps serving as the same process for a while.
    bool keepsServing(qint64 relay, int ms)
    {
        bool same = true;
        spinUntil([&] {
            same = same && listenerOf(port) == relay;
            return !same;
        }, ms);
        return same;
    }

    TempDir home;
    TempDir runtime;
    const quint16 port = freePort();
    const QUrl endpoint{QStringLiteral("https://127.0.0.1:%1/tessary/").arg(port)};
};

} // namespace

TEST_F(RelaySharingRoadTest, NoProgramTakesTheRelayFromAnotherAndTheLastTakesItAway)
{
    struct Case
    {
        const char *what;
        bool studioFirst;   // which ends first
        bool firstKilled;
        bool lastKilled;
    };
    const std::vector<Case> cases = {
        {"the studio closes, then the console is killed", true, false, true},
        {"the studio is killed, then the console closes", true, true, false},
        {"the console closes, then the studio closes", false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Program studio;
        Program console;
        ASSERT_NO_FATAL_FAILURE(open(studio, QStringLiteral("studio")));
        ASSERT_TRUE(spinUntil([&] { return listenerOf(port) > 0; }, 30000)) << "the studio started this computer's relay";
        const qint64 relay = listenerOf(port);
        ASSERT_NO_FATAL_FAILURE(open(console, QStringLiteral("console")));
        EXPECT_EQ(listenerOf(port), relay) << "the console uses the studio's relay";

        Program &first = c.studioFirst ? studio : console;
        Program &last = c.studioFirst ? console : studio;
        ASSERT_NO_FATAL_FAILURE(end(first, c.firstKilled));
        EXPECT_TRUE(keepsServing(relay, 6000)) << "the relay went with the " << first.role.toStdString();
        EXPECT_FALSE(last.screen.programErrors().contains(LocalServices::stoppedText()))
            << last.screen.programErrors().toStdString();

        ASSERT_NO_FATAL_FAILURE(end(last, c.lastKilled));
        EXPECT_TRUE(spinUntil([&] { return listenerOf(port) < 0; }, 15000)) << "the relay outlived every program";
        // The brokers the programs started went with them too.
        EXPECT_TRUE(spinUntil([&] { return processesIn(home.path()).isEmpty(); }, 15000))
            << "left running: " << processesIn(home.path()).size();
    }
}
