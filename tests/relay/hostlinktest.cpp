// A host link as start-up builds it, with its real security broker and the stand-in relay
// over HTTPS and a WebSocket: a host the relay refuses comes back by itself once the
// refusal is lifted (the owner approves the new device, or a refresh finds the device
// trusted again), and its remembered session is renewed and refused as the relay says.
#include "../security/brokerharness.h"
#include "agent/tessarycontroller.h"
#include "common/statefile.h"
#include "failureof.h"
#include "relay-standin/authstandin.h"
#include "relay-standin/pairingstandin.h"
#include "relay-standin/relaystandin.h"
#include "relay-standin/testcertificates.h"
#include "relay/hostsession.h"
#include "relay/linkassembly.h"
#include "relay/linkdevices.h"
#include "relay/networklink.h"
#include "relay/networklinksession.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

using namespace tessary;
using namespace tessary::test;
using namespace std::chrono_literals;

namespace {

// A sign-in, a renewal and a relay session each take a few of the broker's signatures and
// exchanges with the relay: under a second on an idle machine, several on a busy one. The
// waits bound how long a state may take to come; their length is not what is tested.
constexpr int kSettleMs = 30000;

const QString refusedStatus = QStringLiteral("Доступ к сети отозван или не подтверждён");
const QString approvalDetail = QStringLiteral("Подтвердите компьютер на доверенном устройстве");

class HostLinkTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(broker.start(QStringLiteral("host-1"), QStringLiteral("net-1")));
        certificates = TestCertificates::create(broker.temp.path());
        qputenv("SSL_CERT_FILE", certificates->caFile.toUtf8());
        ASSERT_NE(relay.start(&*certificates), 0);
        devicesOnRelay.devices = {PairingStandin::record("host-1", false), PairingStandin::record("phone-1", true)};
        QDir().mkpath(broker.profile);
        controller = std::make_unique<TessaryController>(broker.profile);
        host.reset(LinkAssembly::build(controller.get(), relay.base(), false, nullptr));
        HostSession::Timing timing;
        timing.watchdog = 40ms;
        timing.connect = 10000ms;
        timing.ready = 10000ms;
        timing.second = 50ms;
        host->hostSession()->setTiming(timing);
    }
    void TearDown() override { qunsetenv("SSL_CERT_FILE"); }

    // The owner's phone approves this computer through the relay.
    void approveOnThePhone()
    {
        TessaryController phoneController(broker.temp.path() + QStringLiteral("/phone"));
        NetworkLink phone(&phoneController, relay.base(), true);
        phone.setSession(auth.issueSession(QStringLiteral("phone-1")), QStringLiteral("phone-1"), QStringLiteral("net-1"),
                         QStringLiteral("anna"), true);
        runSync(LinkDevices::of(&phone)->approve(QStringLiteral("host-1")), 20000);
    }

    // Signed in with a session of this computer that the relay does not trust yet.
    void signInUntrusted()
    {
        host->setSession(auth.issueSession(QStringLiteral("host-1"), false), QStringLiteral("host-1"), QStringLiteral("net-1"),
                         QStringLiteral("anna"), false);
    }

    bool online() { return host->hostSession()->connected() && relay.bridgeCount() > 0; }

    BrokerHarness broker;
    std::optional<TestCertificates> certificates;
    RelayStandin relay;
    AuthStandin auth{relay};
    PairingStandin devicesOnRelay{relay, auth};
    std::unique_ptr<TessaryController> controller;
    std::unique_ptr<NetworkLink> host;
};

} // namespace

// A headless node started before its approval: the refusal stands until the owner
// approves, then the host opens its relay session with nobody refreshing it by hand.
TEST_F(HostLinkTest, HostStartedBeforeItsApprovalComesOnlineOnceApproved)
{
    signInUntrusted();
    host->hostSession()->enable();
    ASSERT_TRUE(spinUntil([&] { return host->signInRequired(); }, kSettleMs));
    EXPECT_EQ(host->status(), refusedStatus);
    EXPECT_EQ(host->detail(), approvalDetail);
    spin(300);
    EXPECT_EQ(relay.bridgeCount(), 0) << "no relay session before the approval";

    approveOnThePhone();
    ASSERT_TRUE(spinUntil([&] { return online(); }, kSettleMs)) << host->status().toStdString();
    EXPECT_TRUE(host->trusted());
    EXPECT_FALSE(host->signInRequired());
    EXPECT_EQ(host->status(), HostSession::readyStatus());
}

// The relay switched this host's access off (close code 4003); a refresh that finds the
// device trusted lifts the refusal and the watchdog reconnects.
TEST_F(HostLinkTest, TrustedRefreshLiftsARefusalAndTheHostReconnects)
{
    devicesOnRelay.devices[0]["trusted"] = true;
    host->setSession(auth.issueSession(QStringLiteral("host-1")), QStringLiteral("host-1"), QStringLiteral("net-1"),
                     QStringLiteral("anna"), true);
    host->hostSession()->enable();
    ASSERT_TRUE(spinUntil([&] { return online(); }, kSettleMs));
    relay.closeBridges(4003);
    ASSERT_TRUE(spinUntil([&] { return host->signInRequired(); }, kSettleMs));
    spin(300);
    EXPECT_FALSE(host->hostSession()->connected()) << "the watchdog stays still while refused";
    const int opened = relay.bridgeCount();

    runSync(LinkDevices::of(host.get())->refresh(), 20000);
    EXPECT_FALSE(host->signInRequired());
    ASSERT_TRUE(spinUntil([&] { return host->hostSession()->connected() && relay.bridgeCount() > opened; }, kSettleMs));
}

