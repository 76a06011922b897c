// What a program on this computer's relay does about that relay, with the real programs:
// a stranger on the relay's port is never trusted and every failed request to it says
// why in Russian; a relay that ends is started again with all its accounts and the
// program says so; a console of another data directory uses the relay the studio started,
// keeps it when the studio stops and starts it again on the same folder; the relay ends
// once the last of its programs has stopped.
#include "agent/tessarycontroller.h"
#include "failureof.h"
#include "localrelay/localauthority.h"
#include "relay-standin/relaystandin.h"
#include "localrelayclient.h"
#include "portlistener.h"
#include "relay/linkassembly.h"
#include "relay/localservices.h"
#include "relay/networklink.h"
#include "relay/networklinksession.h"
#include "common/plainfailure.h"
#include "runsync.h"
#include "scopedenv.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <gtest/gtest.h>
#include <csignal>
#include <cstdio>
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

// What this process and its children write to standard error meanwhile, kept in a file.
class CapturedErrors
{
public:
    explicit CapturedErrors(const QString &path)
        : _path(path)
    {
        std::fflush(stderr);
        _saved = ::dup(2);
        const int file = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, 2);
        ::close(file);
    }
    ~CapturedErrors() { release(); }
    QByteArray release()
    {
        if (_saved >= 0) {
            std::fflush(stderr);
            ::dup2(_saved, 2);
            ::close(_saved);
            _saved = -1;
        }
        QFile file(_path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QString _path;
    int _saved = -1;
};

class LocalServicesTest : public testing::Test
{
protected:
    void SetUp() override
    {
        LocalServices::watchIntervalMs = 200;
        // A home without the broker's user service, and a runtime folder of the test's own.
        runtime.write(QStringLiteral(".keep"), "");
    }
    void TearDown() override
    {
        LocalServices::watchIntervalMs = 3000;
    }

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
    const localrelay::LocalAuthority stranger = localrelay::LocalAuthority::loadOrCreate(strangerFolder.path());
    RelayStandin strangerRelay;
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

// A server that every relay request of this program trusts anyway, its authority named by
// "SSL_CERT_FILE", is no stranger: nothing is said of it and its port is left to it. One
// trusted only after the program first looked is no longer called a stranger at its next look.
TEST_F(LocalServicesTest, AServerTheProgramTrustsThroughItsCertificateFileIsNoStranger)
{
    TempDir serverFolder;
    const localrelay::LocalAuthority authority = localrelay::LocalAuthority::loadOrCreate(serverFolder.path());
    RelayStandin server;
    const quint16 port = server.start(&authority);
    ASSERT_NE(port, 0);
    const QByteArray authorityFile = serverFolder.file(QString::fromLatin1(localrelay::LocalAuthority::authorityFileName)).toUtf8();
    const QString strangerSays = LocalServices::strangerText(port);
    const auto said = [&] { return plainfailure::network(QNetworkReply::UnknownNetworkError, endpointOf(port)); };

    {
        const ScopedEnv trusted("SSL_CERT_FILE", authorityFile);
        TempDir data;
        CapturedErrors errors(data.file(QStringLiteral("errors.txt")));
        const std::unique_ptr<LocalServices> local = services(data);
        runSync(local->start(endpointOf(port)), 60000);
        EXPECT_NE(said(), strangerSays);
        local->stop();
        EXPECT_FALSE(errors.release().contains(strangerSays.toUtf8()));
        EXPECT_EQ(listenerOf(port), ::getpid()) << "the port stays with the trusted server";
    }

    TempDir data;
    const std::unique_ptr<LocalServices> local = services(data);
    runSync(local->start(endpointOf(port)), 60000);
    ASSERT_EQ(said(), strangerSays) << "not trusted yet, it is a stranger";
    {
        const ScopedEnv trusted("SSL_CERT_FILE", authorityFile);
        EXPECT_TRUE(spinUntil([&] { return said() != strangerSays; }, 20000)) << "still called a stranger once trusted";
    }
    local->stop();
}

// Something on the port that never finishes a handshake (a server too busy to answer in
// time looks the same) has proven nothing: it is not called a stranger, and the program
// looks again, taking the port for this computer's relay once it is free.
TEST_F(LocalServicesTest, AHolderThatNeverFinishesAHandshakeIsNoStrangerAndIsLookedAtAgain)
{
    auto silent = std::make_unique<QTcpServer>();
    ASSERT_TRUE(silent->listen(QHostAddress::LocalHost, 0));
    const quint16 port = silent->serverPort();
    const QString strangerSays = LocalServices::strangerText(port);

    TempDir data;
    CapturedErrors errors(data.file(QStringLiteral("errors.txt")));
    const std::unique_ptr<LocalServices> local = services(data);
    runSync(local->start(endpointOf(port)), 60000);
    EXPECT_NE(plainfailure::network(QNetworkReply::UnknownNetworkError, endpointOf(port)), strangerSays);

    silent.reset();
    const bool taken = spinUntil([&] {
        const qint64 holder = listenerOf(port);
        return holder > 0 && holder != ::getpid();
    }, 30000);
    local->stop();
    EXPECT_TRUE(spinUntil([&] { return listenerOf(port) < 0; }, 15000));
    EXPECT_FALSE(errors.release().contains(strangerSays.toUtf8()));
    EXPECT_TRUE(taken) << "the freed port was never taken for this computer's relay";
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
    EXPECT_TRUE(spinUntil([&] { return listenerOf(port) < 0; }, 15000)) << "the relay ends once its last program stops";
}

// A console of another data directory finds the relay the studio started and trusts it;
// the studio stops, and the relay goes on serving the console; killed then, it is started
// again on the studio's folder, with its accounts; it ends with the console.
TEST_F(LocalServicesTest, AConsoleOfAnotherDataDirectoryKeepsTheStudiosRelay)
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
    QStringList consoleNews;
    QObject::connect(console.get(), &LocalServices::notice, console.get(), [&consoleNews](const QString &text) { consoleNews << text; });
    runSync(console->start(endpointOf(port)), 60000);
    EXPECT_EQ(listenerOf(port), first) << "no second relay";
    EXPECT_FALSE(QFile::exists(consoleData.file(QStringLiteral("local-relay/relay.sqlite"))));

    studio->stop();
    bool kept = true;
    spinUntil([&] {
        kept = kept && listenerOf(port) == first;
        return !kept;
    }, 4000);
    EXPECT_TRUE(kept) << "the relay went with the studio";
    EXPECT_TRUE(consoleNews.isEmpty()) << consoleNews.join('|').toStdString();
    EXPECT_TRUE(client(studioData, port).signIn(QStringLiteral("mila"), kPassword, RelayDeviceKey()));

    ::kill(pid_t(first), SIGKILL);
    ASSERT_TRUE(spinUntil([&] { const qint64 now = listenerOf(port); return now > 0 && now != first; }, 30000))
        << "the console started the relay again";
    EXPECT_TRUE(client(studioData, port).signIn(QStringLiteral("mila"), kPassword, RelayDeviceKey()))
        << "on the studio's folder, with its accounts";
    console->stop();
    EXPECT_TRUE(spinUntil([&] { return listenerOf(port) < 0; }, 15000)) << "the relay outlived its last program";
}

// The relay is killed while the studio and a console of another data directory both use
// it: whichever looks first starts it again, only one relay is started (the other never
// races it for the port), both say that the server stopped and is back, and it stays
// while either still uses it.
TEST_F(LocalServicesTest, AKilledRelayIsStartedOnceAndBothProgramsSaySo)
{
    TempDir studioData;
    TempDir consoleData;
    const quint16 port = freePort();
    const std::unique_ptr<LocalServices> studio = services(studioData);
    const std::unique_ptr<LocalServices> console = services(consoleData);
    QStringList studioNews;
    QStringList consoleNews;
    QObject::connect(studio.get(), &LocalServices::notice, studio.get(), [&studioNews](const QString &text) { studioNews << text; });
    QObject::connect(console.get(), &LocalServices::notice, console.get(), [&consoleNews](const QString &text) { consoleNews << text; });
    runSync(studio->start(endpointOf(port)), 60000);
    runSync(console->start(endpointOf(port)), 60000);
    const qint64 first = listenerOf(port);
    ASSERT_GT(first, 0);

    ::kill(pid_t(first), SIGKILL);
    const bool back = spinUntil([&] {
        return studioNews.contains(LocalServices::restartedText()) && consoleNews.contains(LocalServices::restartedText());
    }, 30000);
    ASSERT_TRUE(back) << studioNews.join('|').toStdString() << " / " << consoleNews.join('|').toStdString();
    const QString log = QString::fromUtf8(studioData.read(QStringLiteral("local-relay/relay.log")));
    EXPECT_FALSE(log.contains(QStringLiteral("is taken"))) << "a second relay raced the first for the port: " << log.toStdString();
    const qint64 second = listenerOf(port);
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    console->stop();
    tessary::test::spin(2500);
    EXPECT_EQ(listenerOf(port), second) << "the studio still uses it";
    studio->stop();
    EXPECT_TRUE(spinUntil([&] { return listenerOf(port) < 0; }, 15000));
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
