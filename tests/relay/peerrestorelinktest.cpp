// A host's device lifecycle through the relay link as start-up builds it: blocking a paired
// console revokes its grant in the host's real security broker, and restoring it gives the
// grant back from the earlier enrolment and sends the broker's answer with the request.
#include "../security/brokerharness.h"
#include "../security/consolepeer.h"
#include "agent/tessarycontroller.h"
#include "failureof.h"
#include "relay-standin/authstandin.h"
#include "relay-standin/pairingstandin.h"
#include "relay-standin/relaystandin.h"
#include "relay/linkassembly.h"
#include "relay/linkdevices.h"
#include "relay/networklink.h"
#include "security/localpeerrestore.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

namespace {

// The console is a peer enrolled directly at the host's broker, not a second link. A test pairs it
// first, then calls build for the kind of link it needs, and afterwards compares what the relay
// received with what the broker's files say.
class PeerRestoreLinkTest : public ::testing::Test
{
protected:
    PeerRestoreLinkTest()
        : auth(relay)
        , pairing(relay, auth)
    {
    }
    void SetUp() override
    {
        ASSERT_TRUE(broker.start(QStringLiteral("host-1"), QStringLiteral("net-1")));
        ASSERT_NE(relay.start(), 0);
        QDir().mkpath(broker.profile);
        Json console = PairingStandin::record("console-1", true);
        // Starting from 5 makes the numbers traceable: the block moves the device to 6, so the
        // restore has to name 6, and the journal file carries 6 too.
        console["lifecycle_generation"] = 5;
        pairing.devices = {PairingStandin::record("host-1", true), console};
        controller = std::make_unique<TessaryController>(broker.profile);
    }
    void TearDown() override
    {
        // The link is shut down while the relay and the controller still exist. It is null when a
        // test ended before build.
        if (link)
            link->dispose();
    }

    // The flag picks the kind of link and the device it signs in as. The refresh at the end loads
    // the device list, without which a restore would be refused.
    void build(bool console)
    {
        link.reset(LinkAssembly::build(controller.get(), relay.base(), console, nullptr));
        const QString device = console ? QStringLiteral("console-2") : QStringLiteral("host-1");
        link->setSession(auth.issueSession(device), device, QStringLiteral("net-1"), QStringLiteral("anna"), true);
        runSync(LinkDevices::of(link.get())->refresh(), 20000);
    }
    // Parses the broker's policy file anew on each call, so it shows what the broker has written
    // and not what the link believes. The entry is named after the device, with "peer-" in front.
    Json grantEntry()
    {
        QFile file(broker.security + QStringLiteral("/policy.json"));
        file.open(QIODevice::ReadOnly);
        return Json::parse(file.readAll().toStdString())["networks"]["net-1"]["grants"]["peer-console-1"];
    }

    BrokerHarness broker;
    RelayStandin relay;
    AuthStandin auth;
    PairingStandin pairing;
    std::unique_ptr<TessaryController> controller;
    std::unique_ptr<NetworkLink> link;
};

TEST_F(PeerRestoreLinkTest, RestoringABlockedConsoleSendsItsGrantBackWithTheRequest)
{
    LinuxSecurityIngress ingress(broker.security);
    const ConsolePeer console = pairConsole(ingress, "net-1", "console-1");
    build(false);

    runSync(LinkDevices::of(link.get())->deviceLifecycle(QStringLiteral("console-1"), QStringLiteral("block")), 20000);
    // Blocking switches the grant off but leaves it in the policy, so it can be read here.
    EXPECT_EQ(grantEntry().value("enabled", Json()), Json(false));

    runSync(LinkDevices::of(link.get())->deviceLifecycle(QStringLiteral("console-1"), QStringLiteral("restore")), 20000);
    ASSERT_EQ(pairing.lifecycles.size(), 2u);
    const Json &sent = pairing.lifecycles.back();
    EXPECT_EQ(sent.value("action", Json()), Json("restore"));
    // The block moved the device to its next generation; the restore names that one.
    EXPECT_EQ(sent.value("expected_generation", Json()), Json(6));
    ASSERT_TRUE(sent.value("grant", Json()).is_object());
    // The grant carries its content as base64 JSON. The key inside must be the one the console
    // enrolled with, so the same device gets its access back without a new pairing.
    const Json answer = Json::parse(*sig::base64Decode(sent["grant"]["body"].get<std::string>()));
    EXPECT_EQ(answer.value("public_key", Json()), Json(console.publicKey()));
    EXPECT_EQ(grantEntry().value("enabled", Json()), Json(true));
    // The restore leaves a journal file in the host's profile, found by device and generation.
    EXPECT_TRUE(QFile::exists(LocalPeerRestore::journalPath(broker.profile, QStringLiteral("console-1"), 6)));
}

TEST_F(PeerRestoreLinkTest, ARefusedRestoreSendsNoRequest)
{
    LinuxSecurityIngress ingress(broker.security);
    const ConsolePeer console = pairConsole(ingress, "net-1", "console-1");
    build(false);
    runSync(LinkDevices::of(link.get())->deviceLifecycle(QStringLiteral("console-1"), QStringLiteral("block")), 20000);
    // The broker's record of the enrolment is gone: nothing to restore from.
    QFile::remove(broker.security + QStringLiteral("/invitations/")
                  + QString::fromStdString(console.invitation["id"].get<std::string>()) + QStringLiteral(".json"));
    // The action here is "unblock", not "restore", and it too needs the earlier enrolment. The
    // broker is asked first, so its refusal stops the call before the relay hears of it.
    EXPECT_EQ(failureOf(LinkDevices::of(link.get())->deviceLifecycle(QStringLiteral("console-1"), QStringLiteral("unblock")),
                        20000),
              QStringLiteral("Предыдущее разрешение не найдено. Подключите устройство по новому QR-коду"));
    // The one request is the earlier block.
    EXPECT_EQ(pairing.lifecycles.size(), 1u);
}

TEST_F(PeerRestoreLinkTest, AConsoleRestoresNothingLocally)
{
    LinuxSecurityIngress ingress(broker.security);
    pairConsole(ingress, "net-1", "console-1");
    // Signs in as console-2 with the same profile and broker folder. The enrolment record is there
    // to be used, so the missing grant below is due to the kind of link.
    build(true);
    runSync(LinkDevices::of(link.get())->deviceLifecycle(QStringLiteral("console-1"), QStringLiteral("restore")), 20000);
    ASSERT_EQ(pairing.lifecycles.size(), 1u);
    EXPECT_FALSE(pairing.lifecycles.back().contains("grant"));
    // No journal folder either: the local part of a restore was not begun.
    EXPECT_FALSE(QDir(broker.profile + QStringLiteral("/peer-restores")).exists());
}

} // namespace
