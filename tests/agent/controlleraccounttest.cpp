// The agent account through the controller, against the scripted fake agent as a real
// child process: the account read and its readiness, the confirmation gate, device-code
// and browser sign-in, cancelling, the action guards, the sign-in address rule and the
// rate-limit snapshot.

#include "agent/codexbridge.h"
#include "agent/tessarycontroller.h"
#include "common/crypto.h"
#include "common/failure.h"
#include "common/failurekinds.h"
#include "usage/quotasnapshot.h"

#include "failureof.h"
#include "fakeagentscript.h"
#include "runsync.h"

#include <QTimeZone>
#include <gtest/gtest.h>

using namespace tessary;
using namespace std::chrono_literals;
using tessary::test::failureOf;
using tessary::test::answerWith;
using tessary::test::FakeAgentScript;
using tessary::test::kFakeAgentPath;
using tessary::test::notification;
using tessary::test::refuseWith;
using tessary::test::rule;
using tessary::test::runSync;
using tessary::test::spin;
using tessary::test::spinUntil;

namespace {

// One text serves several guards: ActionsAreRefusedUntilTheWorkIsSettled expects it when not
// connected, busy, uncertain, holding an unconfirmed turn, or while another action is running.
const QString kActionRefused = QStringLiteral("Смена аккаунта доступна после завершения и проверки текущей задачи");
const QString kAccountChanged = QStringLiteral("Аккаунт изменился. Проверьте его и подтвердите снова");
const QString kNoDeviceCode = QStringLiteral("Codex не предоставил поддерживаемый вход по коду");
const QString kBadAddress = QStringLiteral("Codex вернул неподдерживаемый адрес входа");
const QString kAuthUrl = QStringLiteral(
    "https://auth.openai.com/oauth/authorize?response_type=code&client_id=app_X&redirect_uri="
    "http%3A%2F%2F127.0.0.1%3A1455%2Fauth%2Fcallback&scope=openid&state=abc");

// The fixed time comes back as literal text in the expected quotas ("2026-12-14T10:00:00.000Z",
// and 10:01 after 60 seconds), so changing it means changing those strings too.
const QDateTime kNow(QDate(2026, 12, 14), QTime(10, 0), QTimeZone::utc());

// Json::parse throws on malformed text, so a typing slip in a literal ends the test at once
// instead of giving a value that compares unequal later.
Json parsed(const char *text)
{
    return Json::parse(text);
}

// The user id stands beside the account, not inside it. The controller is expected to copy it into
// agentAccount as "id", which then takes part in the identity hash.
Json signedIn()
{
    return parsed(R"({"account":{"type":"chatgpt","email":"ann@example.com","planType":"plus"},
                      "requiresOpenaiAuth":true,"userId":"user-1"})");
}

// One bucket in the single "rateLimits" form. In the controller's quota, limitId and limitName
// come back as "id" and "name", while the primary object is kept as sent.
Json limits()
{
    return parsed(R"({"rateLimits":{"limitId":"codex","limitName":"Codex",
                      "primary":{"usedPercent":12.5,"windowDurationMins":300,"resetsAt":1797253564},
                      "secondary":null}})");
}

// Makes the agent send a notification when it receives `on`. The tests use names such as
// "test/limits" for `on`, so the moment of the notification is chosen by calling sendToAgent with
// the same name.
Json trigger(const std::string &on, const std::string &method, const Json &params)
{
    return rule(on, Json::array({notification(method, params)}));
}

// The agent the account tests talk to: `account` answers "account/read"; anything else
// the test adds in front of the defaults.
Json agentRules(const Json &account, Json extra = Json::array())
{
    // The defaults go after the test's own rules because the earlier matching rule wins. A
    // one-shot rule (last argument false) is used up first and later requests fall through to the
    // next match, whereas a rule without that argument keeps answering.
    extra.push_back(rule("account/read", Json::array({answerWith(account)})));
    extra.push_back(rule("model/list", Json::array({answerWith(parsed(R"({"data":[{"model":"gpt-b","isDefault":true}]})"))})));
    extra.push_back(rule("account/rateLimits/read", Json::array({answerWith(limits())})));
    return extra;
}

// Writes directly to the bridge a message without an id, so no reply is awaited. The effect shows
// up later as a notification, which is why callers follow it with spinUntil. The controller must
// be connected first.
void sendToAgent(TessaryController &controller, const char *method)
{
    Json message = Json::object();
    message["method"] = method;
    message["params"] = Json::object();
    controller.bridge->send(message);
}

