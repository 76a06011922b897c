// The studio window's root and its device-setup wizard: the hub it opens (with its own
// relay link or the wizard's), the wizard's pages as the device's readiness changes, its
// activation step, and the startup choice saved only once everything, the device last,
// has been checked; run against the scripted fake agent and the stand-in relay with a real
// host session.

#include "../relay/relaytestfixture.h"
#include "../agent/agentrules.h"
#include "signedinagent.h"

#include "scopedenv.h"

#include <QCoroTimer>

#include "relay/hostsession.h"
#include "studio/coachapp.h"
#include "studio/coachhome.h"
#include "studio/desktopactivation.h"
#include "studio/desktopdevicesetup.h"
#include "studio/desktopsetupsession.h"
#include "studio/desktopstartupstore.h"

#include <QFile>

using namespace tessary;
using namespace tessary::test;
using namespace std::chrono_literals;

namespace {

// Runs CoachApp from start() through the setup wizard to the opened hub, and once a
// DesktopSetupSession by itself. Setup has two stages that the tests keep apart: activate() checks
// and prepares, completeActivation() saves, and the startup file is compared before and after to
// see which of them wrote. The fixture supplies the relay, the controller, a startup choice still
// awaiting activation and, through services(), links that are already signed in. connectHost()
// then brings a link online, and a repeated setSession() with another last argument takes the
// device's trust away or gives it back.
const QString kFakeAgent = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/fake-agent/fake-agent");
const QString kToken = QStringLiteral("token-of-this-session-0123456789");

// Checks and prepares like the hub's step; with `drop` the device then drops out before
// anything is saved.
QCoro::Task<> activateThenDrop(CoachApp *app, NetworkLink *link, bool drop)
{
    // Both pointers are used after a suspension, so the app and the link must outlive the returned
    // task.
    QCoro::Task<> activating = app->activate(link);
    co_await activating;
    // The drop comes after activate() has succeeded and before the awaiting caller goes on, which
    // is the gap between checking and saving. The token and ids stay the same, so the account is
    // still signed in and only the device's trust is lost.
    if (drop)
        link->setSession(kToken, QStringLiteral("host-1"), QStringLiteral("net-1"), QStringLiteral("anna"), false);
}

QCoro::Task<> failingRestore()
{
    // The sleep suspends first, so the exception arrives later from the event loop and not inside
    // the call that began the restore.
    co_await QCoro::sleepFor(5ms);
    throw Failure(QStringLiteral("relay refused"));
}

// Gives each test its own data folder, startup store and agent script on top of the relay,
// controller and link of RelayFixture. A test builds the app itself, through makeApp() or
// wizard(), because the services and the pending state differ from test to test.
class CoachAppTest : public RelayFixture
{
protected:
    void SetUp() override
    {
        startRelay(false);
        store = std::make_unique<DesktopStartupStore>(temp.path() + QStringLiteral("/data"));
        // This is the choice of someone who picked the assistant but has not finished the setup:
        // activationPending() is true for it. Tests compare with this same value to show that
        // nothing was saved.
        runSync(store->save(DesktopStartupChoice::assistant(true)), 10000);
        temp.write(QStringLiteral("scenario.json"), compactJsonBytes(signedInAgentRules()));
        // The agent is a separate process that inherits this environment, so the variable must be
        // set before connectAgent() starts it.
        qputenv("FAKE_AGENT_SCENARIO", temp.file(QStringLiteral("scenario.json")).toUtf8());
    }

    void TearDown() override
    {
        // The app works with the controller and may work with the link through plain pointers, so
        // it goes first, then the link, and the controller is disposed last.
        app.reset();
        link.reset();
        controller->dispose();
        qunsetenv("FAKE_AGENT_SCENARIO");
        RelayFixture::TearDown();
    }

    void connectAgent()
    {
        runSync(controller->connectAgent(kFakeAgent), 15000);
        // ASSERT in a helper returns from the helper only; the calling test records the failure
        // and carries on.
        ASSERT_TRUE(controller->connected && controller->authenticated);
    }

