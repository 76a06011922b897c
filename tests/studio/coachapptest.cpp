// The studio window's root: the hub it opens (with its own relay link or one handed over)
// and the activation step a setup session ends with, run against the scripted fake agent
// and the stand-in relay with a real host session.

#include "../relay/relaytestfixture.h"
#include "../agent/agentrules.h"

#include "relay/hostsession.h"
#include "studio/coachapp.h"
#include "studio/coachhome.h"
#include "studio/desktopstartupstore.h"

#include <QFile>

using namespace tessary;
using namespace tessary::test;
using namespace std::chrono_literals;

namespace {

const QString kFakeAgent = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/fake-agent/fake-agent");

Json agentRules()
{
    Json rules = Json::array();
    rules.push_back(rule("account/read", Json::array({answerWith(Json::parse(
        R"({"account":{"type":"chatgpt","email":"ann@example.com","planType":"plus"},"requiresOpenaiAuth":true})"))})));
    rules.push_back(rule("model/list", Json::array({answerWith(Json::parse(R"({"data":[{"model":"gpt-b","isDefault":true}]})"))})));
    Json thread = Json::parse(R"({"thread":{"id":"th-1","turns":[]}})");
    rules.push_back(rule("thread/start", Json::array({answerWith(thread)})));
    return rules;
}

class CoachAppTest : public RelayFixture
{
protected:
    void SetUp() override
    {
        startRelay(false);
        store = std::make_unique<DesktopStartupStore>(temp.path() + QStringLiteral("/data"));
        runSync(store->save(DesktopStartupChoice::assistant(true)), 10000);
    }

    void TearDown() override
    {
        app.reset();
        link.reset();
        controller->dispose();
        qunsetenv("FAKE_AGENT_SCENARIO");
        RelayFixture::TearDown();
    }

    void connectAgent()
    {
        temp.write(QStringLiteral("scenario.json"), compactJsonBytes(agentRules()));
        qputenv("FAKE_AGENT_SCENARIO", temp.file(QStringLiteral("scenario.json")).toUtf8());
        runSync(controller->connectAgent(kFakeAgent), 15000);
        ASSERT_TRUE(controller->connected && controller->authenticated);
    }

    void connectHost()
    {
        auto *session = new HostSession(link.get(), controller.get());
        link->setHostSession(session);
        HostSession::Timing timing;
        timing.watchdog = 40ms;
        timing.second = 50ms;
        session->setTiming(timing);
        session->enable();
        ASSERT_TRUE(spinUntil([&] { return session->connected(); }, 5000)) << link->status().toStdString();
    }

    CoachApp &makeApp(CoachServices services = {})
    {
        app = std::make_unique<CoachApp>(controller.get(), nullptr, QVariant(), nullptr, store.get(), std::move(services));
        return *app;
    }

    std::optional<DesktopStartupChoice> saved() const { return store->read(); }

    std::unique_ptr<DesktopStartupStore> store;
    std::unique_ptr<CoachApp> app;
};

} // namespace

TEST_F(CoachAppTest, ActivationSavesTheChoiceOnceEverythingIsReady)
{
    connectAgent();
    connectHost();
    CoachApp &root = makeApp();
    EXPECT_TRUE(root.activationPending());
    runSync(root.activate(link.get()), 15000);
    const auto choice = saved();
    ASSERT_TRUE(choice.has_value());
    EXPECT_EQ(*choice, (DesktopStartupChoice{false, true, true}));
    EXPECT_EQ(controller->project()->name, QStringLiteral("Моя тессари"));
}

TEST_F(CoachAppTest, ActivationFailsAndSavesNothingWhileSomethingIsMissing)
{
    CoachApp &root = makeApp();
    const QByteArray before = temp.read(QStringLiteral("data/desktop-startup.json"));
    // The agent is not connected.
    EXPECT_FALSE(failureOf(root.activate(link.get())).isEmpty());

    // The agent is ready but the relay session is not.
    connectAgent();
    EXPECT_FALSE(failureOf(root.activate(link.get()), 15000).isEmpty());
    EXPECT_EQ(temp.read(QStringLiteral("data/desktop-startup.json")), before);

    // The choice turned into the console meanwhile.
    connectHost();
    QFile::remove(store->filePath());
    runSync(store->save(DesktopStartupChoice::console()), 10000);
    EXPECT_FALSE(failureOf(root.activate(link.get()), 15000).isEmpty());
    EXPECT_EQ(saved(), DesktopStartupChoice::console());
}

TEST_F(CoachAppTest, EachHubOpeningEndsTheOneBefore)
{
    int releases = 0;
    QObject ledger;
    CoachServices services;
    services.makeLink = [](TessaryController *owner, QUrl base, QObject *parent) {
        return HubLink{new NetworkLink(owner, base, false, parent), nullptr};
    };
    services.acquireUsage = [&ledger](NetworkLink *) { return &ledger; };
    services.releaseUsage = [&releases](QObject *) { ++releases; };
    CoachApp &root = makeApp(services);
    EXPECT_EQ(root.home(), nullptr);
    EXPECT_EQ(CoachApp::title(), QStringLiteral("Тессари · ваши идеи с Codex"));

    CoachHome *first = root.openHome();
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->network(), nullptr);
    EXPECT_EQ(first->usage(), &ledger);
    CoachHome *second = root.openHome();
    EXPECT_NE(second, first);
    EXPECT_TRUE(first->disposed());
    EXPECT_EQ(releases, 1);
    root.dispose();
    EXPECT_EQ(releases, 2);
}