// Each match overwrites the one before, so the latest request wins. Nothing found gives nullopt,
// which is unequal to any expected Json, and a message without params counts as having an empty
// object.
std::optional<Json> lastParams(const FakeAgentScript &script, const char *method)
{
    std::optional<Json> found;
    for (const Json &message : script.receivedMessages()) {
        // The is_object test has to come first, because value() throws on anything that is not an
        // object.
        if (message.is_object() && message.value("method", std::string()) == method)
            found = message.value("params", Json::object());
    }
    return found;
}

// The member order matters: the controller is built from script.profile, so the script must be
// constructed before it and outlive it. The clock lambda holds `this`, so an instance must stay
// where it was created.
struct Connected
{
    explicit Connected(const Json &rules)
    {
        script.setRules(rules);
    }
    // The rules, and the gate file where a test needs one, must be in place before this call,
    // because the connect itself reads the account.
    void connect()
    {
        // The lambda reads `now` on each call, so a test moves time forward by assigning to `now`,
        // without waiting.
        controller.clock = [this] { return now; };
        runSync(controller.connectAgent(kFakeAgentPath), 15000);
    }
    FakeAgentScript script;
    TessaryController controller{script.profile};
    QDateTime now = kNow;
};

} // namespace

// Each row pairs an account answer and a gate file with the expected state. An account is ready
// when there is one, or when the agent says none is needed, and the gate does not ask for
// confirmation. A missing requiresOpenaiAuth with no account counts as signed out.
TEST(ControllerAccount, AccountReadSetsReadiness)
{
    struct Case
    {
        const char *name;
        Json answer;
        // nullopt means that no gate file is written, which must behave like a cleared gate.
        std::optional<QByteArray> gate;
        bool authenticated;
        Json account;
        bool canConfirm;
    };
    // The "id" here is the "userId" of signedIn(), moved into the account. In the "own id wins"
    // row the account already has "acct-9", so the outer "user-1" must not replace it.
    const Json ann = parsed(R"({"type":"chatgpt","email":"ann@example.com","planType":"plus","id":"user-1"})");
    const std::vector<Case> cases{
        {"no account needed", parsed(R"({"account":null,"requiresOpenaiAuth":false})"), std::nullopt, true, Json::object(), false},
        {"signed out", parsed(R"({"account":null,"requiresOpenaiAuth":true})"), std::nullopt, false, Json::object(), false},
        {"no answer about auth", parsed(R"({"account":null})"), std::nullopt, false, Json::object(), false},
        {"user id from beside the account", signedIn(), std::nullopt, true, ann, false},
        {"own id wins", parsed(R"({"account":{"type":"apiKey","id":"acct-9"},"userId":"user-1"})"), std::nullopt, true,
         parsed(R"({"type":"apiKey","id":"acct-9"})"), false},
        {"gate set", signedIn(), QByteArray(R"({"confirmation_required":true})"), false, ann, true},
        {"gate cleared", signedIn(), QByteArray(R"({"confirmation_required":false})"), true, ann, false},
        {"only true counts", signedIn(), QByteArray(R"({"confirmation_required":"true"})"), true, ann, false},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        Connected agent(agentRules(item.answer));
        // Written before the connect, since the account read during the connect is what picks the
        // gate up.
        if (item.gate)
            agent.script.write(QStringLiteral("account-switch.json"), *item.gate);
        agent.connect();
        TessaryController &controller = agent.controller;
        EXPECT_TRUE(controller.connected);
        EXPECT_EQ(controller.authenticated, item.authenticated);
        EXPECT_EQ(controller.agentAccount, item.account);
        EXPECT_EQ(controller.canConfirmAccount(), item.canConfirm);
        // canConfirm can stand for confirmationRequired here because the row that sets the gate
        // also has an account. The two differ when the gate is set and nobody is signed in, as
        // after a device-code switch.
        EXPECT_EQ(controller.confirmationRequired, item.canConfirm);
        // The quota is checked just for accounts that are not ready. For a ready one the limits
        // arrive on their own after the connect, so their state at this moment is not fixed.
        if (!item.authenticated) {
            EXPECT_EQ(controller.quota, Json::object());
        }
    }
}