    HostSession *connectHost(NetworkLink *target)
    {
        auto *session = new HostSession(target, controller.get());
        target->setHostSession(session);
        HostSession::Timing timing;
        timing.watchdog = 40ms;
        timing.second = 50ms;
        // Set before enable(), so the session runs with the short intervals from its first
        // connection and tests need not wait for the normal ones.
        session->setTiming(timing);
        session->enable();
        EXPECT_TRUE(spinUntil([&] { return session->connected(); }, 5000)) << target->status().toStdString();
        return session;
    }

    // What the wizard and the hub make for themselves: a signed-in host link to the stand-in
    // relay; its restore is counted.
    CoachServices services()
    {
        CoachServices made;
        made.relayEndpoint = relay.base().toString();
        // The factory keeps the fixture's address, which holds because TearDown() destroys the app
        // before the fixture goes. Each call makes a new link, owned by the parent the caller
        // passes in.
        made.makeLink = [this](TessaryController *owner, QUrl base, QObject *parent) {
            auto *made = new NetworkLink(owner, base, false, parent);
            made->setSession(kToken, QStringLiteral("host-1"), QStringLiteral("net-1"), QStringLiteral("anna"), true);
            links.push_back(made);
            // Which restore to run is decided when it is called, not when the link is made, so a
            // test may set restore at any time before then. The lambda is an ordinary function
            // that passes on a task, so no coroutine depends on the lambda's own captures.
            return HubLink{made, [this]() -> QCoro::Task<> { return restore ? restore() : counted(); }};
        };
        return made;
    }

    QCoro::Task<> counted()
    {
        ++restores;
        // This statement makes the function a coroutine; the count has already gone up by then.
        co_return;
    }

    CoachApp &makeApp(CoachServices services = {}, bool pending = true)
    {
        // Without a store the app has no activation to wait for, so pending = false leads straight
        // to the hub. The store stays the fixture's, and the app only borrows it.
        app = std::make_unique<CoachApp>(controller.get(), nullptr, QVariant(), nullptr, pending ? store.get() : nullptr,
                                         std::move(services));
        return *app;
    }

    // The wizard of a started app, its link connected.
    DesktopDeviceSetup &wizard()
    {
        CoachApp &root = makeApp(services());
        // The setup and its link come into being in start(), so connectHost() can only follow it.
        // The returned page belongs to the setup and must not be used once the hub has replaced
        // it.
        root.start();
        EXPECT_NE(root.setup(), nullptr);
        connectHost(root.setup()->network());
        return *root.setup()->page();
    }

    std::optional<DesktopStartupChoice> saved() const { return store->read(); }
    // Repeats the session with the same token and ids, so trust is the only thing that changes.
    // With true as the second argument it gives the trust back.
    void untrust(NetworkLink *target, bool trusted = false)
    {
        target->setSession(kToken, QStringLiteral("host-1"), QStringLiteral("net-1"), QStringLiteral("anna"), trusted);
    }

    std::unique_ptr<DesktopStartupStore> store;
    std::unique_ptr<CoachApp> app;
    std::vector<QPointer<NetworkLink>> links;
    int restores = 0;
    // Left empty, the links use counted(); a test sets it to make the restore behave differently.
    std::function<QCoro::Task<>()> restore;
};

} // namespace

TEST_F(CoachAppTest, ActivationChecksEverythingAndOnlyTheLastStepSaves)
{
    connectAgent();
    connectHost(link.get());
    CoachApp &root = makeApp();
    EXPECT_TRUE(root.activationPending());
    EXPECT_FALSE(failureOf(root.completeActivation()).isEmpty()) << "nothing prepared yet";
    runSync(root.activate(link.get()), 15000);
    EXPECT_EQ(saved(), DesktopStartupChoice::assistant(true)) << "checking saves nothing";
    // Preparation has already reached the controller, which now has its first project, while the
    // file still holds the pending choice.
    EXPECT_EQ(controller->project()->name, QStringLiteral("Моя тессари"));
    runSync(root.completeActivation(), 10000);
    EXPECT_EQ(saved(), (DesktopStartupChoice{false, true, true}));
}

