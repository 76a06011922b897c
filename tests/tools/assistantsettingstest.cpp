// The "Помощник" page's state over a real controller: its agent is the scripted fake agent
// (or none, or the pinned real agent offline), the desktop's opener is the recording
// stand-in "xdg-open", and every button's rule is read as the page shows it.
#include "../agent/controlleragent.h"
#include "agent/modelcontrols.h"
#include "common/failurekinds.h"
#include "failureof.h"
#include "offlinecodexhome.h"
#include "scopedenv.h"
#include "tools/assistantsettingsstate.h"

#include <QFileInfo>
#include <qcorotimer.h>

using namespace tessary;
using namespace tessary::test;

namespace {

// Put in front of PATH by the tests that open addresses, so the lookup of "xdg-open" finds the
// recording program here before the desktop's own.
const QString kStandins = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/desktop-standins");

// Answer to "account/read" for an agent with an account. It carries the same requiresOpenaiAuth
// flag as signedOut, so the two differ in the account alone.
Json signedIn(const char *email)
{
    Json result = Json::object();
    result["account"] = Json{{"type", "chatgpt"}, {"email", email}, {"planType", "plus"}};
    result["requiresOpenaiAuth"] = true;
    return result;
}

Json signedOut()
{
    return Json::parse(R"({"account":null,"requiresOpenaiAuth":true})");
}

// Wraps the models in the "data" member, the shape in which the "model/list" answer carries them.
Json modelList(const Json &models)
{
    Json result = Json::object();
    result["data"] = models;
    return result;
}

// Awaits `task` and marks its end; its arguments live in its own frame.
QCoro::Task<> markEnd(QCoro::Task<> task, std::shared_ptr<bool> ended)
{
    // A failed task counts as ended too. Tests wait on the flag, so an exception that skipped the
    // last line would leave them waiting until their time limit. The flag is shared because the
    // test and this coroutine may finish in either order.
    try {
        co_await task;
    } catch (...) {
    }
    *ended = true;
}

class AssistantSettingsTest : public ControllerAgent
{
protected:
    void SetUp() override
    {
        // The base fixture comes first because it makes the controller whose pointer the page is
        // given.
        ControllerAgent::SetUp();
        page = std::make_unique<AssistantSettingsState>();
        page->setController(controller.get());
    }
    void TearDown() override
    {
        // Reverse order of SetUp: the page holds a plain pointer to the controller, so it has to
        // go while the controller still exists. A test may have reset the page already, and a
        // second reset does nothing.
        page.reset();
        ControllerAgent::TearDown();
    }

    // The fake agent's rules and the path to it; the page connects it as a person would.
    void scenario(const Json &rules)
    {
        // Call this before connectThrough: the rules and both variables must be in place when the
        // connection starts the agent process.
        dir.write(QStringLiteral("scenario.json"), QByteArray::fromStdString(rules.dump()));
        qputenv("FAKE_AGENT_SCENARIO", dir.file(QStringLiteral("scenario.json")).toUtf8());
        qputenv("FAKE_AGENT_LOG", dir.file(QStringLiteral("agent.log")).toUtf8());
    }
    void connectThrough(const QString &typedPath)
    {
        // Goes through the text field and the named action, not through the controller, so
        // trimming and the busy state are exercised as well.
        page->setPathText(typedPath);
        runSync(page->perform(QStringLiteral("connect")), 30000);
    }

    // What the recording opener was given, program name first; empty when it never ran.
    QStringList opened() const
    {
        // The opener's log separates its words with zero bytes. Empty pieces are dropped, so a
        // separator at the end adds no word; an empty argument would not be counted either.
        const QByteArray bytes = dir.read(QStringLiteral("opened"));
        QStringList words;
        for (const QByteArray &word : bytes.split('\0')) {
            if (!word.isEmpty())
                words << QString::fromUtf8(word);
        }
        return words;
    }

