#include "common/failure.h"
#include "common/statefile.h"
#include "relay-standin/authstandin.h"
#include "relay-standin/relaystandin.h"
#include "relay-standin/testcertificates.h"
#include "failureof.h"
#include "runsync.h"
#include "security/identitylink.h"
#include "security/identitylogin.h"
#include "security/signinhttp.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QUrlQuery>
#include <gtest/gtest.h>
#include <sys/stat.h>

// QString lives in the global namespace, so googletest finds this overload there by argument
// lookup and prints failed comparisons as readable text.
void PrintTo(const QString &text, std::ostream *out)
{
    *out << text.toStdString();
}

using namespace tessary;
using namespace tessary::test;

namespace {

const QString standins = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/desktop-standins");

// A relay link over real HTTPS to the stand-in, noting what the sign-in hands it.
class TestLink : public IdentityLink
{
public:
    // Turns a relay status of 400 or more into a Failure carrying the reply's "detail", or a
    // fallback text when there is none, so the card sees relay refusals as exceptions. The body is
    // parsed before the status is looked at because the refusal text is inside it.
    QCoro::Task<Json> call(QString path, std::optional<Json> body) override
    {
        SignInHttp::Limits limits;
        limits.tooLarge = QStringLiteral("too large");
        // An empty token means signed out, and then no bearer is passed at all rather than an
        // empty one.
        const std::optional<QString> bearer = token.isEmpty() ? std::nullopt : std::optional<QString>(token);
        const auto answer = co_await SignInHttp::exchange(SignInHttp::resolve(url, path), body, bearer, limits);
        const Json reply = parseJsonObject(answer.body);
        if (answer.status >= 400)
            throw Failure(jsonString(reply, "detail", QStringLiteral("Ошибка сервера")));
        co_return reply;
    }
    QUrl base() const override { return url; }
    bool signedIn() const override { return !token.isEmpty(); }
    bool controlOnly() const override { return false; }
    QString profileDirectory() const override { return profile; }
    bool accountChangeBlocked() const override { return blocked; }
    std::optional<QString> stepUp() const override { return stepUpToken; }
    std::optional<double> stepUpExpires() const override { return stepUpUntil; }
    void setStepUp(std::optional<QString> value, std::optional<double> expires) override
    {
        stepUpToken = value;
        stepUpUntil = expires;
    }
    // Only records the identity and leaves `token` alone, so tests can count adoptions, and a
    // login does not by itself make this link signed in.
    QCoro::Task<> adoptIdentity(Json identity) override
    {
        adopted.push_back(identity);
        co_return;
    }

    QUrl url;
    QString profile;
    QString token;
    bool blocked = false;
    std::optional<QString> stepUpToken;
    std::optional<double> stepUpUntil;
    std::vector<Json> adopted;
};

class IdentityLoginTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        certificates = TestCertificates::create(temp.path());
        qputenv("SSL_CERT_FILE", certificates->caFile.toUtf8());
        savedPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(standins) + ':' + savedPath);
        qputenv("DESKTOP_STANDIN_LOG", QFile::encodeName(temp.path() + QStringLiteral("/opened")));
        ASSERT_NE(relay.start(&*certificates), 0);
        link.url = relay.base();
        link.profile = temp.path() + QStringLiteral("/data/studio");
    }
    // The environment belongs to the whole test process; without this the PATH prefix would grow
    // with each test and the variables would point into an earlier test's directory.
    void TearDown() override
    {
        qunsetenv("SSL_CERT_FILE");
        qunsetenv("DESKTOP_STANDIN_LOG");
        qputenv("PATH", savedPath);
    }

    // The short poll interval lets a test see several result polls without a long wait.
    std::unique_ptr<IdentityLogin> card()
    {
        auto made = std::make_unique<IdentityLogin>(&link);
        made->setPollInterval(20);
        return made;
    }
    QStringList opened() const
    {
        QFile log(temp.path() + QStringLiteral("/opened"));
        if (!log.open(QIODevice::ReadOnly))
            return {};
        // Each entry in the log ends with a NUL, so "xdg-open", NUL, address, NUL splits into
        // three parts, the last of them empty; that one is dropped.
        QStringList parts = QString::fromUtf8(log.readAll()).split(QChar(0));
        parts.removeLast();
        return parts;
    }
    // Looks at the first flow only, so a test that starts a second one clears `auth.flows`
    // beforehand. Empty until the relay has made a flow.
    QString flowId() const { return auth.flows.empty() ? QString() : fromStd(auth.flows.begin()->first.toStdString()); }
    bool journalExists() const { return QFile::exists(link.profile + QStringLiteral("/identity-flow.private.json")); }
    // Dereferences the read result directly, so call it only while the journal exists.
    Json journal() const
    {
        return parseJsonObject(*StateFile::read(link.profile + QStringLiteral("/identity-flow.private.json"), {}, StateFile::MiB));
    }
    // Counts polls for the current flow id alone. After `auth.flows` is cleared and another flow
    // begins, the count starts again from zero.
    int resultPolls() const
    {
        return int(relay.requestsTo("POST", QStringLiteral("/api/auth/flows/") + flowId() + QStringLiteral("/result")).size());
    }
    static Json loginResult()
    {
        return Json::parse(R"({"token":"tok-browser-0123456789abcdef","device":{"id":"host-2","trusted":false},)"
                           R"("network_id":"net-1","username":"anna","remembered":false})");
    }

    // Declaration order is also lifetime order: the relay is handed a pointer to the certificates
    // and `auth` holds on to the relay, so each must be declared after what it uses.
    TempDir temp;
    std::optional<TestCertificates> certificates;
    RelayStandin relay;
    AuthStandin auth{relay};
    TestLink link;
    QByteArray savedPath;
};

