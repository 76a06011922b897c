// First start of the studio as a person goes through it, every piece real but the agent
// and the relay: a fresh data folder with the assistant chosen, the device-setup wizard on
// the stand-in relay over TLS with the real security broker, sign-in as the network page
// does it, the permissions step, the agent (the scripted fake one) connected and signed
// in, the first conversation, and the hub taking over; then a restart that goes straight
// to the hub and brings its relay session back by itself.

#include "../agent/agentrules.h"
#include "signedinagent.h"
#include "../security/brokerharness.h"

#include "scopedenv.h"

#include "agent/tessarycontroller.h"
#include "relay-standin/authstandin.h"
#include "relay-standin/pairingstandin.h"
#include "relay-standin/relaystandin.h"
#include "relay-standin/testcertificates.h"
#include "relay/hostsession.h"
#include "relay/networklink.h"
#include "relay/networklinksession.h"
#include "studio/coachapp.h"
#include "studio/coachhome.h"
#include "studio/desktopactivation.h"
#include "studio/desktopdevicesetup.h"
#include "studio/desktopsetupsession.h"
#include "studio/desktopstartupstore.h"

#include <QDir>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kFakeAgent = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/fake-agent/fake-agent");
const QString kPassword = QStringLiteral("secret-password-1");

class SetupWizardTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(broker.start());
        certificates = TestCertificates::create(agentFolder.path());
        qputenv("SSL_CERT_FILE", certificates->caFile.toUtf8());
        ASSERT_NE(relay.start(&*certificates), 0);
        auth.addUser(QStringLiteral("anna"), kPassword);
        Json self = Json::object();
        self["id"] = "host-1";
        self["name"] = "Рабочий";
        self["platform"] = "linux";
        self["trusted"] = true;
        pairing.devices.push_back(self);
        agentFolder.write(QStringLiteral("scenario.json"), compactJsonBytes(signedInAgentRules()));
        qputenv("FAKE_AGENT_SCENARIO", agentFolder.file(QStringLiteral("scenario.json")).toUtf8());
    }

    void TearDown() override
    {
        app.reset();
        if (controller)
            controller->dispose();
        controller.reset();
        qunsetenv("FAKE_AGENT_SCENARIO");
        qunsetenv("SSL_CERT_FILE");
    }

    // What start-up does for the studio: the choice read, the profile's controller loaded,
    // the window's root given the store only while activation is pending.
    void startStudio()
    {
        app.reset();
        if (controller)
            controller->dispose();
        choice = store.read();
        ASSERT_TRUE(choice.has_value());
        QDir().mkpath(broker.profile);
        if (choice->activationPending())
            store.initializePermissions(broker.profile, *choice);
        controller = std::make_unique<TessaryController>(broker.profile);
        runSync(controller->load(false, false), 20000);
        CoachServices services;
        services.relayEndpoint = relay.base().toString();
        app = std::make_unique<CoachApp>(controller.get(), nullptr, QVariant(), nullptr,
                                         choice->activationPending() ? &store : nullptr, services);
        app->start();
    }

    BrokerHarness broker;
    TempDir agentFolder;
    std::optional<TestCertificates> certificates;
    RelayStandin relay;
    AuthStandin auth{relay};
    PairingStandin pairing{relay, auth};
    DesktopStartupStore store{broker.data};
    std::optional<DesktopStartupChoice> choice;
    std::unique_ptr<TessaryController> controller;
    std::unique_ptr<CoachApp> app;
    ScopedEnv engine{"TESSARY_CODEX_BIN", kFakeAgent.toUtf8()};
};

} // namespace

TEST_F(SetupWizardTest, FromAFreshDataFolderThroughTheWizardToTheHubAndStraightBackAfterARestart)
{
    // First run chose the assistant; nothing else exists yet.
    ASSERT_FALSE(store.read().has_value());
    runSync(store.saveUnlessChosen(DesktopStartupChoice::assistant(false)), 10000);
    startStudio();
    ASSERT_NE(app->setup(), nullptr);
    ASSERT_EQ(app->home(), nullptr) << "activation is pending: the wizard, not the hub";
    DesktopDeviceSetup &page = *app->setup()->page();
    NetworkLink *link = page.network();
    EXPECT_EQ(page.title(), QStringLiteral("1 из 3 · Аккаунт и устройство"));
    EXPECT_EQ(page.statusText(), QStringLiteral("Вход ещё не выполнен"));
    EXPECT_TRUE(page.showSignIn());

    // The account page: the person signs in on the network page's section, then closes it.
    QList<int> sections;
    QObject::connect(&page, &DesktopDeviceSetup::accountPageRequested, [&sections](int section) { sections << section; });
    page.openAccount();
    ASSERT_EQ(sections, QList<int>{1});
    auto *signIn = link->findChild<NetworkLinkSession *>();
    ASSERT_NE(signIn, nullptr);
    runSync(signIn->login(QStringLiteral("anna"), kPassword, QStringLiteral("Рабочий")), 30000);
    page.accountPageClosed();
    ASSERT_TRUE(spinUntil([&] { return page.deviceReady(); }, 20000)) << link->status().toStdString();
    EXPECT_EQ(page.statusText(), QStringLiteral("Устройство подключено к вашей сети"));

    page.continueToPermissions();
    ASSERT_EQ(page.page(), 2);
    page.continueToAi();
    ASSERT_EQ(page.page(), 3);
    DesktopActivation &activation = *page.activation();
    activation.connectAgent();
    ASSERT_TRUE(spinUntil([&] { return activation.showOpen() && !activation.busy(); }, 20000))
        << controller->phase.toStdString();
    activation.openConversation();
    ASSERT_TRUE(spinUntil([&] { return app->home() != nullptr; }, 20000)) << activation.error().toStdString();

    EXPECT_EQ(app->home()->network(), link) << "the hub took over the wizard's link";
    EXPECT_TRUE(link->signedIn() && link->trusted());
    EXPECT_EQ(store.read(), (DesktopStartupChoice{false, true, false}));
    EXPECT_EQ(controller->project()->name, QStringLiteral("Моя тессари"));
    EXPECT_EQ(relay.requestsTo("POST", QStringLiteral("/api/auth/remembered/finish")).size(), 1u);

    // A restart: no wizard any more; the hub restores the remembered session on its own.
    startStudio();
    EXPECT_FALSE(choice->activationPending());
    EXPECT_EQ(app->setup(), nullptr);
    ASSERT_NE(app->home(), nullptr);
    NetworkLink *restored = app->home()->network();
    ASSERT_NE(restored, nullptr);
    EXPECT_TRUE(spinUntil(
        [&] { return restored->signedIn() && restored->hostSession() && restored->hostSession()->connected(); }, 20000))
        << restored->status().toStdString() << " " << restored->detail().toStdString();
    EXPECT_EQ(relay.requestsTo("POST", QStringLiteral("/api/auth/remembered/finish")).size(), 1u)
        << "no second sign-in";
}
