#include "../security/brokerharness.h"
#include "exposurewatch.h"
#include "failureof.h"
#include "agent/tessarycontroller.h"
#include "common/failure.h"
#include "common/statefile.h"
#include "relay-standin/authstandin.h"
#include "relay-standin/relaystandin.h"
#include "relay-standin/testcertificates.h"
#include "relay/networklink.h"
#include "relay/networklinksession.h"
#include "security/devicevault.h"
#include "security/identitylogin.h"
#include "security/linuxsecurityingress.h"
#include "security/sessionrecovery.h"

#include <QFile>
#include <gtest/gtest.h>
#include <sys/stat.h>

// GoogleTest finds this overload by argument-dependent lookup, so it has to stand in the global
// namespace next to QString. Inside the anonymous namespace below it would not be picked up, and a
// failed comparison would not show the text readably.
void PrintTo(const QString &text, std::ostream *out)
{
    *out << text.toStdString();
}

using namespace tessary;
using namespace tessary::test;

namespace {

// Shared by the sign-ins here and by the search of the device vault's state, which must not
// contain it.
const QString password = QStringLiteral("secret-password-1");

// Takes the place of the browser opener and ignores the address it is given.
QCoro::Task<> noBrowser(QString)
{
    // Needed although nothing is awaited: it makes the function a coroutine, so the caller gets a
    // finished task.
    co_return;
}

class NetworkLinkSessionTest : public ::testing::Test
{
protected:
    // The certificates are created inside the broker's temporary directory, so the broker starts
    // first. The authority is put in the environment before any link exists, and the profile
    // directory is made before the controller opens it. A failed ASSERT here keeps the test body
    // from running.
    void SetUp() override
    {
        ASSERT_TRUE(broker.start());
        certificates = TestCertificates::create(broker.temp.path());
        qputenv("SSL_CERT_FILE", certificates->caFile.toUtf8());
        ASSERT_NE(relay.start(&*certificates), 0);
        auth.addUser(QStringLiteral("anna"), password);
        QDir().mkpath(broker.profile);
        controller = std::make_unique<TessaryController>(broker.profile);
        restart();
    }
    // The variable belongs to the whole process, so a later test would otherwise inherit a path
    // from this test's temporary directory.
    void TearDown() override { qunsetenv("SSL_CERT_FILE"); }

    // A new link and lifecycle over the same profile, as after a restart of the program.
    void restart()
    {
        // The session holds a raw pointer to the link, so it has to go before the assignment below
        // destroys that link.
        session.reset();
        link = std::make_unique<NetworkLink>(controller.get(), relay.base(), false);
        session = std::make_unique<NetworkLinkSession>(link.get());
    }
    QCoro::Task<> signIn() { return session->login(QStringLiteral("anna"), password, QStringLiteral("Рабочий")); }
    QString file(const QString &name) const { return broker.profile + QLatin1Char('/') + name; }
    // The read result is dereferenced directly, so the session file must already exist when this
    // is called.
    Json sessionFile() const { return parseJsonObject(*StateFile::read(file(QStringLiteral("network-session.json")), {}, StateFile::MiB)); }