// A gate file that cannot be parsed must not be taken as "no confirmation needed", since that
// would make the account ready unconfirmed. The account read fails instead, and with it the whole
// connect, which is then reported as an ordinary retryable failure in phase and detail.
TEST(ControllerAccount, DamagedGateFileFailsTheRead)
{
    Connected agent(agentRules(signedIn()));
    agent.script.write(QStringLiteral("account-switch.json"), "{not json");
    agent.controller.connectionTimeUnit = 1h; // no retry during the test
    agent.connect();
    EXPECT_FALSE(agent.controller.connected);
    EXPECT_EQ(agent.controller.phase, QStringLiteral("Связь с Codex прервалась. Повторяем подключение"));
    EXPECT_TRUE(agent.controller.detail.has_value());
}

TEST(ControllerAccount, IdentityAndPublishedStateTellAccountsApart)
{
    Connected agent(agentRules(signedIn()));
    agent.connect();
    TessaryController &controller = agent.controller;
    // The identity is the hash of compact JSON with exactly these keys in this order, and planType
    // is written as "plan". Another order, a space or a renamed key would give a different hash,
    // and confirmations comparing against it would be refused.
    const QString identity =
        resourceHash(R"({"type":"chatgpt","email":"ann@example.com","plan":"plus","id":"user-1"})");
    EXPECT_EQ(controller.accountIdentity(), identity);
    Json expected = Json::object();
    expected["switch_supported"] = true;
    expected["identity"] = identity.toStdString();
    expected["email"] = "ann@example.com";
    expected["plan"] = "plus";
    expected["confirmation_required"] = false;
    expected["signed_in"] = true;
    expected["login_pending"] = false;
    // With no sign-in pending the method still reads "device_code". BrowserSignInToConfirmation
    // shows it change to "host_browser" once a browser sign-in is under way.
    expected["login_method"] = "device_code";
    EXPECT_EQ(controller.publicAccountState(), expected);

    // The same address under another user id is another account.
    controller.agentAccount["id"] = "user-2";
    // The field is edited directly, which works because the identity is computed from agentAccount
    // at each call and not stored at the time of the read.
    EXPECT_NE(controller.accountIdentity(), identity);
    // Absent values are written as null.
    controller.agentAccount = Json::object();
    EXPECT_EQ(controller.accountIdentity(), resourceHash(R"({"type":null,"email":null,"plan":null,"id":null})"));
}

// The caller must send back the identity it was shown, so a confirmation cannot land on an account
// that changed in between. A refusal leaves the gate and the readiness as they were.
TEST(ControllerAccount, ConfirmOnlyTheShownAccount)
{
    const QString identity =
        resourceHash(R"({"type":"chatgpt","email":"ann@example.com","plan":"plus","id":"user-1"})");
    struct Case
    {
        const char *name;
        Json answer;
        std::optional<QString> expected;
        // An empty string stands for success, matching what failureOf returns when the action
        // raises nothing.
        QString failure;
    };
    // The last row passes an identity that does not fit the empty account either, yet it expects
    // the sign-in text. So the check for a missing account has to come before the identity
    // comparison.
    const std::vector<Case> cases{
        {"the shown account", signedIn(), identity, QString()},
        {"another account", signedIn(), QStringLiteral("0000"), kAccountChanged},
        {"no identity", signedIn(), std::nullopt, kAccountChanged},
        {"no account", parsed(R"({"account":null,"requiresOpenaiAuth":true})"), identity,
         QStringLiteral("Сначала завершите вход в выбранный аккаунт")},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        Connected agent(agentRules(item.answer));
        agent.script.write(QStringLiteral("account-switch.json"), R"({"confirmation_required":true})");
        agent.connect();
        TessaryController &controller = agent.controller;
        ASSERT_FALSE(controller.authenticated);
        EXPECT_EQ(failureOf(controller.accountAction(QStringLiteral("account_confirm"), item.expected)), item.failure);
        // On success the gate file is rewritten with false, not deleted. The buckets are checked
        // without a wait, so the action must have read the limits by the time it completes.
        if (item.failure.isEmpty()) {
            EXPECT_EQ(agent.script.read(QStringLiteral("account-switch.json")), QByteArray(R"({"confirmation_required":false})"));
            EXPECT_FALSE(controller.confirmationRequired);
            EXPECT_TRUE(controller.authenticated);
            EXPECT_EQ(controller.phase, QStringLiteral("Выбран аккаунт Codex"));
            // A ready account starts the limits and their refresh.
            EXPECT_TRUE(controller.quota.contains("buckets"));
            EXPECT_TRUE(controller.quotaTimerRunning());
        } else {
            EXPECT_TRUE(controller.confirmationRequired);
            EXPECT_FALSE(controller.authenticated);
        }
    }
}

