// What a program on this computer's relay does about that relay, with the real programs:
// a stranger on the relay's port is never trusted and every failed request to it says
// why in Russian; a relay that ends is started again with all its accounts and the
// program says so; a console of another data directory uses the relay the studio started
// and starts it again on the same folder.
#include "agent/tessarycontroller.h"
#include "failureof.h"
#include "localrelay/localauthority.h"
#include "localrelay/relayserver.h"
#include "localrelayclient.h"
#include "relay/linkassembly.h"
#include "relay/localservices.h"
#include "relay/networklink.h"
#include "relay/networklinksession.h"
#include "runsync.h"
#include "scopedenv.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <gtest/gtest.h>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kPrograms = QStringLiteral(TESSARY_TEST_BINARY_DIR "/src");
const QString kPassword = QStringLiteral("Пароль-надёжный-1");

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QUrl endpointOf(quint16 port)
{
    return QUrl(QStringLiteral("https://127.0.0.1:%1/tessary/").arg(port));
}

// The process that listens on the port, found as the kernel lists it.
qint64 listenerOf(quint16 port)
{
    const QByteArray suffix = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    QByteArray inode;
    for (const char *path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile table(QString::fromLatin1(path));
        if (!table.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : table.readAll().split('\n')) {
            const QList<QByteArray> columns = line.simplified().split(' ');
            // State 0A: listening.
            if (columns.size() > 9 && columns[3] == "0A" && columns[1].endsWith(suffix))
                inode = columns[9];
        }
    }
    if (inode.isEmpty())
        return -1;
    const QByteArray wanted = "socket:[" + inode + "]";
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (pid.toLongLong() <= 0)
            continue;
        const QString fds = QStringLiteral("/proc/") + pid + QStringLiteral("/fd");
        for (const QString &fd : QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            char target[128] = {};
            const ssize_t length = ::readlink(QFile::encodeName(fds + QLatin1Char('/') + fd).constData(), target, sizeof target - 1);
            if (length > 0 && QByteArray(target, int(length)) == wanted)
                return pid.toLongLong();
        }
    }
    return -1;
}

class LocalServicesTest : public testing::Test
{
protected:
    void SetUp() override
    {
        LocalServices::watchIntervalMs = 200;
        // A home without the broker's user service, and a runtime folder of the test's own.
        runtime.write(QStringLiteral(".keep"), "");
    }
    void TearDown() override { LocalServices::watchIntervalMs = 3000; }

    std::unique_ptr<LocalServices> services(const TempDir &data)
    {
        return std::make_unique<LocalServices>(data.path(), kPrograms);
    }
    LocalRelayClient client(const TempDir &data, quint16 port) const
    {
        return LocalRelayClient(endpointOf(port),
                                QSslCertificate::fromPath(data.file(QStringLiteral("local-relay/authority.pem"))));
    }

    TempDir home;
    TempDir runtime;
    ScopedEnv homeVariable{"HOME", home.path().toUtf8()};
    ScopedEnv runtimeVariable{"XDG_RUNTIME_DIR", runtime.path().toUtf8()};
};

} // namespace

// Another user's server holds the port: the studio never trusts it, and registration (or
// any other request) fails with the reason and what to do, in Russian.
TEST_F(LocalServicesTest, AStrangerOnThePortIsNeverTrustedAndRegistrationSaysWhy)
{
    TempDir strangerFolder;
    const localrelay::LocalAuthority stranger = localrelay::LocalAuthority::create(strangerFolder.path());
    localrelay::RelayServer strangerRelay;
    const quint16 port = strangerRelay.start(&stranger);
    ASSERT_NE(port, 0);

    TempDir data;
    const std::unique_ptr<LocalServices> local = services(data);
    runSync(local->start(endpointOf(port)), 60000);
    QDir().mkpath(data.file(QStringLiteral("studio")));
    TessaryController controller(data.file(QStringLiteral("studio")));
    std::unique_ptr<NetworkLink> link(LinkAssembly::build(&controller, endpointOf(port), false, nullptr));
    NetworkLinkSession session(link.get());
    EXPECT_EQ(failureOf(session.registerAccount(QStringLiteral("mila"), kPassword)), LocalServices::strangerText(port));
    EXPECT_EQ(failureOf(session.login(QStringLiteral("mila"), kPassword, QStringLiteral("Рабочий"))),
              LocalServices::strangerText(port));
    EXPECT_TRUE(strangerRelay.requests().empty()) << "nothing was sent to the stranger";
    local->stop();
}

