#include "signinfixture.h"

#include "common/failurekinds.h"
#include "security/rememberederror.h"

#include <QDateTime>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString password = QStringLiteral("secret-password-1");

class RememberedSessionTest : public SigninFixture
{
protected:
    // A failure leaves here as an exception, so a test that expects one uses loginFailure or its
    // own try block.
    Json login(RememberedSession &remembered)
    {
        return runSync(remembered.login(QStringLiteral("anna"), password, QStringLiteral("Рабочий"),
                                        QStringLiteral("host"), recorder.sender()));
    }
    // Makes the same call as login but hands back the failure text; the tests read an empty string
    // as success.
    QString loginFailure(RememberedSession &remembered)
    {
        return failureOf(remembered.login(QStringLiteral("anna"), password, QStringLiteral("Рабочий"),
                                          QStringLiteral("host"), recorder.sender()));
    }
    // Counts what the relay received since the test began. Clearing recorder.calls does not reset
    // it, which lets a test check totals across a restart.
    int count(const QString &path) const { return int(relay.requestsTo("POST", path).size()); }
};

// Gives a clock that stands still at one instant, in microseconds: 100.5 seconds becomes
// 100500000. The time is captured by value, so the clock may outlive the caller's variable.
AuthClock clockAt(double seconds)
{
    return [seconds] { return qint64(seconds * 1000000.0); };
}

TEST_F(RememberedSessionTest, PasswordLoginJournalsEachStepWithoutThePassword)
{
    auto remembered = session();
    const Json result = login(*remembered);
    EXPECT_EQ(result["device"]["id"], "host-1");
    EXPECT_EQ(result["remembered"], true);
    EXPECT_TRUE(auth.hasSession(jsonString(result, "token")));
    const std::vector<QString> expected = {"/api/auth/remembered/login/begin", "/api/auth/remembered/finish",
                                           "/api/auth/remembered/ack"};
    // An assertion that ends the test, because the loop below indexes three recorded calls.
    ASSERT_EQ(recorder.paths(), expected);
    // Each network step found its journal entry already written, and never the password.
    const std::vector<const char *> phases = {"begin", "sent", "adopted"};
    // phases[i] is the state request i finds in the vault: "begin" before login/begin, "sent"
    // before finish, "adopted" before ack. An entry written only after its request would show the
    // previous phase here.
    for (size_t i = 0; i < phases.size(); ++i) {
        const Json &before = recorder.calls[i].stateBefore;
        EXPECT_EQ(before["pending"]["phase"], phases[i]) << i;
        EXPECT_EQ(before.dump().find(password.toStdString()), std::string::npos) << i;
    }
    // The password does travel in the begin request; it is only the journal that must not hold it.
    EXPECT_EQ(recorder.calls[0].body->value("password", ""), password.toStdString());
    EXPECT_EQ(recorder.calls[0].body->value("device_name", ""), "Рабочий");
    const Json after = state();
    EXPECT_FALSE(after.contains("pending"));
    EXPECT_EQ(after["session"], result);
    EXPECT_EQ(auth.finishes, 1);
}

TEST_F(RememberedSessionTest, LostFinishReplyIsCollectedThroughResultAfterARestart)
{
    // The relay carries out the finish and only its reply is lost, hence one finish on its side
    // while the client still stands at "sent".
    auth.dropAfterActing(QStringLiteral("/api/auth/remembered/finish"));
    {
        // The scope destroys the first client, so the second has only the stored journal to go by.
        auto first = session();
        EXPECT_FALSE(loginFailure(*first).isEmpty());
    }
    EXPECT_EQ(pending()["phase"], "sent");
    EXPECT_EQ(auth.finishes, 1);
    recorder.calls.clear();
    // Opens the same profile again, as a new process would. The recorder holds a plain pointer to
    // the vault, so it must be set again before the next request or it would point to the
    // destroyed one.
    vault = std::make_unique<DeviceVault>(broker.profile, relay.base().toString(), true);
    recorder.vault = vault.get();
    auto restarted = session();
    const Json result = login(*restarted);
    // The "sent" phase leads to a question about the result, not to a second finish. The totals
    // below cover both runs, so 1 means that the restart repeated neither begin nor finish.
    const std::vector<QString> expected = {"/api/auth/remembered/result", "/api/auth/remembered/ack"};
    EXPECT_EQ(recorder.paths(), expected);
    EXPECT_EQ(count(QStringLiteral("/api/auth/remembered/finish")), 1);
    EXPECT_EQ(count(QStringLiteral("/api/auth/remembered/login/begin")), 1);
    EXPECT_EQ(auth.finishes, 1);
    EXPECT_EQ(result["device"]["id"], "host-1");
    EXPECT_FALSE(state().contains("pending"));
}