// Follows a switch from a ready account: log out, set the gate, start a device-code login, let the
// shown code expire, then cancel. The gate stays set throughout, since no new account has been
// confirmed.
TEST(ControllerAccount, DeviceCodeSignInThenCancel)
{
    Json login = parsed(R"({"loginId":"login-1","userCode":"ABCD-1234"})");
    // The address has to equal the controller's own device page, or the answer would be refused as
    // in UnusableDeviceCodesAreRefused.
    login["verificationUrl"] = TessaryController::deviceLoginPage().toStdString();
    Json extra = Json::array();
    extra.push_back(rule("account/login/start", Json::array({answerWith(login)})));
    // Signed in at connect, signed out after the logout, which the real agent follows
    // with "account/updated".
    extra.push_back(rule("account/read", Json::array({answerWith(signedIn())}), false));
    extra.push_back(rule("account/read", Json::array({answerWith(parsed(R"({"account":null,"requiresOpenaiAuth":true})"))})));
    // The reply comes first and the notification second. The notification makes the controller
    // read the account again, and that read falls to the signed-out rule above.
    extra.push_back(rule("account/logout", Json::array({answerWith(Json::object()),
                                                        notification("account/updated", parsed(R"({"authMode":null})"))})));
    // The signedIn() default that agentRules appends for "account/read" is not reached here,
    // because the repeating signed-out rule stands in front of it.
    Connected agent(agentRules(signedIn(), extra));
    agent.connect();
    TessaryController &controller = agent.controller;
    ASSERT_TRUE(controller.authenticated);
    // Connected and ready: the limits refresh runs.
    ASSERT_TRUE(controller.quotaTimerRunning());

    // The action returns once the login has started. The account read caused by the logout
    // notification may still be under way, hence the wait that follows.
    runSync(controller.accountAction(QStringLiteral("account_switch")), 10000);
    // The account read after the update finds the gate set: not ready, no refresh.
    EXPECT_TRUE(spinUntil([&] { return !controller.quotaTimerRunning(); }, 10000));
    const QStringList received = agent.script.received();
    // Needed before the order check below: lastIndexOf gives -1 for a missing entry, and a logout
    // that was not sent would then pass as coming before the login.
    ASSERT_TRUE(received.contains(QStringLiteral("account/logout")));
    EXPECT_LT(received.lastIndexOf(QStringLiteral("account/logout")), received.lastIndexOf(QStringLiteral("account/login/start")));
    EXPECT_EQ(lastParams(agent.script, "account/login/start"), parsed(R"({"type":"chatgptDeviceCode"})"));
    // The gate is on disk, not just in memory, so a later connect finds it set and still asks for
    // confirmation.
    EXPECT_EQ(agent.script.read(QStringLiteral("account-switch.json")), QByteArray(R"({"confirmation_required":true})"));
    EXPECT_TRUE(controller.confirmationRequired);
    EXPECT_FALSE(controller.authenticated);
    // Everything belonging to the old account is dropped: the account itself, its limits and its
    // model list.
    EXPECT_EQ(controller.agentAccount, Json::object());
    EXPECT_EQ(controller.quota, Json::object());
    EXPECT_EQ(controller.models, Json::array());
    EXPECT_EQ(controller.loginId, QStringLiteral("login-1"));
    EXPECT_EQ(controller.userCode, QStringLiteral("ABCD-1234"));
    // The agent's answer carries no expiry, so the controller adds its own 600 seconds to the
    // clock: 10:00:00 becomes 10:10:00.
    EXPECT_EQ(controller.userCodeExpires, kNow.addSecs(600));
    EXPECT_EQ(controller.phase, QStringLiteral("Войдите в нужный аккаунт и подтвердите его в пульте"));
    // The gate is set, but there is no account to confirm yet, so both conditions have to hold
    // before confirmation is offered.
    EXPECT_FALSE(controller.canConfirmAccount());

    Json published = controller.publicAccountState();
    EXPECT_EQ(published["login_pending"], true);
    EXPECT_EQ(published["login_method"], "device_code");
    EXPECT_EQ(published["signed_in"], false);
    EXPECT_EQ(published["user_code"], "ABCD-1234");
    EXPECT_EQ(published["verification_url"], TessaryController::deviceLoginPage().toStdString());
    // Published as whole seconds since the epoch: kNow is 1797242400, so the expected value is
    // 1797243000.
    EXPECT_EQ(published["expires_at"], kNow.addSecs(600).toSecsSinceEpoch());
    // Ten minutes on, the code is no longer shown although the agent's id is still held.
    agent.now = kNow.addSecs(600);
    // The clock stands exactly at the expiry, so the end is exclusive: at 600 seconds the code is
    // already hidden.
    published = controller.publicAccountState();
    EXPECT_FALSE(published.contains("user_code"));
    EXPECT_FALSE(published.contains("verification_url"));
    EXPECT_FALSE(published.contains("expires_at"));
    // Pending follows the held login id, not the code's lifetime, so the person can still cancel
    // after the code has expired.
    EXPECT_EQ(published["login_pending"], true);

    // The cancel must name the login id to the agent, then clear the id, the code and its expiry
    // together.
    runSync(controller.accountAction(QStringLiteral("account_cancel")), 10000);
    EXPECT_EQ(lastParams(agent.script, "account/login/cancel"), parsed(R"({"loginId":"login-1"})"));
    EXPECT_EQ(controller.loginId, std::nullopt);
    EXPECT_EQ(controller.userCode, std::nullopt);
    EXPECT_EQ(controller.userCodeExpires, std::nullopt);
    // Cancelling does not bring the old account back. It was logged out by the switch, so a new
    // choice still has to be confirmed.
    EXPECT_TRUE(controller.confirmationRequired);
    EXPECT_EQ(controller.phase, QStringLiteral("Вход отменён. Выберите аккаунт для продолжения"));
}