// The relay the program started is killed: it is started again on the same folder, the
// account is still there, and the program says what happened.
TEST_F(LocalServicesTest, ARelayThatEndsIsStartedAgainAndTheProgramSaysSo)
{
    TempDir data;
    const quint16 port = freePort();
    const std::unique_ptr<LocalServices> local = services(data);
    QStringList notices;
    QObject::connect(local.get(), &LocalServices::notice, local.get(), [&notices](const QString &text) { notices << text; });
    runSync(local->start(endpointOf(port)), 60000);
    ASSERT_EQ(client(data, port).call("POST", "/api/register", Json{{"username", "mila"}, {"password", toStd(kPassword)}}).status, 201);

    const qint64 relay = listenerOf(port);
    ASSERT_GT(relay, 0);
    ::kill(pid_t(relay), SIGKILL);
    ASSERT_TRUE(spinUntil([&] { return notices.contains(LocalServices::restartedText()); }, 30000)) << notices.join('|').toStdString();
    EXPECT_EQ(notices.first(), LocalServices::stoppedText());
    EXPECT_NE(listenerOf(port), relay);
    EXPECT_TRUE(client(data, port).signIn(QStringLiteral("mila"), kPassword, RelayDeviceKey())) << "the account survived";
    local->stop();
    EXPECT_TRUE(spinUntil([&] { return listenerOf(port) < 0; }, 15000)) << "a stopped program takes its relay with it";
}

// A console of another data directory finds the relay the studio started, trusts it and,
// once the studio and its relay are gone, starts it again on the studio's folder.
TEST_F(LocalServicesTest, AConsoleOfAnotherDataDirectoryUsesTheStudiosRelay)
{
    TempDir studioData;
    TempDir consoleData;
    const quint16 port = freePort();
    const std::unique_ptr<LocalServices> studio = services(studioData);
    runSync(studio->start(endpointOf(port)), 60000);
    const RelayAnswer registered = client(studioData, port).call("POST", "/api/register", Json{{"username", "mila"}, {"password", toStd(kPassword)}});
    ASSERT_EQ(registered.status, 201) << registered.raw.toStdString();
    const qint64 first = listenerOf(port);

    const std::unique_ptr<LocalServices> console = services(consoleData);
    runSync(console->start(endpointOf(port)), 60000);
    EXPECT_EQ(listenerOf(port), first) << "no second relay";
    EXPECT_FALSE(QFile::exists(consoleData.file(QStringLiteral("local-relay/relay-state.json"))));

    studio->stop();
    ASSERT_TRUE(spinUntil([&] { const qint64 now = listenerOf(port); return now > 0 && now != first; }, 30000))
        << "the console started the relay again";
    EXPECT_TRUE(client(studioData, port).signIn(QStringLiteral("mila"), kPassword, RelayDeviceKey()))
        << "on the studio's folder, with its accounts";
    console->stop();
}

// This user's runtime folder is refused (another user of the computer made it first, as
// made here by handing both folders Qt would use to "nobody"): the relay is still started
// and served, no note is written anywhere else (never at the file system's root), and
// stderr says the note was skipped and what to do.
TEST_F(LocalServicesTest, ARefusedRuntimeFolderLeavesNoNoteAndSaysSo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "handing folders to another user needs root";
    TempDir temporary;
    const QString taken = temporary.file(QStringLiteral("runtime-") + qEnvironmentVariable("USER", QStringLiteral("root")));
    ASSERT_TRUE(QDir().mkpath(taken));
    for (const QString &folder : {runtime.path(), taken}) {
        ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    }
    ScopedEnv temporaryVariable{"TMPDIR", temporary.path().toUtf8()};
    const quint16 port = freePort();
    EXPECT_TRUE(LocalServices::notePath(port).isEmpty());

    // What the services say on stderr, read back from a file put in its place.
    TempDir said;
    const QByteArray saidPath = QFile::encodeName(said.file(QStringLiteral("stderr")));
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int file = ::open(saidPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, 2);
    ::close(file);
    TempDir data;
    const std::unique_ptr<LocalServices> local = services(data);
    runSync(local->start(endpointOf(port)), 60000);
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);

    const RelayAnswer registered = client(data, port).call("POST", "/api/register", Json{{"username", "mila"}, {"password", toStd(kPassword)}});
    EXPECT_EQ(registered.status, 201) << "the relay was started and serves";
    EXPECT_FALSE(QFile::exists(QStringLiteral("/tessary-relay-%1.json").arg(port)));
    EXPECT_TRUE(QDir(taken).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    QFile text(said.file(QStringLiteral("stderr")));
    ASSERT_TRUE(text.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(text.readAll()).contains(LocalServices::noteSkippedText()));
    local->stop();
    for (const QString &folder : {runtime.path(), taken})
        ::chown(QFile::encodeName(folder).constData(), 0, 0);
}
