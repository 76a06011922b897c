// The relay link that start-up builds, seen from outside the program: the stand-in relay
// and the security brokers run as programs of their own, and the program is started in
// the console or the headless node mode on a temporary data folder. The test plays the
// person (signing in once, scanning the host's code) and the owner's other devices.
#include "../security/brokerharness.h"
#include "agent/tessarycontroller.h"
#include "programprocess.h"
#include "relay-standin/pairingstandin.h"
#include "relay/linkassembly.h"
#include "relay/linkdevices.h"
#include "relay/networklink.h"
#include "relay/networklinksession.h"
#include "relayprocess.h"
#include "security/devicevault.h"
#include "security/linuxsecurityingress.h"
#include "security/peersigner.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <memory>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kPassword = QStringLiteral("secret-password-1");

class ProgramLinkTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(hostBroker.start(QStringLiteral("host-1"), QStringLiteral("net-1")));
        ASSERT_TRUE(consoleBroker.start(QString(), QString()));
        ASSERT_TRUE(relay.start(certificates.path()));
        qputenv("SSL_CERT_FILE", certificates.file(QStringLiteral("test-ca.pem")).toUtf8());
        ASSERT_EQ(relay.command("user anna " + kPassword.toUtf8()), "ok");
    }
    void TearDown() override
    {
        program.reset();
        qunsetenv("SSL_CERT_FILE");
    }

    // The person signs in once on a device, as its window would; the program started
    // later restores that sign-in.
    void signIn(const QString &profile, bool console, const QByteArray &device, bool trusted = false)
    {
        ASSERT_EQ(relay.command("login-device " + device + (trusted ? "" : " untrusted")), "ok");
        QDir().mkpath(profile);
        TessaryController controller(profile);
        std::unique_ptr<NetworkLink> link(LinkAssembly::build(&controller, relay.base(), console, nullptr));
        runSync(NetworkLinkSession::of(link.get())->login(QStringLiteral("anna"), kPassword, QStringLiteral("Устройство")),
                30000);
        ASSERT_TRUE(link->signedIn());
        ASSERT_EQ(link->trusted(), trusted);
    }

    void startProgram(const QString &data, const QString &option)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TESSARY_DATA_DIR"), data);
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("TESSARY_RELAY_URL"), relay.base().toString());
        env.insert(QStringLiteral("SSL_CERT_FILE"), certificates.file(QStringLiteral("test-ca.pem")));
        env.insert(QStringLiteral("TESSARY_AUTOCONNECT"), QStringLiteral("0"));
        env.insert(QStringLiteral("TESSARY_CODEX_BIN"), home.file(QStringLiteral("no-agent")));
        program = std::make_unique<ProgramProcess>(env);
        ASSERT_TRUE(program->start(option.isEmpty() ? QStringList() : QStringList{option}));
    }

    // A link of the owner's other devices (the phone, or the host in-process).
    std::unique_ptr<NetworkLink> deviceLink(const QString &profile, const QByteArray &device, bool console)
    {
        QDir().mkpath(profile);
        controllers.push_back(std::make_unique<TessaryController>(profile));
        std::unique_ptr<NetworkLink> link(LinkAssembly::build(controllers.back().get(), relay.base(), console, nullptr));
        const QByteArray session = relay.command("session " + device);
        EXPECT_TRUE(session.startsWith("session "));
        link->setSession(QString::fromUtf8(session.mid(8)), QString::fromUtf8(device), QStringLiteral("net-1"),
                         QStringLiteral("anna"), true);
        return link;
    }

    BrokerHarness hostBroker;
    BrokerHarness consoleBroker;
    TempDir certificates;
    TempDir home;
    RelayProcess relay;
    std::vector<std::unique_ptr<TessaryController>> controllers;
    std::unique_ptr<ProgramProcess> program;
};

} // namespace