// Each answer breaks one condition and all give the same message. The good code "ABCD-1234" from
// the test above is the counterpart that passes.
TEST(ControllerAccount, UnusableDeviceCodesAreRefused)
{
    const std::string page = TessaryController::deviceLoginPage().toStdString();
    struct Case
    {
        const char *name;
        Json answer;
    };
    // Lengths 3 and 33 lie just outside the refused edges. The Cyrillic row would pass a check
    // that takes any Unicode letter, the line-feed row a pattern whose end anchor matches before a
    // final newline, and the "/x" row a test by prefix.
    const std::vector<Case> cases{
        {"three characters", Json{{"loginId", "l"}, {"userCode", "ABC"}, {"verificationUrl", page}}},
        {"thirty-three characters", Json{{"loginId", "l"}, {"userCode", std::string(33, 'A')}, {"verificationUrl", page}}},
        {"an underscore", Json{{"loginId", "l"}, {"userCode", "AB_CD"}, {"verificationUrl", page}}},
        {"a Cyrillic letter", Json{{"loginId", "l"}, {"userCode", "ABCД"}, {"verificationUrl", page}}},
        {"a trailing line feed", Json{{"loginId", "l"}, {"userCode", "ABCD\n"}, {"verificationUrl", page}}},
        {"another page", Json{{"loginId", "l"}, {"userCode", "ABCD-1234"}, {"verificationUrl", page + "/x"}}},
        {"no login id", Json{{"userCode", "ABCD-1234"}, {"verificationUrl", page}}},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        Json extra = Json::array();
        extra.push_back(rule("account/login/start", Json::array({answerWith(item.answer)})));
        Connected agent(agentRules(signedIn(), extra));
        agent.connect();
        // The refusal comes after the switch has already begun, so the gate stays set although no
        // sign-in is running. The bad code must not be kept, or it could be shown.
        EXPECT_EQ(failureOf(agent.controller.accountAction(QStringLiteral("account_switch"))), kNoDeviceCode);
        EXPECT_EQ(agent.controller.userCode, std::nullopt);
        EXPECT_TRUE(agent.controller.confirmationRequired);
    }
}

