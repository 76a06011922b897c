// The hub's connection card: its texts and button in every state of the controller, and
// its steps against the scripted fake agent as a real engine: connecting, the signed-out
// card and "Я вошёл — проверить", the browser sign-in handed to the desktop's opener, and
// the confirmation of a chosen account.

#include "hubfixture.h"

#include "scopedenv.h"

#include "studio/connectioncard.h"
#include "studio/projectsidebar.h"

#include <QFile>

using namespace tessary;
using namespace tessary::test;

namespace {

// The folder goes to the front of PATH, so that a program looked up by name is found here before
// the desktop's real one.
const QString kStandins = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/desktop-standins");
// Given to the agent as its sign-in answer and then compared with what the opener received. Its
// ampersands and percent signs must survive the trip unchanged, neither decoded nor encoded a
// second time.
const char *const kAuthUrl = "https://auth.openai.com/oauth/authorize?response_type=code&client_id=app_X&redirect_uri="
                             "http%3A%2F%2F127.0.0.1%3A1455%2Fauth%2Fcallback&scope=openid&state=abc";

// The agent runs and answers, but with a null account. This is what separates "connected" from
// "authenticated" in the tests below.
Json signedOut()
{
    return Json::parse(R"({"account":null,"requiresOpenaiAuth":true})");
}

Json signedIn()
{
    return Json::parse(R"({"account":{"type":"chatgpt","email":"ann@example.com","planType":"plus"},
                           "requiresOpenaiAuth":true,"userId":"user-1"})");
}

class ConnectionCardTest : public HubFixture
{
protected:
    // The engine the card connects is the fake agent, found through the override.
    void useAgent(const Json &rules)
    {
        // The card starts the agent as a separate process, so the rules and the log's place travel
        // through a file and the environment. Call this before the first connect step, or the
        // process starts without them.
        dir.write(QStringLiteral("scenario.json"), QByteArray::fromStdString(rules.dump()));
        qputenv("FAKE_AGENT_SCENARIO", dir.file(QStringLiteral("scenario.json")).toUtf8());
        qputenv("FAKE_AGENT_LOG", dir.file(QStringLiteral("agent.log")).toUtf8());
    }

    // Adds the model list and the rate limits after the test's own account rules, so a test spells
    // out only what it is about. The rules come by value because the function extends its own
    // copy.
    Json commonRules(Json rules)
    {
        rules.push_back(answerRule("model/list", Json::parse(R"({"data":[{"model":"gpt-b","isDefault":true}]})")));
        rules.push_back(answerRule("account/rateLimits/read", Json::object()));
        return rules;
    }

    // Held as a member so that the override lasts for the whole test body, including engines
    // started late in it.
    ScopedEnv engine{"TESSARY_CODEX_BIN", kFakeAgent.toUtf8()};
};

// One row of the table: the controller's state and the tab first, then what the card must show for
// them.
struct State
{
    const char *name;
    bool connecting;
    bool connected;
    bool authenticated;
    bool confirming;
    // Has three meanings: nullptr is no account at all, "" is an account without an e-mail, and
    // other text is the address itself.
    const char *email;
    int tab;
    bool shown;
    const char *title;
    const char *label;
    bool enabled;
    bool check;
};

} // namespace

TEST_F(ConnectionCardTest, TextsAndButtonFollowTheController)
{
    const char *const away = "Сначала познакомимся с вашим помощником";
    const char *const signIn = "Остался вход в аккаунт";
    // Title and label depend on the connection, while being shown depends on the sign-in and the
    // tab. So the "ready" row hides the card yet still expects the sign-in texts, and "learning
    // tab" hides it with the texts of a missing engine.
    const std::vector<State> states = {
        {"engine off", false, false, false, false, nullptr, 0, true, away, "Подключить Codex", true, false},
        {"connecting", true, false, false, false, nullptr, 0, true, away, "Подключаем…", false, false},
        {"signed out", false, true, false, false, nullptr, 0, true, signIn, "Войти через браузер", true, true},
        {"confirm", false, true, false, true, "ann@example.com", 0, true, signIn, "Использовать ann@example.com", true, true},
        {"confirm without e-mail", false, true, false, true, "", 0, true, signIn, "Использовать выбранный аккаунт", true, true},
        {"ready", false, true, true, false, nullptr, 0, false, signIn, "Войти через браузер", true, false},
        {"learning tab", false, false, false, false, nullptr, 1, false, away, "Подключить Codex", true, false},
    };
    CoachHome &home = startHub();
    ConnectionCard &card = *home.connection();
    // The same hub and card serve all rows, so each row sets all four flags, the account and the
    // tab; a value left over from the row before would spoil the result.
    for (const State &state : states) {
        SCOPED_TRACE(state.name);
        controller->connecting = state.connecting;
        controller->connected = state.connected;
        controller->authenticated = state.authenticated;
        controller->confirmationRequired = state.confirming;
        controller->agentAccount = Json::object();
        // The type is set even for an empty address, so "confirm without e-mail" has an account to
        // confirm and gets the general label in place of one ending in nothing.
        if (state.email) {
            controller->agentAccount["type"] = "chatgpt";
            if (*state.email)
                controller->agentAccount["email"] = state.email;
        }
        home.setTab(state.tab);
        EXPECT_EQ(card.shown(), state.shown);
        EXPECT_EQ(card.title(), QString::fromUtf8(state.title));
        EXPECT_EQ(card.buttonLabel(), QString::fromUtf8(state.label));
        EXPECT_EQ(card.buttonEnabled(), state.enabled);
        EXPECT_EQ(card.connecting(), state.connecting);
        EXPECT_EQ(card.showCheckAccount(), state.check);
    }
}