TEST_F(IdentityLoginTest, BrowserLoginOpensTheRelayPageAndAdoptsTheSealedResult)
{
    auto login = card();
    auto running = login->start(QStringLiteral("google"));
    // A second poll shows that a result which is not ready yet keeps the login waiting instead of
    // ending it.
    ASSERT_TRUE(spinUntil([&] { return resultPolls() >= 2; }));
    EXPECT_TRUE(login->busy());
    EXPECT_TRUE(login->waiting());
    const Json written = journal();
    EXPECT_EQ(written["base"], relay.base().toString().toStdString());
    EXPECT_EQ(written["purpose"], "login");
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(login->journal()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const QString address = fromStd(auth.flows.begin()->second["reply"]["browser_url"].get<std::string>());
    EXPECT_EQ(opened(), QStringList({QStringLiteral("xdg-open"), address}));
    // Compared as text, so the order of the keys and the absence of extra ones, such as a step-up
    // token, are checked too.
    EXPECT_EQ(auth.lastFlowRequest.dump(),
              R"({"method":"google","purpose":"login","device_name":"Мой компьютер","kind":"host"})");

    auth.completeFlow(flowId(), loginResult());
    runSync(std::move(running));
    ASSERT_EQ(link.adopted.size(), 1u);
    EXPECT_EQ(link.adopted[0], loginResult());
    // The acknowledgement has to reach the relay as well; the journal is gone only in the company
    // of that.
    EXPECT_EQ(auth.flows.begin()->second["phase"], "acknowledged");
    EXPECT_FALSE(journalExists());
    EXPECT_FALSE(login->busy());
    EXPECT_FALSE(login->waiting());
    EXPECT_EQ(login->status(), QStringLiteral("Вход выполнен. Подтвердите новое устройство на доверенном устройстве."));
}

TEST_F(IdentityLoginTest, BrowserAddressOutsideTheRelaysOwnPageIsNeverOpened)
{
    const QString base = relay.base().toString();
    QUrl otherPort = relay.base();
    otherPort.setPort(relay.port() + 1);
    // Each address departs from the expected page in one respect: port, fragment, an additional
    // query parameter, a longer id, user info, or scheme. In the fourth, the 32-character id gains
    // a "0" and no longer equals the flow_id in the same reply.
    const std::vector<std::function<QString(const QString &)>> addresses = {
        [&](const QString &id) { return otherPort.toString() + QStringLiteral("api/auth/browser/") + id; },
        [&](const QString &id) { return base + QStringLiteral("api/auth/browser/") + id + QStringLiteral("#x"); },
        [&](const QString &id) { return base + QStringLiteral("api/auth/browser/") + id + QStringLiteral("?state=1&next=/"); },
        [&](const QString &id) { return base + QStringLiteral("api/auth/browser/") + id + QStringLiteral("0"); },
        [&](const QString &id) { return QString(base).replace(QStringLiteral("https://"), QStringLiteral("https://u@")) + QStringLiteral("api/auth/browser/") + id; },
        [&](const QString &id) { return QString(base).replace(QStringLiteral("https"), QStringLiteral("http")) + QStringLiteral("api/auth/browser/") + id; },
    };
    for (const auto &address : addresses) {
        // The handler captures `address` by reference, so the request has to be made within the
        // same round, which failureOf does by running the task to its end.
        relay.override("POST", QStringLiteral("/api/auth/flows"), [&](const StandinRequest &) {
            const QString id = QStringLiteral("0123456789abcdef0123456789abcdef");
            Json reply = Json::parse(R"({"secret":"s","result_key":"k","expires":4102444800})");
            reply["flow_id"] = toStd(id);
            reply["browser_url"] = toStd(address(id));
            return StandinReply::json(reply);
        }, 1);
        EXPECT_EQ(failureOf(card()->start(QStringLiteral("google"))), QStringLiteral("Недоверенный адрес входа"));
        EXPECT_FALSE(journalExists());
    }
    EXPECT_TRUE(opened().isEmpty());
}

TEST_F(IdentityLoginTest, MalformedFlowRepliesAreRefused)
{
    // The first id has capital letters; the second reply gives `expires` as a string instead of a
    // number.
    for (const char *reply : {R"({"flow_id":"0123456789ABCDEF0123456789abcdef","secret":"s","result_key":"k","expires":1})",
                              R"({"flow_id":"0123456789abcdef0123456789abcdef","secret":"s","result_key":"k","expires":"1"})"}) {
        relay.override("POST", QStringLiteral("/api/auth/flows"), StandinReply::json(Json::parse(reply)), 1);
        EXPECT_EQ(failureOf(card()->start(QStringLiteral("passkey"))), QStringLiteral("Некорректный запрос входа"));
    }
    EXPECT_FALSE(journalExists());
}

TEST_F(IdentityLoginTest, HiddenCardStopsPollingAndARestartResumesTheSameFlow)
{
    {
        auto first = card();
        auto running = first->start(QStringLiteral("google"));
        ASSERT_TRUE(spinUntil([&] { return resultPolls() >= 2; }));
        // Disposing ends the running task without a failure, otherwise runSync would report one.
        // 150 is over seven times the poll interval of 20, so a card still polling would have
        // raised the count.
        first->dispose();
        runSync(std::move(running));
        const int polls = resultPolls();
        spin(150);
        EXPECT_EQ(resultPolls(), polls);
    }
    ASSERT_TRUE(journalExists());
    // The journal alone blocks this fresh card, which knows nothing of the first one.
    EXPECT_EQ(failureOf(card()->start(QStringLiteral("google"))),
              QStringLiteral("Предыдущий вход ещё ожидает проверки. Сначала проверьте его результат или отмените."));
    auth.completeFlow(flowId(), loginResult());
    auto restarted = card();
    runSync(restarted->resume());
    EXPECT_EQ(link.adopted.size(), 1u);
    EXPECT_FALSE(journalExists());
}

TEST_F(IdentityLoginTest, AdoptionJournaledBeforeALostAckIsNotRepeated)
{
    auto login = card();
    auto running = login->start(QStringLiteral("google"));
    ASSERT_TRUE(spinUntil([&] { return !flowId().isEmpty(); }));
    // Set up before the flow completes, because the acknowledgement follows the result and its
    // path contains the flow id.
    auth.dropAfterActing(QStringLiteral("/api/auth/flows/") + flowId() + QStringLiteral("/ack"));
    auth.completeFlow(flowId(), loginResult());
    EXPECT_FALSE(failureOf(std::move(running)).isEmpty());
    ASSERT_TRUE(journalExists());
    // The mark is written before the acknowledgement is known to have arrived; it is what lets the
    // next card finish without adopting a second time.
    EXPECT_EQ(journal()["adopted"], true);
    auto restarted = card();
    runSync(restarted->resume());
    EXPECT_EQ(link.adopted.size(), 1u);
    EXPECT_EQ(restarted->status(), QStringLiteral("Вход завершён."));
    EXPECT_FALSE(journalExists());
}

TEST_F(IdentityLoginTest, TamperedSealKeepsTheJournal)
{
    auto login = card();
    auto running = login->start(QStringLiteral("google"));
    ASSERT_TRUE(spinUntil([&] { return !flowId().isEmpty(); }));
    auth.completeFlow(flowId(), loginResult());
    // The stored seal is replaced before failureOf lets the task run on. The last character
    // becomes "A", or "B" if it already was "A".
    std::string sealed = auth.flows.begin()->second["sealed"].get<std::string>();
    sealed.back() = sealed.back() == 'A' ? 'B' : 'A';
    auth.flows.begin()->second["sealed"] = sealed;
    EXPECT_FALSE(failureOf(std::move(running)).isEmpty());
    EXPECT_TRUE(link.adopted.empty());
    EXPECT_TRUE(journalExists());
}

TEST_F(IdentityLoginTest, ExpiredFlowEndsWithoutAnyRequest)
{
    auto login = card();
    auto running = login->start(QStringLiteral("google"));
    ASSERT_TRUE(spinUntil([&] { return resultPolls() >= 1; }));
    login->dispose();
    runSync(std::move(running));
    // Drops the requests of the first card, so the empty list below speaks for the resume alone.
    relay.clearRequests();
    auto later = card();
    const double expires = journal()["expires"].get<double>();
    // The clock counts in millionths of the journal's unit: an `expires` of 4102444800 gives
    // 4102444800000000. It is set to the very moment of expiry, so reaching the limit already
    // counts as expired.
    later->setClock([expires] { return qint64(expires * 1000000.0); });
    runSync(later->resume());
    EXPECT_EQ(later->status(), QStringLiteral("Время входа истекло. Начните заново."));
    EXPECT_TRUE(relay.requests().empty());
    EXPECT_FALSE(journalExists());
}

TEST_F(IdentityLoginTest, ReauthenticationHandsTheStepUpTokenToTheLink)
{
    link.token = auth.issueSession(QStringLiteral("host-1"));
    auto login = card();
    auto running = login->start(QStringLiteral("passkey"), false, std::nullopt, true);
    ASSERT_TRUE(spinUntil([&] { return !flowId().isEmpty(); }));
    auth.completeFlow(flowId(), Json::parse(R"({"reauthenticated":true,"device_authority_changed":false,)"
                                            R"("step_up":"step-1","step_up_expires":4102444800})"));
    runSync(std::move(running));
    EXPECT_EQ(link.stepUpToken, QStringLiteral("step-1"));
    EXPECT_EQ(login->status(), QStringLiteral("Вход подтверждён. Можно добавить способ входа."));

    // The token travels with a "link" start only, and only while it is valid.
    auth.flows.clear();
    auto linking = card();
    auto linkRun = linking->start(QStringLiteral("google"), true);
    ASSERT_TRUE(spinUntil([&] { return resultPolls() >= 1; }));
    EXPECT_EQ(auth.lastFlowRequest["step_up"], "step-1");
    // Cancelling completes first; the start that was still waiting then ends with its own failure,
    // which is read afterwards.
    runSync(linking->cancel());
    EXPECT_EQ(failureOf(std::move(linkRun)), QStringLiteral("Вход не завершён. Можно начать заново."));
    // A time far in the past, so the token is still stored in the link but has to be left out of
    // the next request.
    link.stepUpUntil = 1000;
    auth.flows.clear();
    auto stale = card();
    auto staleRun = stale->start(QStringLiteral("google"), true);
    ASSERT_TRUE(spinUntil([&] { return resultPolls() >= 1; }));
    EXPECT_FALSE(auth.lastFlowRequest.contains("step_up"));
    runSync(stale->cancel());
    EXPECT_EQ(stale->status(), QStringLiteral("Вход отменён."));
    // Runs the cancelled start to its end; its message was already checked for the earlier card.
    failureOf(std::move(staleRun));
    EXPECT_FALSE(journalExists());
}

TEST_F(IdentityLoginTest, RefreshLoadsMethodsAndEmptiesThemOnFailure)
{
    auto login = card();
    runSync(login->refresh());
    EXPECT_EQ(login->methods()["google"], true);
    // The relay does not know this token. refresh must absorb the refusal, since runSync would
    // pass a failure on, and must not keep the methods loaded before.
    link.token = QStringLiteral("unknown-token");
    runSync(login->refresh());
    EXPECT_TRUE(login->methods().empty());
}

} // namespace
