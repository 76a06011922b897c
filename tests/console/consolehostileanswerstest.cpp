// The remote console ("tessary --remote-ui") against a relay that answers its list of
// devices with hostile JSON: nested hundreds of thousands of levels deep, or tens of
// mebibytes long. The real program runs headless in a data folder of its own, with its
// security broker, signed in as a person signs in; the stand-in relay program serves the
// answers from files.
#include "../relay/programprocess.h"
#include "../relay/relayprocess.h"
#include "../security/brokerharness.h"
#include "agent/tessarycontroller.h"
#include "relay/linkassembly.h"
#include "relay/networklink.h"
#include "relay/networklinksession.h"
#include "runsync.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <memory>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kPassword = QStringLiteral("secret-password-1");

// The peak resident memory of a process, in mebibytes (0 when it cannot be read).
qint64 peakMemoryMiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() / 1024;
    }
    return 0;
}

class ConsoleHostileAnswersTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(relay.start(certificates.path()));
        qputenv("SSL_CERT_FILE", certificates.file(QStringLiteral("test-ca.pem")).toUtf8());
        ASSERT_TRUE(broker.start(QString(), QString()));
        ASSERT_EQ(relay.command("user anna " + kPassword.toUtf8()), "ok");
        ASSERT_EQ(relay.command("login-device phone-1"), "ok");
        // Signed in and trusted as the console's own sign-in leaves it.
        const QString profile = broker.data + QStringLiteral("/control");
        QDir().mkpath(profile);
        TessaryController controller(profile);
        std::unique_ptr<NetworkLink> link(LinkAssembly::build(&controller, relay.base(), true, nullptr));
        runSync(NetworkLinkSession::of(link.get())->login(QStringLiteral("anna"), kPassword,
                                                          QStringLiteral("Пульт на компьютере")),
                30000);
        ASSERT_TRUE(link->signedIn());
    }
    void TearDown() override
    {
        console.reset();
        qunsetenv("SSL_CERT_FILE");
    }

    // From now on the relay answers every list of devices with these bytes.
    void answerDevicesWith(const QByteArray &bytes)
    {
        files.write(QStringLiteral("devices.json"), bytes);
        ASSERT_EQ(relay.command("answer-file GET /api/devices " + files.file(QStringLiteral("devices.json")).toUtf8()),
                  "ok");
    }

    void startConsole()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TESSARY_DATA_DIR"), broker.data);
        env.insert(QStringLiteral("HOME"), files.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("TESSARY_RELAY_URL"), relay.base().toString());
        env.insert(QStringLiteral("SSL_CERT_FILE"), certificates.file(QStringLiteral("test-ca.pem")));
        env.insert(QStringLiteral("TESSARY_AUTOCONNECT"), QStringLiteral("0"));
        env.insert(QStringLiteral("TESSARY_CODEX_BIN"), files.file(QStringLiteral("no-agent")));
        console = std::make_unique<ProgramProcess>(env);
        ASSERT_TRUE(console->start({QStringLiteral("--remote-ui")}));
    }

    // The console took the list of devices and asked the relay something after it: it has
    // read (or refused) the answer and goes on.
    bool wentOnAfterTheDevices()
    {
        return spinUntil(
            [this] {
                const auto &events = relay.events();
                const auto devices = std::find(events.begin(), events.end(), QByteArray("request /api/devices"));
                return devices != events.end()
                       && std::any_of(devices + 1, events.end(), [](const QByteArray &e) { return e.startsWith("request "); });
            },
            60000);
    }

    TempDir certificates;
    TempDir files;
    RelayProcess relay;
    BrokerHarness broker;
    std::unique_ptr<ProgramProcess> console;
};

} // namespace

TEST_F(ConsoleHostileAnswersTest, ADeviceListNestedThreeHundredThousandDeepLeavesTheConsoleRunning)
{
    answerDevicesWith(QByteArray(300000, '[') + QByteArray(300000, ']'));
    startConsole();
    ASSERT_TRUE(wentOnAfterTheDevices()) << "the console never asked again after the list of devices";
    EXPECT_TRUE(console->running()) << "the console ended with " << console->waitForEnd(0);
}

TEST_F(ConsoleHostileAnswersTest, ADeviceListOfThirtyOneMebibytesIsRefusedWithoutSwellingTheConsole)
{
    QByteArray devices = "[";
    while (devices.size() < 31 * 1024 * 1024)
        devices += R"({"id":"d","name":"x","kind":"host","trusted":true,"online":false},)";
    devices += "{}]";
    answerDevicesWith(devices);
    startConsole();
    ASSERT_TRUE(wentOnAfterTheDevices()) << "the console never asked again after the list of devices";
    ASSERT_TRUE(console->running());
    // Taken in whole, the list swells the console past a gigabyte; refused, it costs nothing.
    EXPECT_LT(peakMemoryMiB(console->pid()), 600);
}