TEST_F(CoachAppTest, ActivationFailsWhileSomethingIsMissing)
{
    CoachApp &root = makeApp();
    // Comparing raw bytes also catches a rewrite that would read back as the same choice.
    const QByteArray before = temp.read(QStringLiteral("data/desktop-startup.json"));
    // The agent is not connected.
    EXPECT_FALSE(failureOf(root.activate(link.get())).isEmpty());

    // The agent is ready but the relay session is not.
    connectAgent();
    // The agent now passes its check, so this refusal comes from the link, which has no host
    // session yet.
    EXPECT_FALSE(failureOf(root.activate(link.get()), 15000).isEmpty());
    // A failed activate() must not count as preparation, or this call would save the choice.
    EXPECT_FALSE(failureOf(root.completeActivation()).isEmpty());
    EXPECT_EQ(temp.read(QStringLiteral("data/desktop-startup.json")), before);

    // The choice turned into the console meanwhile.
    connectHost(link.get());
    QFile::remove(store->filePath());
    runSync(store->save(DesktopStartupChoice::console()), 10000);
    // Agent and relay are both ready by now, so the stored choice is the only thing left to
    // refuse. The console choice must survive the attempt.
    EXPECT_FALSE(failureOf(root.activate(link.get()), 15000).isEmpty());
    EXPECT_EQ(saved(), DesktopStartupChoice::console());
}

TEST_F(CoachAppTest, WithoutPendingActivationTheHubOpensAtOnce)
{
    int releases = 0;
    QObject ledger;
    CoachServices given = services();
    // The hub treats the usage object as opaque here, so a plain QObject compared by address is
    // enough. It lives on the stack: the release callback counts and must not delete it.
    given.acquireUsage = [&ledger](NetworkLink *) { return &ledger; };
    given.releaseUsage = [&releases](QObject *) { ++releases; };
    CoachApp &root = makeApp(given, false);
    EXPECT_EQ(root.home(), nullptr);
    EXPECT_EQ(CoachApp::title(), QStringLiteral("Тессари · ваши идеи с Codex"));
    root.start();
    EXPECT_EQ(root.setup(), nullptr);
    CoachHome *first = root.home();
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->network(), nullptr);
    EXPECT_EQ(first->usage(), &ledger);
    EXPECT_TRUE(spinUntil([&] { return restores == 1; }, 5000)) << "a link made by the hub is restored";

    CoachHome *second = root.openHome();
    EXPECT_NE(second, first);
    // The old hub is still read after its replacement, so openHome() has to dispose it at once but
    // must not have deleted it yet. Its usage is given back in the same call, hence one release.
    EXPECT_TRUE(first->disposed());
    EXPECT_EQ(releases, 1);
    // Disposing within the test makes the second hub release its usage while the counter and
    // ledger that the services refer to still exist.
    root.dispose();
    EXPECT_EQ(releases, 2);
}