// The browser path differs from the device code in the type sent to the agent and in returning an
// address instead of a code. Completion leads just to a confirmable account; readiness needs the
// separate confirm action.
TEST(ControllerAccount, BrowserSignInToConfirmation)
{
    Json login = Json::object();
    login["type"] = "chatgpt";
    login["loginId"] = "login-2";
    login["authUrl"] = kAuthUrl.toStdString();
    Json extra = Json::array();
    extra.push_back(rule("account/login/start", Json::array({answerWith(login)})));
    extra.push_back(trigger("test/otherLogin", "account/login/completed", parsed(R"({"loginId":"other","success":true})")));
    extra.push_back(trigger("test/completed", "account/login/completed", parsed(R"({"loginId":"login-2","success":true})")));
    // The default account answer stays signed in, so once the login completes the next read has an
    // account to offer for confirmation.
    Connected agent(agentRules(signedIn(), extra));
    agent.connect();
    TessaryController &controller = agent.controller;

    runSync(controller.login(), 10000);
    EXPECT_EQ(lastParams(agent.script, "account/login/start"), parsed(R"({"type":"chatgpt"})"));
    EXPECT_EQ(controller.loginId, QStringLiteral("login-2"));
    EXPECT_EQ(controller.loginUrl, kAuthUrl);
    EXPECT_EQ(controller.phase, QStringLiteral("Завершите вход в браузере, затем подтвердите выбранный аккаунт"));
    // The published method changes from the default "device_code" while a browser login is held.
    EXPECT_EQ(controller.publicAccountState()["login_method"], "host_browser");

    // Another sign-in's completion leaves this one running.
    const int reads = agent.script.count(QStringLiteral("account/read"));
    // Even a completion with a foreign id leads to an account read, so the rising count proves
    // that the controller has handled the notification.
    sendToAgent(controller, "test/otherLogin");
    ASSERT_TRUE(spinUntil([&] { return agent.script.count(QStringLiteral("account/read")) > reads; }, 10000));
    // The count rises when the agent receives the request, before the controller has the answer.
    // The short spin lets that answer be processed before the login id is checked.
    spin(50);
    EXPECT_EQ(controller.loginId, QStringLiteral("login-2"));

    sendToAgent(controller, "test/completed");
    // This becomes true when the matching completion has ended the login and the account read
    // after it has returned, with the gate still set.
    ASSERT_TRUE(spinUntil([&] { return controller.canConfirmAccount(); }, 10000));
    EXPECT_EQ(controller.loginUrl, std::nullopt);
    EXPECT_EQ(controller.phase, QStringLiteral("Проверьте аккаунт и подтвердите выбор"));
    EXPECT_FALSE(controller.authenticated);

    // Passes the identity computed from the account just read, as the person's side would after
    // showing it.
    runSync(controller.accountAction(QStringLiteral("account_confirm"), controller.accountIdentity()), 10000);
    EXPECT_TRUE(controller.authenticated);
    EXPECT_FALSE(controller.confirmationRequired);
}

// The blocking conditions are set one at a time and cleared again, so each refusal has a single
// cause. With all of them clear, an unknown action name gets its own message instead of the shared
// one.
TEST(ControllerAccount, ActionsAreRefusedUntilTheWorkIsSettled)
{
    // The pause of 200 keeps the first action waiting for its answer long enough for a second one
    // to be tried. The answer then has a login id but no authUrl, so the browser sign-in fails
    // with its own text.
    Json slowLogin = Json::array();
    Json pause = Json::object();
    pause["sleep"] = 200;
    slowLogin.push_back(pause);
    slowLogin.push_back(answerWith(parsed(R"({"loginId":"l"})")));
    Json extra = Json::array();
    extra.push_back(rule("account/login/start", slowLogin));
    Connected agent(agentRules(signedIn(), extra));
    TessaryController &controller = agent.controller;
    const QString action = QStringLiteral("account_switch");

    EXPECT_EQ(failureOf(controller.accountAction(action)), kActionRefused); // not connected
    agent.connect();
    controller.busy = true;
    EXPECT_EQ(failureOf(controller.accountAction(action)), kActionRefused);
    controller.busy = false;
    controller.uncertain = true;
    EXPECT_EQ(failureOf(controller.accountAction(action)), kActionRefused);
    controller.uncertain = false;
    controller.hasUnconfirmedTurn = [] { return true; };
    EXPECT_EQ(failureOf(controller.accountAction(action)), kActionRefused);
    // With no callback installed there is no unconfirmed turn, so the guard must accept an empty
    // function without calling it.
    controller.hasUnconfirmedTurn = nullptr;
    EXPECT_EQ(failureOf(controller.accountAction(QStringLiteral("account_delete"))),
              QStringLiteral("Неизвестное действие аккаунта"));

    // One action at a time.
    QCoro::Task<> running = controller.accountAction(QStringLiteral("account_browser"));
    // A QCoro task starts running when it is created, so the browser action is already waiting on
    // the agent here. Even a cancel is refused meanwhile.
    EXPECT_EQ(failureOf(controller.accountAction(QStringLiteral("account_cancel"))), kActionRefused);
    EXPECT_EQ(failureOf(std::move(running)), QStringLiteral("Codex не предоставил браузерный вход"));
    // The failed action must have released its hold, otherwise this call would be refused too. The
    // empty string means it succeeded.
    EXPECT_EQ(failureOf(controller.accountAction(QStringLiteral("account_cancel"))), QString());
}