// A studio signed in while its computer was not yet trusted switches its relay session on
// by itself the first time a refresh finds the device trusted.
TEST_F(HostLinkTest, FirstTrustedRefreshSwitchesTheHostSessionOn)
{
    Json identity = Json::object();
    identity["token"] = toStd(auth.issueSession(QStringLiteral("host-1"), false));
    identity["device"] = Json::object({{"id", "host-1"}, {"trusted", false}});
    identity["network_id"] = "net-1";
    identity["username"] = "anna";
    identity["remembered"] = true;
    runSync(NetworkLinkSession::of(host.get())->adoptIdentity(identity), 20000);
    const QString intent = broker.profile + QStringLiteral("/relay-enabled.json");
    EXPECT_FALSE(host->hostSession()->enabled());
    EXPECT_FALSE(QFile::exists(intent));

    approveOnThePhone();
    runSync(LinkDevices::of(host.get())->refresh(), 20000);
    EXPECT_TRUE(host->hostSession()->enabled());
    EXPECT_EQ(parseJson(*StateFile::read(intent, {}, StateFile::MiB)), Json::parse(R"({"enabled":true})"));
    ASSERT_TRUE(spinUntil([&] { return online(); }, kSettleMs)) << host->status().toStdString();
}

// The relay refuses the remembered session when it is renewed: the person must sign in
// again, but the host's relay session is still wanted, so only its channel closes.
TEST_F(HostLinkTest, RememberedSessionDenialClosesOnlyTheChannel)
{
    devicesOnRelay.devices[0]["trusted"] = true;
    auth.addUser(QStringLiteral("anna"), QStringLiteral("secret-password-1"));
    auth.accessLifetime = 100;   // always within the renewal window
    NetworkLinkSession *lifecycle = NetworkLinkSession::of(host.get());
    runSync(lifecycle->login(QStringLiteral("anna"), QStringLiteral("secret-password-1"), QStringLiteral("Рабочий")), 30000);
    ASSERT_TRUE(spinUntil([&] { return online(); }, kSettleMs)) << host->status().toStdString();
    const QString intent = broker.profile + QStringLiteral("/relay-enabled.json");
    ASSERT_EQ(parseJson(*StateFile::read(intent, {}, StateFile::MiB)), Json::parse(R"({"enabled":true})"));

    relay.override("POST", QStringLiteral("/api/auth/remembered/refresh/begin"),
                   StandinReply::error(401, QStringLiteral("Вход отозван")));
    // A renewal that began before the refusal may still answer the first calls.
    QString failure;
    ASSERT_TRUE(spinUntil([&] {
        failure = failureOf(host->call(QStringLiteral("/api/me")));
        return !failure.isEmpty();
    }, kSettleMs));
    EXPECT_EQ(failure, QStringLiteral("Вход отозван"));
    EXPECT_TRUE(host->signInRequired());
    EXPECT_FALSE(host->signedIn());
    EXPECT_FALSE(host->hostSession()->connected()) << "the channel is closed";
    EXPECT_TRUE(host->hostSession()->enabled()) << "the host session is still wanted";
    EXPECT_TRUE(lifecycle->enabled());
    EXPECT_EQ(host->status(), QStringLiteral("Войдите снова на этом устройстве"));
    EXPECT_EQ(parseJson(*StateFile::read(intent, {}, StateFile::MiB)), Json::parse(R"({"enabled":true})"));
}

// Every publish renews a remembered session that is due, whatever else it does, and says
// so when the renewal fails without the relay refusing the session.
TEST_F(HostLinkTest, PublishRenewsARememberedSessionThatIsDue)
{
    devicesOnRelay.devices[0]["trusted"] = true;
    auth.addUser(QStringLiteral("anna"), QStringLiteral("secret-password-1"));
    auth.accessLifetime = 100;   // always within the renewal window
    runSync(NetworkLinkSession::of(host.get())->login(QStringLiteral("anna"), QStringLiteral("secret-password-1"),
                                                      QStringLiteral("Рабочий")), 30000);
    ASSERT_TRUE(spinUntil([&] { return online(); }, kSettleMs)) << host->status().toStdString();
    spin(200);

    relay.override("POST", QStringLiteral("/api/auth/remembered/refresh/begin"),
                   StandinReply::error(503, QStringLiteral("Нет связи")));
    relay.clearRequests();
    host->hostSession()->publish();
    ASSERT_TRUE(spinUntil([&] { return !host->detail().isEmpty(); }, kSettleMs));
    EXPECT_EQ(host->detail(), QStringLiteral("Не удалось обновить подключение: Нет связи"));
    EXPECT_FALSE(relay.requestsTo("POST", QStringLiteral("/api/auth/remembered/refresh/begin")).empty());
    EXPECT_TRUE(host->signedIn()) << "a failed renewal keeps the session";
}