TEST_F(CoachAppTest, PendingActivationOpensTheWizardWhichHandsItsLinkToTheHub)
{
    // The wizard's connectAgent() takes no path; this variable leads it to the fake agent.
    ScopedEnv engine("TESSARY_CODEX_BIN", kFakeAgent.toUtf8());
    DesktopDeviceSetup &page = wizard();
    // Kept now because setup() is null once the hub is open, and the checks at the end need to
    // know it is the same link.
    NetworkLink *wizardLink = app->setup()->network();
    EXPECT_EQ(app->home(), nullptr);
    EXPECT_TRUE(spinUntil([&] { return restores == 1; }, 5000)) << "the wizard restores its saved sign-in";
    EXPECT_EQ(page.page(), 1);
    EXPECT_EQ(page.title(), QStringLiteral("1 из 3 · Аккаунт и устройство"));
    EXPECT_EQ(page.statusText(), QStringLiteral("Устройство подключено к вашей сети"));
    EXPECT_EQ(page.statusIcon(), QStringLiteral("verified-user"));
    ASSERT_TRUE(page.showContinue());

    page.continueToPermissions();
    EXPECT_EQ(page.page(), 2);
    EXPECT_EQ(page.title(), QStringLiteral("2 из 3 · Разрешения компьютера"));
    page.continueToAi();
    EXPECT_EQ(page.page(), 3);
    EXPECT_EQ(page.title(), QStringLiteral("3 из 3 · Ваш AI"));

    DesktopActivation &activation = *page.activation();
    EXPECT_EQ(activation.heading(), QStringLiteral("Осталось подключить ваш AI"));
    EXPECT_EQ(activation.statusText(), QStringLiteral("Встроенный компонент пока не подключён"));
    EXPECT_TRUE(activation.showConnect());
    EXPECT_FALSE(activation.showOpen());
    activation.connectAgent();
    // The flags can turn true while the connecting step is still finishing, so the wait also
    // covers busy().
    ASSERT_TRUE(spinUntil([&] { return controller->connected && controller->authenticated && !activation.busy(); }, 15000));
    EXPECT_EQ(activation.heading(), QStringLiteral("Помощник подключён"));
    EXPECT_EQ(activation.statusText(), QStringLiteral("Встроенный компонент запущен"));
    EXPECT_FALSE(activation.showSignIn());
    ASSERT_TRUE(activation.showOpen());

    // Returns before the work is done; the hub appears only after the checks, the save and the
    // handover.
    activation.openConversation();
    ASSERT_TRUE(spinUntil([&] { return app->home() != nullptr; }, 15000)) << activation.error().toStdString();
    EXPECT_EQ(app->setup(), nullptr);
    EXPECT_EQ(app->home()->network(), wizardLink);
    EXPECT_EQ(saved(), (DesktopStartupChoice{false, true, true}));
    // Gives a mistaken second restore time to run; otherwise the count could still be 1 merely
    // because nothing had happened yet.
    spin(50);
    EXPECT_EQ(restores, 1) << "a handed-over link is not restored again";
    EXPECT_FALSE(wizardLink->disposed());
    // The link must move from the setup to the hub, since a QObject is deleted along with its
    // parent and the setup is gone.
    EXPECT_EQ(wizardLink->parent(), app->home());
}

TEST_F(CoachAppTest, PagesFollowTheDevicesReadiness)
{
    DesktopDeviceSetup &page = wizard();
    NetworkLink *wizardLink = page.network();
    page.continueToAi();
    EXPECT_EQ(page.page(), 1) << "the AI step needs the permissions step first";
    page.continueToPermissions();
    ASSERT_EQ(page.page(), 2);

    // The device drops out on page 2: the account content under the permissions title.
    untrust(wizardLink);
    // The page shown and the step reached are separate: losing trust shows page 1 again, but the
    // title keeps the step's "2 из 3".
    EXPECT_EQ(page.page(), 1);
    EXPECT_EQ(page.title(), QStringLiteral("2 из 3 · Разрешения компьютера"));
    EXPECT_EQ(page.statusText(), QStringLiteral("Устройство ожидает подтверждения"));
    EXPECT_EQ(page.statusIcon(), QStringLiteral("account"));
    EXPECT_TRUE(page.showSignIn());
    page.continueToPermissions();
    // step() counts from 0, so 1 is the permissions step. The click changed nothing, and keeping
    // the step is what lets page 2 return by itself below.
    EXPECT_EQ(page.step(), 1) << "nothing leads forward while the device is not ready";
    // Ready again: the permissions come back without another click.
    untrust(wizardLink, true);
    EXPECT_EQ(page.page(), 2);

    page.backToAccount();
    EXPECT_EQ(page.page(), 1);
    // Going back on purpose does move the step, so here the title changes too, unlike after the
    // drop.
    EXPECT_EQ(page.title(), QStringLiteral("1 из 3 · Аккаунт и устройство"));
    // The status names the first thing missing: no token means not signed in, a token without
    // trust means awaiting confirmation, and trust without a running host session means the
    // connection is being restored.
    wizardLink->setSession(QString(), QString(), QString(), QString(), false);
    EXPECT_EQ(page.statusText(), QStringLiteral("Вход ещё не выполнен"));
    untrust(wizardLink, true);
    wizardLink->hostSession()->disable();
    EXPECT_EQ(page.statusText(), QStringLiteral("Восстанавливаем связь"));
}