TEST_F(RememberedSessionTest, LostAckKeepsTheAdoptedSessionAndSendsTheAckAgain)
{
    auth.dropAfterActing(QStringLiteral("/api/auth/remembered/ack"));
    auto remembered = session();
    EXPECT_FALSE(loginFailure(*remembered).isEmpty());
    const Json entry = pending();
    ASSERT_EQ(entry["phase"], "adopted");
    recorder.calls.clear();
    // In the "adopted" phase the entry already contains the session. Restore returns that same
    // session, after asking for the result and repeating the ack, and no second finish takes
    // place.
    const std::optional<Json> restored = runSync(remembered->restore(recorder.sender()));
    ASSERT_TRUE(restored);
    EXPECT_EQ(*restored, entry["session"]);
    const std::vector<QString> expected = {"/api/auth/remembered/result", "/api/auth/remembered/ack"};
    EXPECT_EQ(recorder.paths(), expected);
    EXPECT_EQ(auth.finishes, 1);
    EXPECT_FALSE(state().contains("pending"));
}

// The two failures differ in what the client knows. A refusal is an answer, so the entry can go;
// after a lost reply the outcome is unknown and the entry stays in "begin".
TEST_F(RememberedSessionTest, RefusedBeginLeavesNoEntryAndALostBeginIsStartedAfresh)
{
    auto remembered = session();
    const QString refused = failureOf(remembered->login(QStringLiteral("anna"), QStringLiteral("wrong"),
                                                        QStringLiteral("Рабочий"), QStringLiteral("host"),
                                                        recorder.sender()));
    EXPECT_EQ(refused, QStringLiteral("Неверное имя или пароль"));
    EXPECT_FALSE(state().contains("pending"));

    auth.dropAfterActing(QStringLiteral("/api/auth/remembered/login/begin"));
    EXPECT_FALSE(loginFailure(*remembered).isEmpty());
    const Json lost = pending();
    ASSERT_EQ(lost["phase"], "begin");
    login(*remembered);
    const auto begins = relay.requestsTo("POST", QStringLiteral("/api/auth/remembered/login/begin"));
    // The three begins are the refused one, the lost one and the new one, so index 2 is the last.
    // Its request_id must differ from the one in the lost entry.
    ASSERT_EQ(begins.size(), 3u);
    EXPECT_NE(begins[2].json()["request_id"], lost["request"]["request_id"]);
}

TEST_F(RememberedSessionTest, ErrorPageThatIsNotJsonIsAFormatFailureAndKeepsTheBegin)
{
    relay.override("POST", QStringLiteral("/api/auth/remembered/login/begin"),
                   StandinReply::text(502, "<html>bad gateway</html>"), 1);
    auto remembered = session();
    // Passing means landing in the last, empty handler. FAIL returns from the test at once, so the
    // check of the phase runs only after a plain Failure.
    try {
        login(*remembered);
        FAIL() << "login succeeded";
    } catch (const RememberedError &) {
        FAIL() << "a page that is not JSON carries no relay refusal";
    } catch (const Failure &) {
    }
    EXPECT_EQ(pending()["phase"], "begin");
}

TEST_F(RememberedSessionTest, ContextIsCheckedBeforeItIsSigned)
{
    // Lifetime and shift are in seconds. A lifetime of 61 is refused where 60 gets past that
    // check, so the other two rows keep 60 and fail on time alone: 200 forward reads as a slow
    // device clock, 300 back as a stale context.
    struct Case
    {
        qint64 lifetime;
        qint64 shift;
        QString message;
    };
    const std::vector<Case> cases = {
        {61, 0, QStringLiteral("Не совпала защищённая привязка входа")},
        {60, 200, QStringLiteral("Часы устройства отстают больше чем на две минуты. Включите автоматические дату и время в настройках устройства.")},
        {60, -300, QStringLiteral("Проверка входа устарела или часы устройства спешат. Повторите подключение и проверьте автоматические дату и время.")},
    };
    // Each round starts over the "begin" entry left by the round before. The unchanged phase and
    // the count of zero finishes show that the client stopped before the finish step.
    for (const Case &item : cases) {
        auth.contextLifetime = item.lifetime;
        auth.contextShift = item.shift;
        auto remembered = session();
        EXPECT_EQ(loginFailure(*remembered), item.message);
        EXPECT_EQ(pending()["phase"], "begin");
        EXPECT_EQ(auth.finishes, 0);
    }
    // With canChange false a new login is refused; the renewal test shows that a renewal is not.
    canChange = false;
    auto blocked = session();
    EXPECT_EQ(loginFailure(*blocked), QStringLiteral("Дождитесь завершения текущей операции"));
}