TEST_F(ConnectionCardTest, ASignedOutAccountIsCheckedAgainAfterTheBrowserSignIn)
{
    // The first read finds nobody signed in; by the person's check they are.
    useAgent(commonRules(Json::array({agentRule("account/read", Json::array({answerWith(signedOut())})),
                                      answerRule("account/read", signedIn())})));
    CoachHome &home = startHub();
    ConnectionCard &card = *home.connection();
    ProjectSidebar &sidebar = *home.sidebar();
    EXPECT_EQ(sidebar.statusText(), QStringLiteral("Связь не установлена"));
    EXPECT_FALSE(sidebar.statusLinked());

    // The step returns at once and the engine starts in the background. The wait below asks for
    // both flags, since the account's state is settled only when connecting has ended.
    card.connectStep();
    ASSERT_TRUE(spinUntil([&] { return controller->connected && !controller->connecting; }, 15000));
    EXPECT_TRUE(card.shown());
    EXPECT_EQ(card.title(), QStringLiteral("Остался вход в аккаунт"));
    EXPECT_EQ(card.text(), QStringLiteral("Пароль вводится в браузере. Тессари его не получает."));
    EXPECT_EQ(card.buttonLabel(), QStringLiteral("Войти через браузер"));
    EXPECT_TRUE(card.showCheckAccount());
    EXPECT_TRUE(sidebar.statusLinked());
    EXPECT_TRUE(sidebar.showDisconnect());
    // The sidebar keeps two things apart: the engine is linked and can be disconnected, but the
    // text stays "not established" until an account is signed in.
    EXPECT_EQ(sidebar.statusText(), QStringLiteral("Связь не установлена"));

    // Reads the account again. The first rule held a single answer, so this second read falls to
    // the rule that reports a signed-in account.
    card.checkAccount();
    ASSERT_TRUE(spinUntil([&] { return controller->authenticated; }, 15000));
    EXPECT_FALSE(card.shown());
    EXPECT_EQ(sidebar.statusText(), QStringLiteral("Codex на связи"));
    EXPECT_TRUE(snacks.isEmpty());
}

TEST_F(ConnectionCardTest, TheBrowserSignInAddressGoesToTheDesktopsOpener)
{
    Json login = Json::object();
    login["loginId"] = "login-1";
    login["authUrl"] = kAuthUrl;
    useAgent(commonRules(Json::array({answerRule("account/read", signedOut()),
                                      answerRule("account/login/start", login)})));
    ScopedEnv path("PATH", QFile::encodeName(kStandins) + ":" + qgetenv("PATH"));
    ScopedEnv log("DESKTOP_STANDIN_LOG", QFile::encodeName(dir.file(QStringLiteral("opener.log"))));
    CoachHome &home = startHub();
    // The first step only connects. With the engine up and nobody signed in, the same operation
    // run again starts the browser sign-in.
    runSync(home.connection()->doConnectStep(), 15000);
    ASSERT_TRUE(controller->connected);

    runSync(home.connection()->doConnectStep(), 15000);
    EXPECT_EQ(controller->loginUrl, QString::fromUtf8(kAuthUrl));
    const QByteArray opened = dir.read(QStringLiteral("opener.log"));
    // The log separates its entries with zero bytes, and the empty part after the last one is
    // skipped. Two entries prove that the whole address arrived as a single argument, not split at
    // an ampersand.
    EXPECT_EQ(QString::fromUtf8(opened).split(QChar(0), Qt::SkipEmptyParts),
              QStringList({QStringLiteral("xdg-open"), QString::fromUtf8(kAuthUrl)}));
}

TEST_F(ConnectionCardTest, AnAccountAwaitingConfirmationIsConfirmedByTheMainButton)
{
    useAgent(commonRules(Json::array({answerRule("account/read", signedIn())})));
    // The confirmation gate is still up from an earlier account switch.
    QDir().mkpath(profile);
    // Must be on disk before the engine is connected. With the gate up, a signed-in account alone
    // does not make the controller authenticated.
    dir.write(QStringLiteral("studio/account-switch.json"), R"({"confirmation_required":true})");
    CoachHome &home = startHub();
    ConnectionCard &card = *home.connection();
    runSync(card.doConnectStep(), 15000);
    ASSERT_TRUE(controller->connected);
    ASSERT_TRUE(controller->canConfirmAccount());
    EXPECT_EQ(card.buttonLabel(), QStringLiteral("Использовать ann@example.com"));

    // The same button step does different work now: as an account awaits confirmation, it accepts
    // that account and opens no browser.
    runSync(card.doConnectStep(), 15000);
    EXPECT_TRUE(controller->authenticated);
    EXPECT_FALSE(controller->confirmationRequired);
    EXPECT_FALSE(card.shown());
    // The lowered gate is also written down, so the confirmation is not asked for again from this
    // file. The comparison is byte for byte, so the file's format counts too.
    EXPECT_EQ(dir.read(QStringLiteral("studio/account-switch.json")), QByteArray(R"({"confirmation_required":false})"));
}

TEST_F(ConnectionCardTest, HelpAndTheCompactFormsSettingsGoThroughTheHub)
{
    CoachHome &home = startHub();
    home.connection()->showHelp();
    ASSERT_EQ(dialogs.size(), 1);
    // Only the title and the beginning are compared; the rest of the help text may change without
    // touching this test.
    EXPECT_TRUE(dialogs[0].startsWith(QStringLiteral("Как установить связь | В настольной сборке движок Codex")));
    home.connection()->configure();
    EXPECT_EQ(sections, QList<int>({0}));
}