    BrokerHarness broker;
    std::optional<TestCertificates> certificates;
    RelayStandin relay;
    // Built from the relay, which is why the relay is declared above it.
    AuthStandin auth{relay};
    // Survives restart(), so flags such as wanted and busy keep their values across it until a
    // test resets them.
    std::unique_ptr<TessaryController> controller;
    std::unique_ptr<NetworkLink> link;
    std::unique_ptr<NetworkLinkSession> session;
};

TEST_F(NetworkLinkSessionTest, PasswordSignInEndsRememberedAndNoFileExposesAToken)
{
    {
        // The watch is created before the sign-in and asked after it, so a token that shows up
        // only for a moment in between counts too, not just one left in the final files.
        ExposureWatch watch(broker.profile, "tok-");
        runSync(signIn());
        EXPECT_TRUE(watch.exposed().empty()) << watch.first().toStdString();
    }
    EXPECT_TRUE(link->signedIn());
    EXPECT_TRUE(session->rememberedLogin());
    EXPECT_EQ(link->deviceId(), QStringLiteral("host-1"));
    EXPECT_EQ(link->networkId(), QStringLiteral("net-1"));
    const Json saved = sessionFile();
    EXPECT_EQ(saved["remembered"], true);
    EXPECT_EQ(jsonString(saved, "token"), link->token());
    EXPECT_EQ(jsonString(saved, "base"), relay.base().toString());
    const Json state = runSync(session->deviceVault().state());
    EXPECT_FALSE(state.contains("pending"));
    // Searching the dumped text finds the password at whatever depth it might sit, under whatever
    // key.
    EXPECT_EQ(state.dump().find(password.toStdString()), std::string::npos);
    EXPECT_TRUE(session->enabled());
}

TEST_F(NetworkLinkSessionTest, HistoryOfAnotherAccountRefusesTheSignInAndKeepsNothing)
{
    // The remembered sign-in checks the owner before the session is adopted.
    const QString refused = QStringLiteral("Для другого аккаунта нужен отдельный локальный профиль");
    // An owner record holds the relay's address and the network joined by a bar, so the admitted
    // scope is this base followed by "|net-1". A difference on either side of the bar means
    // another account.
    const QByteArray base = relay.base().toString().toUtf8();
    struct Case
    {
        // Printed with a failed check to tell which case it was.
        const char *name;
        QByteArray owner;
        bool signsIn;
    };
    // The admitted case comes last: it leaves the link signed in.
    const std::vector<Case> cases = {
        {"another network", R"({"scope":")" + base + R"(|net-2"})", false},
        {"another relay", R"({"scope":"https://127.0.0.1:1/tessary/|net-1"})", false},
        {"damaged", "{\"scope\":", false},
        {"this account", R"({"scope":")" + base + R"(|net-1"})", true},
    };
    for (const Case &c : cases) {
        // Truncating drops the previous case's record, and closing the file before the sign-in
        // makes sure the bytes have reached it. A record that cannot be parsed, such as the
        // damaged one, is refused like a foreign one.
        QFile owner(file(QStringLiteral("conversation-source-owner.json")));
        ASSERT_TRUE(owner.open(QIODevice::WriteOnly | QIODevice::Truncate));
        owner.write(c.owner);
        owner.close();
        const QString failure = failureOf(signIn());
        EXPECT_EQ(failure, c.signsIn ? QString() : refused) << c.name;
        EXPECT_EQ(link->signedIn(), c.signsIn) << c.name;
        // A refused sign-in must leave no session file behind, or a later restore could pick up a
        // session for the wrong account.
        EXPECT_EQ(QFile::exists(file(QStringLiteral("network-session.json"))), c.signsIn) << c.name;
        EXPECT_EQ(StateFile::read(file(QStringLiteral("conversation-source-owner.json")), {}, StateFile::MiB), c.owner)
            << c.name << ": the owner record stays as it was";
    }
}

TEST_F(NetworkLinkSessionTest, ClientKilledAfterTheRelayFinishedCompletesThroughResult)
{
    // The relay carries out the finish step but its answer is lost, so the relay counts the
    // sign-in as done while the client sees a failure.
    auth.dropAfterActing(QStringLiteral("/api/auth/remembered/finish"));
    EXPECT_FALSE(failureOf(signIn()).isEmpty());
    EXPECT_FALSE(link->signedIn());
    restart();
    runSync(signIn());
    EXPECT_TRUE(link->signedIn());
    // The recorded requests are not cleared between the two attempts, so these counts cover both.
    // One finish and one result mean the second attempt asked for the outcome of the first instead
    // of finishing again.
    EXPECT_EQ(auth.finishes, 1);
    EXPECT_EQ(relay.requestsTo("POST", QStringLiteral("/api/auth/remembered/finish")).size(), 1u);
    EXPECT_EQ(relay.requestsTo("POST", QStringLiteral("/api/auth/remembered/result")).size(), 1u);
}

TEST_F(NetworkLinkSessionTest, RestoreBringsBackTheRememberedSession)
{
    runSync(signIn());
    // Kept for comparison after the restart: the same token shows that the saved session was taken
    // up, not replaced by a new sign-in.
    const QString token = link->token();
    restart();
    runSync(session->restore());
    EXPECT_TRUE(link->signedIn());
    EXPECT_TRUE(session->rememberedLogin());
    EXPECT_EQ(link->token(), token);
    EXPECT_TRUE(session->enabled());
}

// A host's relay session serves tasks on its agent, so a wanted session wants the agent
// connected too; a host session switched off leaves the agent alone.
TEST_F(NetworkLinkSessionTest, AWantedHostSessionWantsTheAgent)
{
    runSync(signIn());
    EXPECT_TRUE(controller->wanted) << "after sign-in";

    // The controller outlives restart(), so the flag set by the sign-in is cleared by hand.
    // Otherwise the check after restore would pass on the old value.
    controller->wanted = false;
    restart();
    runSync(session->restore());
    EXPECT_TRUE(controller->wanted) << "after restore";

    // The switch is stored in the profile and so reaches the new session. The link still signs in
    // after the restore; only the host session and the wish for the agent stay off.
    session->disable();
    controller->wanted = false;
    restart();
    runSync(session->restore());
    EXPECT_TRUE(link->signedIn());
    EXPECT_FALSE(session->enabled());
    EXPECT_FALSE(controller->wanted) << "the host session is switched off";
}

TEST_F(NetworkLinkSessionTest, RestoreWithoutAnySessionAsksForSignIn)
{
    runSync(session->deviceVault().alias());   // makes "installation-profile.json"
    ASSERT_TRUE(QFile::exists(file(QStringLiteral("installation-profile.json"))));
    // An installation profile without a saved session is no error: restore completes normally and
    // leaves the link asking for a sign-in.
    runSync(session->restore());
    EXPECT_FALSE(link->signedIn());
    EXPECT_TRUE(link->signInRequired());
    EXPECT_EQ(session->status(), QStringLiteral("Сессия истекла — войдите в сеть заново"));
}

TEST_F(NetworkLinkSessionTest, SignOutIsRefusedWhileSomethingIsUnsettled)
{
    runSync(signIn());
    QObject screen;
    bool busy = true;
    // The guard reads busy by reference, so changing the variable below is enough to lift it.
    link->registerAccountGuard(&screen, [&] { return busy; });
    EXPECT_EQ(failureOf(session->logout()),
              QStringLiteral("Дождитесь завершения задачи. Неопределённый результат требует проверки."));
    // The same guard stops a new sign-in as well, with a text of its own.
    EXPECT_EQ(failureOf(session->login(QStringLiteral("anna"), password, QStringLiteral("x"))),
              QStringLiteral("Дождитесь завершения текущей операции"));
    busy = false;
    // The turn file blocks sign-out by being there: an empty object delays it just as a pending
    // turn does.
    for (const QByteArray &turn : {QByteArray(R"({"pending":true})"), QByteArray(R"({})")}) {
        StateFile::replace(file(QStringLiteral("node-turn.json")), turn, {});
        EXPECT_EQ(failureOf(session->logout()), QStringLiteral("Предыдущая задача требует проверки; выход отложен."));
    }
    QFile::remove(file(QStringLiteral("node-turn.json")));
    // The recovery journal works the same way; its content here is an empty object and sign-out is
    // still refused.
    StateFile::replace(file(SessionRecovery::journalName()), "{}", {});
    EXPECT_EQ(failureOf(session->logout()),
              QStringLiteral("Восстановление сессии ещё не подтверждено. Сначала проверьте его результат."));
    QFile::remove(file(SessionRecovery::journalName()));
    // None of the refusals may have touched the session, neither locally nor by a logout request
    // to the relay.
    EXPECT_TRUE(link->signedIn());
    EXPECT_TRUE(relay.requestsTo("POST", QStringLiteral("/api/logout")).empty());
}

TEST_F(NetworkLinkSessionTest, SignOutCompletesWhenTheRelayAlreadyForgotTheSession)
{
    runSync(signIn());
    StateFile::replace(file(QStringLiteral("phone-access.json")), "{}", {});
    // A 401 to the logout means the relay no longer knows the session, so the local part of the
    // sign-out still has to run to its end: session file, phone access and the vault's session are
    // removed.
    relay.override("POST", QStringLiteral("/api/logout"), StandinReply::error(401, QStringLiteral("Сессия не найдена")), 1);
    runSync(session->logout());
    EXPECT_FALSE(link->signedIn());
    EXPECT_FALSE(QFile::exists(file(QStringLiteral("network-session.json"))));
    EXPECT_FALSE(QFile::exists(file(QStringLiteral("phone-access.json"))));
    EXPECT_FALSE(runSync(session->deviceVault().state()).contains("session"));
    EXPECT_EQ(session->status(), QStringLiteral("Вы вышли из аккаунта VELMIRAN"));
    EXPECT_FALSE(link->signingOut());
}

TEST_F(NetworkLinkSessionTest, RenewalIsSharedAndADenialSignsOutWithoutBlockingSignOut)
{
    auth.accessLifetime = 100;   // always within the renewal window
    runSync(signIn());
    relay.clearRequests();
    // Both calls are started before either is awaited, so the second meets the renewal begun by
    // the first. One begin request for two calls shows that they share it.
    auto first = link->call(QStringLiteral("/api/me"));
    auto second = link->call(QStringLiteral("/api/me"));
    runSync(std::move(first));
    runSync(std::move(second));
    EXPECT_EQ(relay.requestsTo("POST", QStringLiteral("/api/auth/remembered/refresh/begin")).size(), 1u);

    // The renewed access is again inside the renewal window, so the next call renews once more and
    // now meets the denial.
    relay.override("POST", QStringLiteral("/api/auth/remembered/refresh/begin"),
                   StandinReply::error(401, QStringLiteral("Вход отозван")));
    EXPECT_EQ(failureOf(link->call(QStringLiteral("/api/me"))), QStringLiteral("Вход отозван"));
    EXPECT_FALSE(link->signedIn());
    EXPECT_TRUE(link->signInRequired());
    EXPECT_EQ(session->status(), QStringLiteral("Войдите снова на этом устройстве"));
    EXPECT_EQ(link->detail(), QStringLiteral("Вход отозван"));
    // The denial has already signed the link out, yet an explicit sign-out must still succeed and
    // clear the session file.
    runSync(session->logout());
    EXPECT_FALSE(QFile::exists(file(QStringLiteral("network-session.json"))));
}

// The program closes the link while its calls wait for a shared renewal: the renewal ends
// on its own, and the calls then fail as closed instead of going on with a link that is gone.
TEST_F(NetworkLinkSessionTest, CallsWaitingForARenewalOfAClosedLinkFailAsClosed)
{
    auth.accessLifetime = 100;   // always within the renewal window
    runSync(signIn());
    relay.clearRequests();
    auto first = link->call(QStringLiteral("/api/me"));
    auto second = link->call(QStringLiteral("/api/me"));
    // Session and link are destroyed while both calls are suspended. The session goes first
    // because it points to the link.
    session.reset();
    link.reset();
    EXPECT_EQ(failureOf(std::move(first)), NetworkLink::closedText());
    EXPECT_EQ(failureOf(std::move(second)), NetworkLink::closedText());
    EXPECT_EQ(relay.requestsTo("POST", QStringLiteral("/api/auth/remembered/refresh/begin")).size(), 1u);
    // The renewal was begun once, but neither call may send its own request afterwards.
    EXPECT_TRUE(relay.requestsTo("GET", QStringLiteral("/api/me")).empty());
}

TEST_F(NetworkLinkSessionTest, AdoptionChecksTheResultAndTheCurrentSignIn)
{
    // The token has 19 characters. The rest of the result is well formed, so the refusal is down
    // to the token.
    Json shortToken = Json::parse(R"({"token":"0123456789012345678","device":{"id":"host-1","trusted":true},"remembered":true})");
    EXPECT_EQ(failureOf(session->adoptIdentity(shortToken)), QStringLiteral("Некорректная сессия входа"));
    runSync(signIn());
    // Removing the file makes a rewrite visible: adopting the token already in use succeeds but
    // saves nothing.
    QFile::remove(file(QStringLiteral("network-session.json")));
    Json same = Json::object();
    same["token"] = toStd(link->token());
    same["device"] = Json::parse(R"({"id":"host-1","trusted":true})");
    runSync(session->adoptIdentity(same));
    EXPECT_FALSE(QFile::exists(file(QStringLiteral("network-session.json"))));
    Json other = same;
    other["token"] = "tok-another-session-0123456789";
    EXPECT_EQ(failureOf(session->adoptIdentity(other)), QStringLiteral("Сначала выйдите из текущего аккаунта"));
    // The same foreign result now gets another text, so a running task is checked before the
    // current account.
    controller->busy = true;
    EXPECT_EQ(failureOf(session->adoptIdentity(other)), QStringLiteral("Сначала завершите задачу"));
    controller->busy = false;
}

TEST_F(NetworkLinkSessionTest, HostSessionSwitch)
{
    // Enabling needs a confirmed device, and the refusal must not leave a stored switch behind.
    // Disabling works without a sign-in and is written down at once.
    EXPECT_EQ(failureOf(session->enable()), QStringLiteral("Подтвердите компьютер на доверенном устройстве"));
    EXPECT_FALSE(QFile::exists(file(QStringLiteral("relay-enabled.json"))));
    session->disable();
    EXPECT_EQ(parseJson(*StateFile::read(file(QStringLiteral("relay-enabled.json")), {}, StateFile::MiB)), Json::parse(R"({"enabled":false})"));
    EXPECT_EQ(session->status(), QStringLiteral("Пульт выключен вручную"));
    // A sign-in turns the host session on again, even after it was switched off by hand.
    runSync(signIn());
    EXPECT_TRUE(session->enabled());
    EXPECT_EQ(parseJson(*StateFile::read(file(QStringLiteral("relay-enabled.json")), {}, StateFile::MiB)), Json::parse(R"({"enabled":true})"));
}

} // namespace

namespace {

TEST_F(NetworkLinkSessionTest, PlainSignInGoesThroughInstallationRecovery)
{
    Json status = Json::object();
    status["op"] = "status";
    auth.installationKeys["host-1"] = jsonString(runSync(LinuxSecurityIngress(broker.security).sessionCall(status)), "device_key");
    Json identity = Json::object();
    // The identity names another device and carries no "remembered" member. Adoption therefore
    // goes through one restore and ends with host-1 and a new token, not the one given here.
    identity["token"] = toStd(auth.issueSession(QStringLiteral("old-phone")));
    identity["device"] = Json::parse(R"({"id":"old-phone","trusted":true})");
    identity["network_id"] = "net-1";
    identity["username"] = "anna";
    runSync(session->adoptIdentity(identity));
    EXPECT_EQ(link->deviceId(), QStringLiteral("host-1"));
    EXPECT_NE(link->token(), fromStd(identity["token"].get<std::string>()));
    EXPECT_EQ(auth.restores, 1);
    EXPECT_FALSE(session->rememberedLogin());
    // A plain session leaves the member out of the file instead of storing false.
    EXPECT_FALSE(sessionFile().contains("remembered"));
    EXPECT_EQ(jsonString(sessionFile(), "token"), link->token());
}

TEST_F(NetworkLinkSessionTest, BrowserSignInResultIsAdoptedByTheLink)
{
    IdentityLogin card(session.get());
    card.setPollInterval(20);
    card.setOpenBrowser(std::bind(&noBrowser, std::placeholders::_1));
    auto running = card.start(QStringLiteral("google"));
    // Waits until the flow's result has been asked for at least once while the flow is still open,
    // so the card has to keep polling before it can finish.
    ASSERT_TRUE(spinUntil([&] {
        return !auth.flows.empty()
            && !relay.requestsTo("POST", QStringLiteral("/api/auth/flows/") + fromStd(auth.flows.begin()->first.toStdString())
                                            + QStringLiteral("/result")).empty();
    }));
    Json result = Json::parse(R"({"device":{"id":"host-1","trusted":true},"network_id":"net-1","username":"anna",)"
                              R"("remembered":true,"step_up":"step-9","step_up_expires":4102444800})");
    result["token"] = toStd(auth.issueSession(QStringLiteral("host-1")));
    auth.completeFlow(auth.flows.begin()->first, result);
    runSync(std::move(running));
    EXPECT_TRUE(link->signedIn());
    EXPECT_EQ(jsonString(result, "token"), link->token());
    EXPECT_EQ(session->stepUp(), QStringLiteral("step-9"));
    EXPECT_EQ(sessionFile()["remembered"], true);
}

} // namespace

namespace {

TEST_F(NetworkLinkSessionTest, EndpointWithoutTrailingSlashIsNormalisedOnce)
{
    // The same address as the relay's base but without the final slash. The link must bring it to
    // the relay's own form, because the session file stores the address and the base is compared
    // as text.
    QUrl bare = relay.base();
    bare.setPath(QStringLiteral("/tessary"));
    session.reset();
    link = std::make_unique<NetworkLink>(controller.get(), bare, false);
    session = std::make_unique<NetworkLinkSession>(link.get());
    EXPECT_EQ(link->base(), relay.base());
    // Recovery of a plain sign-in now sees the address it checks, not a refusal.
    runSync(signIn());
    EXPECT_EQ(jsonString(sessionFile(), "base"), relay.base().toString());
}

} // namespace