// Checks both sides of the limit. If access expires at second 1000, a restore at 789 returns the
// stored session without a request, and one at 790 renews it.
TEST_F(RememberedSessionTest, RenewalStartsTwoHundredTenSecondsBeforeAccessExpires)
{
    auth.accessLifetime = 100;
    auto remembered = session();
    const Json first = login(*remembered);
    const double expires = first["access_expires"].get<double>();
    recorder.calls.clear();

    auto early = session(clockAt(expires - 211));
    const std::optional<Json> kept = runSync(early->restore(recorder.sender()));
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, first);
    EXPECT_TRUE(recorder.calls.empty());

    canChange = false;   // a renewal may finish while a task runs
    auto due = session(clockAt(expires - 210));
    const std::optional<Json> renewed = runSync(due->restore(recorder.sender()));
    ASSERT_TRUE(renewed);
    EXPECT_NE((*renewed)["token"], first["token"]);
    ASSERT_FALSE(recorder.calls.empty());
    const auto &begin = recorder.calls[0];
    EXPECT_EQ(begin.path, QStringLiteral("/api/auth/remembered/refresh/begin"));
    // The renewal proves itself with the refresh token in the body, so no bearer goes with it. The
    // device name sent is not the "Рабочий" given at sign-in.
    EXPECT_FALSE(begin.bearer);
    EXPECT_EQ((*begin.body)["auth_secret"], first["refresh_token"]);
    EXPECT_EQ((*begin.body)["device_id"], "host-1");
    EXPECT_EQ((*begin.body)["device_name"], "Моё устройство");
    EXPECT_EQ((*begin.body)["device_kind"], "phone");
    EXPECT_EQ(state()["session"], *renewed);
}

TEST_F(RememberedSessionTest, BindCarriesTheOldTokenOnBeginAndFinishOnly)
{
    const QString token = auth.issueSession(QStringLiteral("host-1"));
    Json old = Json::object();
    old["token"] = toStd(token);
    old["device"] = Json::parse(R"({"id":"host-1","trusted":true})");
    old["network_id"] = "net-1";
    old["username"] = "anna";
    auto remembered = session();
    const Json result = runSync(remembered->migrate(old, recorder.sender()));
    EXPECT_EQ(result["device"]["id"], "host-1");
    // The old token accompanies the first two requests and is absent from the third; the size is
    // asserted first because all three are indexed.
    ASSERT_EQ(recorder.calls.size(), 3u);
    EXPECT_EQ(recorder.calls[0].bearer, token);
    EXPECT_EQ(recorder.calls[1].bearer, token);
    EXPECT_FALSE(recorder.calls[2].bearer);
    // A stored session is answered without asking the relay again.
    recorder.calls.clear();
    EXPECT_EQ(runSync(remembered->migrate(old, recorder.sender())), result);
    EXPECT_TRUE(recorder.calls.empty());
}

TEST_F(RememberedSessionTest, CancelBeginOnlyDropsAnUnsentBegin)
{
    auth.dropAfterActing(QStringLiteral("/api/auth/remembered/finish"));
    auto remembered = session();
    // The failure text is of no interest here; the call is made to leave an entry in "sent".
    loginFailure(*remembered);
    // The relay has already acted on this finish, and the entry is what lets a later login collect
    // the result. Both ways of dropping it are therefore refused, each with its own message, and
    // the entry stays.
    EXPECT_EQ(failureOf(remembered->cancelBegin()),
              QStringLiteral("Обновление уже отправлено; сначала проверьте его результат"));
    EXPECT_EQ(failureOf(vault->endLogin()), QStringLiteral("Сначала проверьте результат обновления входа"));
    EXPECT_EQ(pending()["phase"], "sent");
}

TEST_F(RememberedSessionTest, PlainHttpIsNeverUsedEvenOnLoopback)
{
    // Only the scheme changes, host and port still lead to the running relay. The empty request
    // list shows that the refusal comes before anything is sent.
    QUrl plain = relay.base();
    plain.setScheme(QStringLiteral("http"));
    auto remembered = session();
    const QString failure = failureOf(remembered->login(QStringLiteral("anna"), password, QStringLiteral("Рабочий"),
                                                        QStringLiteral("host"), RememberedSession::rememberedHttp(plain)));
    EXPECT_EQ(failure, QStringLiteral("Нужен защищённый адрес VELMIRAN"));
    EXPECT_TRUE(relay.requests().empty());
}

} // namespace