TEST_F(CoachAppTest, TheAccountPageOpensOnceAtItsSection)
{
    DesktopDeviceSetup &page = wizard();
    QList<int> requested;
    // Recording the section numbers checks two things at once: how many requests were made and
    // where each one points.
    QObject::connect(&page, &DesktopDeviceSetup::accountPageRequested, [&requested](int section) { requested << section; });
    page.openAccount();
    EXPECT_TRUE(page.busy());
    page.openAccount();
    EXPECT_EQ(requested, QList<int>{1}) << "a second account page while one is open";
    // The page stays busy until it is told that the account page has closed; without this call
    // later requests would be ignored.
    page.accountPageClosed();
    EXPECT_FALSE(page.busy());
    page.openAccount();
    EXPECT_EQ(requested, (QList<int>{1, 1}));
}

TEST_F(CoachAppTest, AFailedRestoreAsksForTheAccount)
{
    // Must be set before start(), which begins the restore.
    restore = failingRestore;
    CoachApp &root = makeApp(services());
    root.start();
    DesktopDeviceSetup &page = *root.setup()->page();
    EXPECT_TRUE(spinUntil([&] { return !page.error().isEmpty(); }, 5000));
    EXPECT_EQ(page.error(), QStringLiteral("Не удалось восстановить связь. Войдите в аккаунт или повторите подключение."));
    page.openAccount();
    // Opening the account page clears the old error, so it does not linger while the user acts on
    // it.
    EXPECT_TRUE(page.error().isEmpty());
}

TEST_F(CoachAppTest, OpeningTheConversationWithTheDeviceGoneSavesNothing)
{
    connectAgent();
    DesktopDeviceSetup &page = wizard();
    page.continueToPermissions();
    page.continueToAi();
    ASSERT_EQ(page.page(), 3);
    const QByteArray before = temp.read(QStringLiteral("data/desktop-startup.json"));
    // Trust goes only after page 3 has been reached, so finish() itself has to notice the loss.
    untrust(page.network());
    DesktopActivation &activation = *page.activation();
    // Runs the wizard's finish() through activation.run() so the test can wait for its end. run()
    // turns the failure into the error text and clears busy, which leaves the user free to try
    // again.
    runSync(activation.run(std::bind(&DesktopDeviceSetup::finish, &page)), 15000);
    EXPECT_EQ(activation.error(), QStringLiteral("Не удалось закончить настройку. Повторите действие; профиль сохранён."));
    EXPECT_FALSE(activation.busy());
    EXPECT_EQ(temp.read(QStringLiteral("data/desktop-startup.json")), before);
    EXPECT_EQ(app->home(), nullptr);
}

// The mend: the device dropping out while the first conversation is prepared leaves the
// choice unactivated, so the next start opens the wizard again instead of an unlinked hub.
TEST_F(CoachAppTest, TheChoiceIsSavedOnlyAfterTheFinalReadinessCheck)
{
    connectAgent();
    // This app is never started; it only lends its two activation stages to the session below, so
    // that the test can put a drop between them.
    CoachApp &root = makeApp();
    bool handed = false;
    bool dropped = false;
    // The session receives its stages as functions: prepare, save, hand over. The dropped flag
    // makes only the first prepare lose the device, so the second finish() can run through.
    DesktopSetupSession session(
        controller.get(), services(),
        [&root, &dropped](NetworkLink *target) {
            const bool drop = !dropped;
            dropped = true;
            return activateThenDrop(&root, target, drop);
        },
        [&root] { return root.completeActivation(); }, [&handed](NetworkLink *) { handed = true; });
    session.start();
    connectHost(session.network());
    const QByteArray before = temp.read(QStringLiteral("data/desktop-startup.json"));
    // Preparation succeeded, so this message comes from the check made after it and before saving.
    // Were that check missing, the file would change and the link would be handed over.
    EXPECT_EQ(failureOf(session.finish(), 15000), QStringLiteral("Подключение устройства требует проверки"));
    EXPECT_EQ(temp.read(QStringLiteral("data/desktop-startup.json")), before);
    EXPECT_FALSE(handed);
    EXPECT_FALSE(session.handedOver());

    // Ready again: the same finish records the setup and hands the link over.
    untrust(session.network(), true);
    // The second finish() repeats the preparation from the start, so preparing twice must do no
    // harm.
    runSync(session.finish(), 15000);
    EXPECT_TRUE(handed);
    EXPECT_EQ(saved(), (DesktopStartupChoice{false, true, true}));
}