// Accepted are https addresses on the two known hosts, with no port or 443, a known authorize
// path, and exactly one redirect to a loopback host with an explicit port and the path
// /auth/callback. Breaking any single condition refuses the address.
TEST(ControllerAccount, SignInAddressRule)
{
    const QString redirect = QStringLiteral("redirect_uri=http%3A%2F%2F127.0.0.1%3A1455%2Fauth%2Fcallback");
    struct Case
    {
        const char *name;
        QString address;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"agent's sign-in page", kAuthUrl, true},
        {"chat host, short path", "https://chatgpt.com/authorize?" + redirect, true},
        {"explicit 443", "https://auth.openai.com:443/oauth/authorize?" + redirect, true},
        {"localhost", "https://auth.openai.com/oauth/authorize?redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback", true},
        {"IPv6 loopback", "https://auth.openai.com/oauth/authorize?redirect_uri=http%3A%2F%2F%5B%3A%3A1%5D%3A1455%2Fauth%2Fcallback", true},
        {"port 8443", "https://auth.openai.com:8443/oauth/authorize?" + redirect, false},
        {"user information", "https://user@auth.openai.com/oauth/authorize?" + redirect, false},
        {"fragment", "https://auth.openai.com/oauth/authorize?" + redirect + "#x", false},
        {"other host", "https://auth.example.com/oauth/authorize?" + redirect, false},
        {"look-alike host", "https://auth.openai.com.example.com/oauth/authorize?" + redirect, false},
        {"plain http", "http://auth.openai.com/oauth/authorize?" + redirect, false},
        {"other path", "https://auth.openai.com/login?" + redirect, false},
        {"no redirect", "https://auth.openai.com/oauth/authorize?state=1", false},
        {"redirect without port", "https://auth.openai.com/oauth/authorize?redirect_uri=http%3A%2F%2F127.0.0.1%2Fauth%2Fcallback", false},
        {"redirect over https", "https://auth.openai.com/oauth/authorize?redirect_uri=https%3A%2F%2F127.0.0.1%3A1455%2Fauth%2Fcallback", false},
        {"redirect with query", "https://auth.openai.com/oauth/authorize?redirect_uri=http%3A%2F%2F127.0.0.1%3A1455%2Fauth%2Fcallback%3Fa%3D1", false},
        {"redirect elsewhere", "https://auth.openai.com/oauth/authorize?redirect_uri=http%3A%2F%2Fevil.example%3A1455%2Fauth%2Fcallback", false},
        {"redirect other path", "https://auth.openai.com/oauth/authorize?redirect_uri=http%3A%2F%2F127.0.0.1%3A1455%2Fcallback", false},
        {"two redirects", kAuthUrl + "&redirect_uri=http%3A%2F%2Fevil.example%3A1455%2Fauth%2Fcallback", false},
        {"not an address", "not a url", false},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        // A row passes through one of the two branches, and each branch checks that it was the
        // expected one. An exception of another type is not caught here and fails the test.
        try {
            const QUrl url = TessaryController::browserLoginUri(item.address);
            EXPECT_TRUE(item.accepted);
            // The returned address must be the given text unchanged, including an explicit ":443"
            // and the escapes inside redirect_uri.
            EXPECT_EQ(url.toString(QUrl::FullyEncoded), item.address);
        } catch (const FormatFailure &failure) {
            EXPECT_FALSE(item.accepted);
            EXPECT_EQ(failure.message(), kBadAddress);
        }
    }
}