// The studio restores the saved sign-in of its computer and serves the relay as its host.
TEST_F(ProgramLinkTest, StudioRestoresItsSignInAndOpensItsRelaySession)
{
    ASSERT_EQ(relay.command("device " + compactJsonBytes(PairingStandin::record("host-1", true))), "ok");
    signIn(hostBroker.profile, false, "host-1", true);
    startProgram(hostBroker.data, QString());
    EXPECT_TRUE(spinUntil([&] { return relay.count("bridge-open") > 0; }, 30000)) << "the studio never served the relay";
    EXPECT_TRUE(program->running());
}

// A node whose computer the owner has not approved yet waits; once the phone approves it,
// the same process opens its relay session.
TEST_F(ProgramLinkTest, NodeStartedBeforeItsApprovalComesOnlineOnceApproved)
{
    ASSERT_EQ(relay.command("device " + compactJsonBytes(PairingStandin::record("host-1", false))), "ok");
    ASSERT_EQ(relay.command("device " + compactJsonBytes(PairingStandin::record("phone-1", true))), "ok");
    signIn(hostBroker.profile, false, "host-1");
    EXPECT_FALSE(QFile::exists(hostBroker.profile + QStringLiteral("/relay-enabled.json")));
    startProgram(hostBroker.data, QStringLiteral("--background-node"));
    spin(3000);
    ASSERT_TRUE(program->running());
    EXPECT_EQ(relay.count("bridge-open"), 0) << "no relay session before the approval";

    const std::unique_ptr<NetworkLink> phone = deviceLink(home.file(QStringLiteral("phone")), "phone-1", true);
    runSync(LinkDevices::of(phone.get())->approve(QStringLiteral("host-1")), 20000);
    EXPECT_TRUE(spinUntil([&] { return relay.count("bridge-open") > 0; }, 45000)) << "the approved node never came online";
    EXPECT_TRUE(program->running()) << "without a restart";
}

// The console program finishes a pairing by itself: it restores its sign-in, sends the
// pair request signed with its own key, adopts the host's grant and keeps it.
TEST_F(ProgramLinkTest, ConsoleFinishesAPendingPairingWithItsOwnSigner)
{
    ASSERT_EQ(relay.command("device " + compactJsonBytes(PairingStandin::record("host-1", true))), "ok");
    ASSERT_EQ(relay.command("device " + compactJsonBytes(PairingStandin::record("console-1", false))), "ok");
    const QString consoleProfile = consoleBroker.data + QStringLiteral("/control");
    signIn(consoleProfile, true, "console-1");

    // The host shows its code; the person pastes it on the console before starting it.
    LinuxSecurityIngress hostIngress(hostBroker.security);
    Json invite = Json::object();
    invite["op"] = "peer.invite";
    invite["network"] = "net-1";
    const Json shown = runSync(hostIngress.sessionCall(invite), 20000);
    auto vault = std::make_shared<DeviceVault>(consoleProfile, relay.base().toString(), false);
    PeerSigner scanner(vault);
    runSync(scanner.acceptLink(QString::fromStdString(shown.value("link", std::string()))), 20000);

    startProgram(consoleBroker.data, QStringLiteral("--remote-ui"));
    const std::unique_ptr<NetworkLink> host = deviceLink(hostBroker.profile, "host-1", false);
    LinkDevices *hostDevices = LinkDevices::of(host.get());
    const auto consoleApproved = [&] {
        spin(300);
        runSync(hostDevices->pollPairings(), 20000);
        runSync(hostDevices->refresh(), 20000);
        for (const Json &device : hostDevices->devices()) {
            if (device.value("id", Json()) == "console-1")
                return device.value("trusted", false);
        }
        return false;
    };
    ASSERT_TRUE(spinUntil(consoleApproved, 30000)) << "the console never asked to pair";

    const auto paired = [&] {
        spin(300);
        const Json state = runSync(vault->state(), 20000);
        return state.value("peer_grants", Json::object()).contains("net-1|host-1") && !state.contains("pair_pending");
    };
    EXPECT_TRUE(spinUntil(paired, 30000)) << "the console never adopted the host's grant";
    EXPECT_TRUE(program->running());
}