TEST_F(CoachAppTest, ClosingTheWizardEndsItsLinkAndLeavesTheChoiceUnactivated)
{
    DesktopDeviceSetup &page = wizard();
    page.continueToPermissions();
    // The guarded pointer turns null when the link is deleted, which lets the test tell disposal
    // from deletion.
    QPointer<NetworkLink> wizardLink = page.network();
    app->dispose();
    // dispose() ends the link but leaves the object in place; it disappears only after the app is
    // destroyed and the event loop has run.
    ASSERT_FALSE(wizardLink.isNull());
    EXPECT_TRUE(wizardLink->disposed());
    app.reset();
    spin(20);
    EXPECT_TRUE(wizardLink.isNull());
    EXPECT_EQ(saved(), DesktopStartupChoice::assistant(true));
    // The choice still awaits activation, so the next start would open the wizard again.
    EXPECT_TRUE(saved()->activationPending());
}

TEST_F(CoachAppTest, TheWizardsBrowserSignInOpensTheProvidersPage)
{
    // The address has several parameters and percent escapes and is compared whole below, so
    // cutting it or encoding it again on the way to the browser would fail.
    const char *authUrl = "https://auth.openai.com/oauth/authorize?response_type=code&client_id=app_X&redirect_uri="
                          "http%3A%2F%2F127.0.0.1%3A1455%2Fauth%2Fcallback&scope=openid&state=abc";
    Json login = Json::object();
    login["loginId"] = "login-1";
    login["authUrl"] = authUrl;
    // Replaces the signed-in script written by SetUp(), so the file must be rewritten before the
    // agent starts. The null account leaves the controller connected but not authenticated.
    Json rules = Json::array();
    rules.push_back(rule("account/read", Json::array({answerWith(Json::parse(R"({"account":null,"requiresOpenaiAuth":true})"))})));
    rules.push_back(rule("model/list", Json::array({answerWith(Json::parse(R"({"data":[{"model":"gpt-b","isDefault":true}]})"))})));
    rules.push_back(rule("account/login/start", Json::array({answerWith(login)})));
    temp.write(QStringLiteral("scenario.json"), compactJsonBytes(rules));
    ScopedEnv path("PATH", QByteArray(TESSARY_TEST_BINARY_DIR "/tests/support/desktop-standins:") + qgetenv("PATH"));
    ScopedEnv log("DESKTOP_STANDIN_LOG", QFile::encodeName(temp.file(QStringLiteral("opener.log"))));
    runSync(controller->connectAgent(kFakeAgent), 15000);
    ASSERT_TRUE(controller->connected);
    ASSERT_FALSE(controller->authenticated);
    DesktopDeviceSetup &page = wizard();
    // The activation step exists while the wizard is still on page 1, so it can be tested without
    // walking through the pages.
    DesktopActivation &activation = *page.activation();
    EXPECT_TRUE(activation.showSignIn());
    EXPECT_FALSE(activation.showOpen());
    EXPECT_EQ(activation.signInLabel(), QStringLiteral("Войти в AI через браузер"));

    runSync(activation.run(std::bind(&DesktopActivation::doSignIn, &activation)), 15000);
    EXPECT_TRUE(activation.error().isEmpty()) << activation.error().toStdString();
    // The log separates the program and its arguments with zero bytes; skipping empty parts drops
    // the piece after the last one.
    EXPECT_EQ(QString::fromUtf8(temp.read(QStringLiteral("opener.log"))).split(QChar(0), Qt::SkipEmptyParts),
              QStringList({QStringLiteral("xdg-open"), QString::fromUtf8(authUrl)}));

    // Signed in: the two sign-in buttons give way to "Открыть разговор".
    controller->authenticated = true;
    // The test sets the flag by hand instead of through the agent, so it also has to send the
    // notice that goes with such a change.
    controller->notifyListeners();
    EXPECT_FALSE(activation.showSignIn());
    EXPECT_TRUE(activation.showOpen());
    EXPECT_EQ(activation.heading(), QStringLiteral("Помощник подключён"));
}