    // Held by pointer so that a test can close the page in the middle of an action and TearDown
    // can destroy it ahead of the controller.
    std::unique_ptr<AssistantSettingsState> page;
};

// Only the page's path decides which agent starts: the one typed, blanks cut off.
TEST_F(AssistantSettingsTest, ATrimmedPathConnectsASignedInAgentWithItsVisibleModel)
{
    // The hidden model stands first in the list, so showing "gpt-b" proves that the page filters
    // by the flag and does not simply take the first entry.
    scenario(Json::array({answerRule("account/read", signedIn("ann@example.com")),
                          answerRule("model/list", modelList(Json::parse(R"([
                              {"model":"gpt-hidden","hidden":true,"supportedReasoningEfforts":[]},
                              {"model":"gpt-b","displayName":"GPT B","isDefault":true,
                               "supportedReasoningEfforts":[{"reasoningEffort":"low"},{"reasoningEffort":"high"}],
                               "defaultReasoningEffort":"low"}])"))),
                          answerRule("account/rateLimits/read", Json::object()),
                          answerRule("thread/start", threadResult("th-1"))}));
    addProject(QStringLiteral("project-1"));
    EXPECT_EQ(page->statusLine(), QStringLiteral("Нет подключения"));
    EXPECT_EQ(page->connectLabel(), QStringLiteral("Подключить Codex"));
    EXPECT_FALSE(page->showModels());

    // Blanks at both ends, a tab among them. The path the controller ends up with must equal
    // kFakeAgent exactly.
    connectThrough(QStringLiteral("  ") + kFakeAgent + QStringLiteral(" \t"));
    ASSERT_TRUE(controller->connected) << controller->detail.value_or(QString()).toStdString();
    EXPECT_EQ(controller->enginePath, kFakeAgent);
    EXPECT_EQ(page->statusLine(), QStringLiteral("Codex подключён"));
    EXPECT_EQ(page->connectLabel(), QStringLiteral("Переподключить"));
    EXPECT_FALSE(page->showAccountButtons());
    EXPECT_TRUE(page->canDisconnect());
    EXPECT_TRUE(page->showModels());
    const QVariantList options = page->modelControls()->modelOptions();
    ASSERT_EQ(options.size(), 1);
    EXPECT_EQ(options[0].toMap().value(QStringLiteral("value")).toString(), QStringLiteral("gpt-b"));
    EXPECT_TRUE(page->error().isEmpty());
    EXPECT_TRUE(page->errorLine().isEmpty());

    // A choice of effort reaches the controller through the page's runner.
    page->modelControls()->chooseEffort(1);
    // The efforts are low and high, so index 1 is high, while low is the model's default: the
    // value really has to change. Waiting for busy to fall as well keeps this action from
    // overlapping the disconnect below.
    ASSERT_TRUE(spinUntil([&] { return controller->effectiveEffort() == QStringLiteral("high") && !page->busy(); }));

    runSync(page->perform(QStringLiteral("disconnect")), 10000);
    EXPECT_FALSE(controller->connected);
    EXPECT_EQ(page->statusLine(), QStringLiteral("Нет подключения"));
    EXPECT_EQ(page->connectLabel(), QStringLiteral("Подключить Codex"));
    EXPECT_FALSE(page->canDisconnect() && controller->connected);
}

TEST_F(AssistantSettingsTest, AModelListWhoseModelsAreAllHiddenShowsNoModelCard)
{
    scenario(Json::array({answerRule("account/read", signedIn("ann@example.com")),
                          answerRule("model/list", modelList(Json::parse(R"([
                              {"model":"gpt-a","hidden":true},{"model":"gpt-c","hidden":true}])"))),
                          answerRule("account/rateLimits/read", Json::object())}));
    connectThrough(kFakeAgent);
    ASSERT_TRUE(controller->connected);
    // The controller keeps both models; hiding them is the page's decision. Without this check an
    // answer that was lost on the way would pass the test too.
    EXPECT_EQ(controller->models.size(), 2u);
    EXPECT_FALSE(page->showModels());
}

// No agent anywhere: the connection's failure is the controller's, shown as its detail;
// the action itself did not fail and only the connect button is offered.
TEST_F(AssistantSettingsTest, NoAgentFoundLeavesOnlyTheConnectButton)
{
    // An empty directory replaces the places where an agent could be found, and the two variables
    // that could name one are blanked. Otherwise an agent installed on the machine running the
    // test would be connected.
    TempDir nowhere;
    ScopedEnv path("PATH", nowhere.path().toUtf8());
    ScopedEnv home("HOME", nowhere.path().toUtf8());
    ScopedEnv data("TESSARY_DATA_DIR", nowhere.path().toUtf8());
    ScopedEnv runtime("TESSARY_CODEX_RUNTIME_DIR", "");
    ScopedEnv bin("TESSARY_CODEX_BIN", "");
    // The typed text is blanks alone, so after trimming it names no program.
    connectThrough(QStringLiteral("   "));
    EXPECT_FALSE(controller->connected);
    EXPECT_TRUE(page->error().isEmpty());
    EXPECT_EQ(page->errorLine(), TessaryController::missingEngineText());
    EXPECT_EQ(page->statusLine(), QStringLiteral("Нет подключения"));
    EXPECT_EQ(page->connectLabel(), QStringLiteral("Подключить Codex"));
    EXPECT_FALSE(page->showAccountButtons());
    controller->disconnectAgent();
}

// The account button's words, from what the controller knows of the account.
TEST_F(AssistantSettingsTest, TheAccountButtonNamesTheAccountWaitingForConfirmation)
{
    // An absent e-mail and an empty one must give the same general wording, or the button would
    // end in a blank where the name belongs. With nothing to confirm the button offers the browser
    // sign-in.
    struct Case {
        const char *name;
        Json account;
        bool confirmationRequired;
        const char *label;
    };
    const std::vector<Case> cases = {
        {"waiting, with an e-mail", Json{{"type", "chatgpt"}, {"email", "ann@example.com"}}, true,
         "Использовать ann@example.com"},
        {"waiting, no e-mail", Json{{"type", "chatgpt"}}, true, "Использовать выбранный аккаунт"},
        {"waiting, empty e-mail", Json{{"type", "chatgpt"}, {"email", ""}}, true, "Использовать выбранный аккаунт"},
        {"nothing to confirm", Json::object(), false, "Войти через браузер"},
    };
    // No agent runs here. The controller's fields are set directly, and notifyListeners then
    // announces them to the page.
    controller->connected = true;
    controller->authenticated = false;
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        controller->agentAccount = item.account;
        controller->confirmationRequired = item.confirmationRequired;
        controller->notifyListeners();
        EXPECT_EQ(page->statusLine(), QStringLiteral("Нужен вход в аккаунт"));
        EXPECT_TRUE(page->showAccountButtons());
        EXPECT_EQ(page->accountLabel(), QString::fromUtf8(item.label));
    }
}

// A task on the controller: everything that would change the connection waits, the
// account check does not.
TEST_F(AssistantSettingsTest, WhileATaskRunsOnlyTheAccountCheckStaysEnabled)
{
    controller->connected = true;
    controller->authenticated = false;
    // A visible model is present, so the disabled model controls below are due to the task and not
    // to an empty list.
    controller->models = Json::parse(R"([{"model":"gpt-b","supportedReasoningEfforts":[]}])");
    controller->busy = true;
    controller->notifyListeners();
    EXPECT_TRUE(page->taskRunning());
    EXPECT_FALSE(page->canConnect());
    EXPECT_FALSE(page->canAccount());
    EXPECT_FALSE(page->canDisconnect());
    EXPECT_FALSE(page->pathEnabled());
    EXPECT_FALSE(page->modelControls()->enabled());
    EXPECT_TRUE(page->canCheck());

    // The two flags act separately: a connection in progress blocks another connect but is not a
    // task, so the account button and the model controls come back.
    controller->busy = false;
    controller->connecting = true;
    controller->notifyListeners();
    EXPECT_FALSE(page->taskRunning());
    EXPECT_FALSE(page->canConnect()) << "a connection is being made";
    EXPECT_TRUE(page->canAccount());
    EXPECT_TRUE(page->modelControls()->enabled());
}

TEST_F(AssistantSettingsTest, TheGuideOpensThroughTheDesktopsOpener)
{
    // The first match in PATH wins, so the recording directory goes in front; the former value
    // stays behind it for programs looked up elsewhere.
    ScopedEnv path("PATH", (kStandins + QStringLiteral(":") + qEnvironmentVariable("PATH")).toUtf8());
    // The same file that opened() reads.
    ScopedEnv log("DESKTOP_STANDIN_LOG", dir.file(QStringLiteral("opened")).toUtf8());
    runSync(page->perform(QStringLiteral("guide")), 20000);
    EXPECT_TRUE(page->error().isEmpty());
    const QStringList words = opened();
    // One program name and one address: the opener ran a single time with a single argument.
    ASSERT_EQ(words.size(), 2);
    EXPECT_EQ(words[0], QStringLiteral("xdg-open"));
    EXPECT_EQ(words[1], AssistantSettingsState::guideAddress());
    // The comparison above would hold for whatever guideAddress() returns, so the scheme and the
    // ending are checked on their own.
    EXPECT_TRUE(words[1].startsWith(QStringLiteral("https://")));
    EXPECT_TRUE(words[1].endsWith(QStringLiteral("/docs/codex/cli")));
}

// Anything but https is refused before the opener starts: a plain address, and a sign-in
// address the agent gives over http (the controller refuses that one first).
TEST_F(AssistantSettingsTest, AddressesThatAreNotHttpsOpenNothing)
{
    ScopedEnv path("PATH", (kStandins + QStringLiteral(":") + qEnvironmentVariable("PATH")).toUtf8());
    ScopedEnv log("DESKTOP_STANDIN_LOG", dir.file(QStringLiteral("opened")).toUtf8());
    // The first address has the same path as the guide's and differs in scheme, so the scheme must
    // be what refuses it. The empty string has no scheme at all and is refused with the same text.
    for (const char *address : {"http://example.com/docs/codex/cli", "file:///etc/passwd", "javascript:alert(1)", ""}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(failureOf(AssistantSettingsState::open(QString::fromUtf8(address))),
                  AssistantSettingsState::httpsRequiredText());
    }
    EXPECT_TRUE(opened().isEmpty());

    // A signed-out agent that accepts the sign-in request but answers with an http address, which
    // takes the refusal through the whole account action.
    scenario(Json::array({answerRule("account/read", signedOut()), answerRule("account/logout", Json::object()),
                          answerRule("account/login/start",
                                     Json{{"type", "chatgpt"}, {"loginId", "login-1"},
                                          {"authUrl", "http://auth.openai.com/oauth/authorize?client_id=x"}})}));
    connectThrough(kFakeAgent);
    ASSERT_TRUE(controller->connected);
    // These are preconditions: the button has to stand for the browser sign-in, or the action
    // below would take another path and prove nothing about the address.
    ASSERT_TRUE(page->showAccountButtons());
    ASSERT_EQ(page->accountLabel(), QStringLiteral("Войти через браузер"));
    runSync(page->perform(QStringLiteral("account")), 20000);
    EXPECT_FALSE(page->error().isEmpty());
    EXPECT_EQ(page->errorLine(), page->error());
    // The refused address must not stay behind in the controller, where it could still be offered
    // as a sign-in in progress.
    EXPECT_FALSE(controller->loginUrl.has_value());
    EXPECT_TRUE(opened().isEmpty());
}

// The guide is always enabled, also while an account action runs. Its quick end must not
// free the controls while that action still runs, nor may it lose that action's failure.
TEST_F(AssistantSettingsTest, TheGuideDoesNotEndAnAccountActionThatStillRuns)
{
    ScopedEnv path("PATH", (kStandins + QStringLiteral(":") + qEnvironmentVariable("PATH")).toUtf8());
    ScopedEnv log("DESKTOP_STANDIN_LOG", dir.file(QStringLiteral("opened")).toUtf8());
    // This file does not exist yet. The agent's second answer waits for it, which lets the test
    // decide when the account check ends.
    const QString gate = dir.file(QStringLiteral("gate"));
    Json held = Json::array();
    held.push_back(Json{{"waitForFile", gate.toStdString()}, {"ms", 60000}});
    held.push_back(refuseWith("Аккаунт недоступен"));
    // Two rules for one method: the read made while connecting gets the signed-out answer, and the
    // later check gets the held one, which ends in a refusal.
    scenario(Json::array({agentRule("account/read", Json::array({answerWith(signedOut())}), false),
                          agentRule("account/read", held, false)}));
    connectThrough(kFakeAgent);
    ASSERT_TRUE(controller->connected);
    ASSERT_TRUE(page->showAccountButtons());

    auto checkEnded = std::make_shared<bool>(false);
    // Not awaited on purpose. The task runs at once up to its first suspension, so the page is
    // already busy on the next line, and the agent's held answer keeps it so.
    QCoro::Task<> check = markEnd(page->perform(QStringLiteral("check")), checkEnded);
    ASSERT_TRUE(page->busy());
    ASSERT_FALSE(page->canAccount());

    runSync(page->perform(QStringLiteral("guide")), 20000);
    // value(1) gives an empty string when the log is too short, so a missing word fails the
    // comparison instead of reading past the list.
    ASSERT_EQ(opened().value(1), AssistantSettingsState::guideAddress());
    EXPECT_FALSE(*checkEnded);
    EXPECT_TRUE(page->busy()) << "the check still runs";
    EXPECT_FALSE(page->canConnect());
    EXPECT_FALSE(page->canAccount());
    EXPECT_FALSE(page->canDisconnect());

    // Creating the file releases the agent's answer. The check then ends with its refusal, and the
    // text must reach the page although the guide ended successfully in between.
    dir.write(QStringLiteral("gate"), "open");
    ASSERT_TRUE(spinUntil([&] { return *checkEnded; }, 30000));
    EXPECT_FALSE(page->busy());
    EXPECT_TRUE(page->canAccount());
    EXPECT_TRUE(page->error().contains(QStringLiteral("Аккаунт недоступен"))) << page->error().toStdString();
}

// The page's own failure covers the controller's detail until the next action clears it.
TEST_F(AssistantSettingsTest, APageErrorHidesTheControllersDetailUntilTheNextAction)
{
    // The page has no failure of its own yet, so the line falls back to the controller's detail.
    controller->detail = QStringLiteral("Связь прервалась");
    controller->notifyListeners();
    EXPECT_EQ(page->errorLine(), QStringLiteral("Связь прервалась"));

    runSync(page->run([]() -> QCoro::Task<> {
        throw StateFailure(QStringLiteral("Отказано"));
        // Not reached, yet needed: it makes the lambda a coroutine, so the exception is kept in
        // the task and not thrown out of the call itself.
        co_return;
    }));
    EXPECT_EQ(page->error(), QStringLiteral("Отказано"));
    EXPECT_EQ(page->errorLine(), QStringLiteral("Отказано"));
    EXPECT_FALSE(page->busy());

    bool seenWhileRunning = false;
    runSync(page->run([&]() -> QCoro::Task<> {
        // Looked at from inside the action: the earlier failure must be cleared when an action
        // starts, not when it ends. Capturing by reference is fine because runSync finishes before
        // these locals go.
        seenWhileRunning = page->busy() && page->errorLine() == QStringLiteral("Связь прервалась");
        co_return;
    }));
    EXPECT_TRUE(seenWhileRunning);
    EXPECT_EQ(page->errorLine(), QStringLiteral("Связь прервалась"));
}

// A closed page: an action still running ends without touching it.
TEST_F(AssistantSettingsTest, AnActionEndingAfterThePageClosedLeavesItAlone)
{
    // Shared so that the action can still read the flag after the page that started it is gone.
    auto release = std::make_shared<bool>(false);
    auto ended = std::make_shared<bool>(false);
    QCoro::Task<> held = markEnd(page->run([release]() -> QCoro::Task<> {
        // Sleeps between looks so that the event loop keeps running; the action stays suspended
        // here while the page is closed.
        while (!*release) {
            QCoro::Task<> pause = QCoro::sleepFor(std::chrono::milliseconds(10));
            co_await pause;
        }
        // Ends in a failure because that path would have an error text to store in the page.
        throw StateFailure(QStringLiteral("поздно"));
    }), ended);
    ASSERT_TRUE(page->busy());
    // The page closes while its action is suspended, and the action is released only afterwards,
    // so its end finds no page.
    page->dispose();
    page.reset();
    *release = true;
    EXPECT_TRUE(spinUntil([&] { return *ended; }, 10000));
}

// The pinned real agent, offline: the page connects it, shows its models and disconnects.
TEST(AssistantSettingsRealAgent, ConnectsShowsTheModelsAndDisconnects)
{
    OfflineCodexHome home(0);
    ScopedEnv codexHome("CODEX_HOME", home.path().toUtf8());
    // Blanked so that the agent comes from the typed path and no key from the surrounding
    // environment takes part.
    ScopedEnv bin("TESSARY_CODEX_BIN", "");
    ScopedEnv apiKey("OPENAI_API_KEY", "");
    TempDir profile;
    QDir().mkpath(profile.file(QStringLiteral("studio")));
    TessaryController controller(profile.file(QStringLiteral("studio")));
    // Declared after the controller and so destroyed before it, the same order that the fixture
    // keeps.
    AssistantSettingsState page;
    page.setController(&controller);
    // The controller works in the "studio" directory, and the page reports the directory above it.
    EXPECT_EQ(page.dataDirectory(), profile.path());

    page.setPathText(QStringLiteral(" ") + OfflineCodexHome::codexExecutable() + QStringLiteral(" "));
    runSync(page.perform(QStringLiteral("connect")), 60000);
    ASSERT_TRUE(controller.connected) << page.errorLine().toStdString();
    EXPECT_EQ(controller.enginePath, OfflineCodexHome::codexExecutable());
    EXPECT_EQ(page.statusLine(), QStringLiteral("Codex подключён"));
    EXPECT_TRUE(page.showModels());
    EXPECT_FALSE(page.modelControls()->modelOptions().isEmpty());
    // Which models exist is the agent's matter, so the test names none and asks only that one of
    // the list is selected.
    EXPECT_GE(page.modelControls()->modelIndex(), 0);

    runSync(page.perform(QStringLiteral("disconnect")), 20000);
    EXPECT_FALSE(controller.connected);
    EXPECT_EQ(page.statusLine(), QStringLiteral("Нет подключения"));
    controller.dispose();
}

} // namespace