// Signed in without a ChatGPT plan (a provider of its own, or an API key), the agent
// refuses every read of the limits: there are none, which is not a failure. The check is
// stamped, what the updates report stays, and no error is kept.
TEST(ControllerAccount, AnAccountWithoutLimitsIsNoFailure)
{
    for (const char *account : {R"({"account":null,"requiresOpenaiAuth":false})",
                                R"({"account":{"type":"apiKey"},"requiresOpenaiAuth":true})"}) {
        SCOPED_TRACE(account);
        Json refused = Json::array();
        refused.push_back(rule("account/rateLimits/read",
                               Json::array({refuseWith("codex account authentication required to read rate limits")}),
                               true));
        // The update carries no limitName and no windows. The bucket is still kept, with its id
        // "codex" used as its name.
        refused.push_back(trigger("test/limits", "account/rateLimits/updated",
                                  parsed(R"({"rateLimits":{"limitId":"codex","primary":null,"secondary":null}})")));
        Connected agent(agentRules(parsed(account), refused));
        agent.connect();
        TessaryController &controller = agent.controller;
        ASSERT_TRUE(controller.authenticated);
        // The connect does not wait for the limits, so the stamp is the sign that the refused read
        // has been handled.
        ASSERT_TRUE(spinUntil([&] { return controller.quota.contains("checked_at"); }, 10000));
        EXPECT_EQ(controller.quota, parsed(R"({"buckets":[],"checked_at":"2026-12-14T10:00:00.000Z"})"));

        sendToAgent(controller, "test/limits");
        ASSERT_TRUE(spinUntil([&] { return !QuotaSnapshot::buckets(controller.quota).empty(); }, 10000));
        agent.now = kNow.addSecs(60);
        runSync(controller.refreshQuota(), 10000);
        // The second refused read moves checked_at from 10:00 to 10:01 and leaves the bucket from
        // the update alone. A refusal that emptied the list would lose what the agent reported by
        // itself.
        EXPECT_EQ(controller.quota, parsed(R"({"buckets":[{"id":"codex","name":"codex","primary":null,"secondary":null}],
            "checked_at":"2026-12-14T10:01:00.000Z"})"));
    }
}

// Goes through three states of the quota: a good read, a refused refresh that adds an error beside
// the old data, and an update that replaces buckets by id and removes the error.
TEST(ControllerAccount, QuotaReadFailureKeepsTheOldLimitsAndAnUpdateMergesIn)
{
    Json failing = Json::array();
    // The first read (at connect) answers; later ones are refused as without an account.
    failing.push_back(rule("account/rateLimits/read", Json::array({answerWith(limits())}), false));
    // The text is the same as in AnAccountWithoutLimitsIsNoFailure, but this account is of type
    // "chatgpt" with a plan, so here the refusal counts as a failure.
    failing.push_back(rule("account/rateLimits/read",
                           Json::array({refuseWith("codex account authentication required to read rate limits")})));
    // Uses the keyed form "rateLimitsByLimitId", where the id is the key, unlike the single
    // "rateLimits" object of limits().
    failing.push_back(trigger("test/limits", "account/rateLimits/updated",
                              parsed(R"({"rateLimitsByLimitId":{
                                  "codex":{"limitName":"Codex","primary":{"usedPercent":40},"secondary":null},
                                  "extra":{"primary":{"usedPercent":150}}}})")));
    Connected agent(agentRules(signedIn(), failing));
    agent.connect();
    TessaryController &controller = agent.controller;
    ASSERT_TRUE(spinUntil([&] { return controller.quota.contains("buckets"); }, 10000));
    const Json read = parsed(R"({"buckets":[{"id":"codex","name":"Codex",
        "primary":{"usedPercent":12.5,"windowDurationMins":300,"resetsAt":1797253564},"secondary":null}],
        "checked_at":"2026-12-14T10:00:00.000Z"})");
    EXPECT_EQ(controller.quota, read);

    agent.now = kNow.addSecs(60);
    runSync(controller.refreshQuota(), 10000);
    // checked_at stays at 10:00 although the clock reads 10:01, because a failed refresh did not
    // check anything.
    Json withError = read;
    withError["error"] = "Не удалось обновить лимиты Codex";
    EXPECT_EQ(controller.quota, withError);

    sendToAgent(controller, "test/limits");
    ASSERT_TRUE(spinUntil([&] { return !controller.quota.contains("error"); }, 10000));
    // The codex window is replaced whole: just usedPercent 40 remains, and the old duration and
    // reset time are not carried over. For "extra", 150 percent is out of range, so its primary
    // becomes null, and its name falls back to the id.
    EXPECT_EQ(controller.quota, parsed(R"({"buckets":[
        {"id":"codex","name":"Codex","primary":{"usedPercent":40},"secondary":null},
        {"id":"extra","name":"extra","primary":null,"secondary":null}],
        "checked_at":"2026-12-14T10:01:00.000Z"})"));

    // Lost or closed: the limits go with the connection.
    controller.disconnectAgent();
    EXPECT_EQ(controller.quota, Json::object());
    // The refresh timer must stop too, or it would go on asking a bridge that has no agent.
    EXPECT_FALSE(controller.quotaTimerRunning());
}
