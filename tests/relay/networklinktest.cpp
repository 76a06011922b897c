#include "relaytestfixture.h"

#include "relay/commandsigner.h"
#include "relay/relayfailure.h"
#include "relay/relayhttp.h"
#include "relay/relayroutes.h"
#include "local-service-standin/endlessbody.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <memory>
#include <vector>

using namespace tessary;
using namespace tessary::test;

namespace {

// Signs by wrapping the intent, and remembers what it was asked to sign.
class RecordingSigner : public CommandSigner
{
public:
    // The intent is taken by value, so the coroutine has its own copy.
    QCoro::Task<Json> prepare(Json intent) override
    {
        // Recorded before the refusal is considered, so a refused intent is listed as well.
        intents.push_back(intent);
        if (refuse)
            throw Failure(QStringLiteral("Подпись не подготовлена: denied"));
        // The envelope carries the intent as it came, which lets a test compare the posted
        // signature with the recorded intent.
        Json envelope = Json::object();
        envelope["signed"] = intent;
        co_return envelope;
    }
    std::vector<Json> intents;
    bool refuse = false;
};

// Separates the three ends of a call: a positive status for an error answer of the relay, 0 for a
// failure without one, and -1 for success.
struct CallOutcome
{
    int status = 0;   // of a RelayFailure, 0 for any other failure
    QString text;
};

// Runs the task to its end and turns a thrown failure into values that can be compared.
CallOutcome outcomeOf(QCoro::Task<Json> task)
{
    try {
        runSync(std::move(task));
    } catch (const RelayFailure &failure) {
        // This handler stands first so that the relay's status is kept; the general one below can
        // only report 0.
        return {failure.status(), failure.message()};
    } catch (const std::exception &error) {
        return {0, failureText(error)};
    }
    // Success has a value of its own, so a test that expects 0 cannot pass on a call that went
    // through.
    return {-1, {}};
}

// Builds an object member by member. A nested brace list given straight to Json may be read as an
// array or an object depending on its contents, while here each pair is a key and its value. If a
// key is repeated, the last value stays.
Json object(std::initializer_list<std::pair<const char *, Json>> members)
{
    Json value = Json::object();
    for (const auto &[key, member] : members)
        value[key] = member;
    return value;
}

} // namespace

// Runs over plain HTTP, which the link allows for loopback addresses. The signer is shared with
// the link, so a test can read its intents and make it refuse.
class NetworkLinkTest : public RelayFixture
{
protected:
    void SetUp() override
    {
        startRelay(false);
        signer = std::make_shared<RecordingSigner>();
        link->setSecurity(signer);
    }
    std::shared_ptr<RecordingSigner> signer;
};

TEST_F(NetworkLinkTest, GetSendsBearerTokenAndWrapsArrays)
{
    // The relay answers with a bare array, while callers get an object. The array arrives as the
    // single member "items", and the size check makes sure nothing else is added.
    relay.state().jobs = Json::array({object({{"id", "j1"}, {"host_id", "host-2"}})});
    const Json answer = runSync(link->call(QStringLiteral("/api/jobs")));
    ASSERT_TRUE(answer.is_object());
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer["items"][0]["id"], "j1");
    const auto seen = relay.requestsTo("GET", QStringLiteral("/api/jobs"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Authorization"), QByteArray("Bearer token-of-this-session-0123456789"));
}

TEST_F(NetworkLinkTest, PostSendsJsonAndKeepsBasePathPrefix)
{
    // Giving a body turns the call into a POST; without one it is a GET.
    const Json answer = runSync(link->call(QStringLiteral("/api/transfers"),
                                           object({{"host_id", "host-1"}, {"direction", "to_host"}, {"name", "a.txt"},
                                                   {"size", 3}, {"sha256", std::string(64, 'a')}})));
    EXPECT_EQ(answer["name"], "a.txt");
    const auto seen = relay.requestsTo("POST", QStringLiteral("/api/transfers"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Content-Type"), QByteArray("application/json"));
    EXPECT_EQ(seen[0].json()["direction"], "to_host");
}

TEST_F(NetworkLinkTest, NoTokenHeaderWithoutSession)
{
    // With an empty token the header has to be missing altogether. The relay's expected token is
    // emptied too, so that it accepts the request.
    link->setSession({}, {}, {}, {}, false);
    relay.setToken({});
    runSync(link->call(QStringLiteral("/api/jobs")));
    EXPECT_TRUE(relay.requests().back().header("Authorization").isEmpty());
}

TEST_F(NetworkLinkTest, ErrorAnswersBecomeRelayFailures)
{
    struct Case
    {
        // The answer the relay gives, followed by the status and text the caller must see. A
        // detail that is a string is passed on, a list with 422 becomes the advice on the sign-in
        // fields, and a missing or numeric detail becomes the general server error.
        StandinReply reply;
        int status;
        QString text;
    };
    const std::vector<Case> cases = {
        {StandinReply::json(object({{"detail", Json::array({object({{"loc", "name"}})})}}), 422), 422,
         QStringLiteral("Проверьте имя аккаунта, пароль и название устройства.")},
        {StandinReply::error(403, QStringLiteral("Устройство не подтверждено")), 403,
         QStringLiteral("Устройство не подтверждено")},
        {StandinReply::json(Json::object(), 500), 500, QStringLiteral("Ошибка сервера")},
        {StandinReply::json(object({{"detail", 7}}), 409), 409, QStringLiteral("Ошибка сервера")},
        // An error page of a proxy is still an error of its status, not a format failure.
        {StandinReply::text(502, "<html><body>Bad gateway</body></html>"), 502, QStringLiteral("Ошибка сервера")},
        {StandinReply::text(401, ""), 401, QStringLiteral("Ошибка сервера")},
    };
    for (const Case &item : cases) {
        // The override holds for one request, so each case gets its own answer and none carries
        // over to the next.
        relay.override("GET", QStringLiteral("/api/me"), item.reply, 1);
        const CallOutcome outcome = outcomeOf(link->call(QStringLiteral("/api/me")));
        EXPECT_EQ(outcome.status, item.status) << item.reply.body.toStdString();
        EXPECT_EQ(outcome.text, item.text) << item.reply.body.toStdString();
    }
}

TEST_F(NetworkLinkTest, SuccessfulAnswerThatIsNotAnObjectIsAFormatFailure)
{
    // Each body comes with status 200. Arrays are wrapped, but HTML, a bare string and an empty
    // body cannot become an object, so the call fails with status 0 instead of a relay status.
    for (const QByteArray &body : {QByteArray("<html>ok</html>"), QByteArray("\"text\""), QByteArray("")}) {
        relay.override("GET", QStringLiteral("/api/me"), StandinReply::text(200, body, "application/json"), 1);
        const CallOutcome outcome = outcomeOf(link->call(QStringLiteral("/api/me")));
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.text, QStringLiteral("Сервер прислал ответ в неверном формате"));
    }
}

TEST_F(NetworkLinkTest, PlainHttpOnlyOnLoopbackNames)
{
    const std::vector<std::pair<QString, bool>> cases = {
        {QStringLiteral("http://example.com/tessary/"), false},
        {QStringLiteral("http://10.0.0.1:%1/tessary/"), false},
        {QStringLiteral("http://127.0.0.2:%1/tessary/"), false},
        {QStringLiteral("ftp://127.0.0.1:%1/tessary/"), false},
        {QStringLiteral("http://127.0.0.1:%1/tessary/"), true},
        {QStringLiteral("http://localhost:%1/tessary/"), true},
    };
    for (const auto &[address, allowed] : cases) {
        // Cleared for each case, so an empty list afterwards shows that the refused address was
        // turned down before anything was sent.
        relay.clearRequests();
        // Addresses with a marker get the relay's port and would reach it if the link let them
        // through; the first one has no marker and is used as it stands.
        link->setBase(QUrl(address.contains(QLatin1String("%1")) ? address.arg(relay.port()) : address));
        const QString text = failureOf(link->call(QStringLiteral("/api/jobs")));
        if (allowed) {
            EXPECT_EQ(text, QString()) << address.toStdString();
        } else {
            EXPECT_EQ(text, QStringLiteral("Для удалённого сервера нужен HTTPS")) << address.toStdString();
            EXPECT_TRUE(relay.requests().empty());
        }
    }
}

TEST_F(NetworkLinkTest, StalledAnswerTimesOut)
{
    // The second limit, for the answer, is the short one here: the connection comes up, but the
    // answer stalls.
    link->setCallLimits(Millis(2000), Millis(300));
    relay.override("GET", QStringLiteral("/api/me"), StandinReply::stalled());
    const CallOutcome outcome = outcomeOf(link->call(QStringLiteral("/api/me")));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.text, RelayHttp::timeoutText());
}

TEST_F(NetworkLinkTest, ConnectionThatNeverCompletesTimesOut)
{
    // Accepts TCP and then says nothing, so the TLS handshake never finishes.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    // Keeps the accepted sockets at hand without reading or writing. They remain owned by the
    // server and go with it at the end of the test.
    std::vector<QTcpSocket *> held;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] { held.push_back(silent.nextPendingConnection()); });
    link->setBase(QUrl(QStringLiteral("https://127.0.0.1:%1/tessary/").arg(silent.serverPort())));
    // Now the first limit, for getting connected, is the short one. Both kinds of delay end in the
    // same text.
    link->setCallLimits(Millis(300), Millis(5000));
    EXPECT_EQ(failureOf(link->call(QStringLiteral("/api/me"))), RelayHttp::timeoutText());
}

TEST_F(NetworkLinkTest, AnswersBeyondWhatTheirRouteHoldsAreStopped)
{
    // A JSON object of exactly `size` bytes.
    const auto padded = [](qint64 size) {
        // The opening takes 8 bytes and the closing 2, so size - 10 letters fill the rest. For a
        // size of 1048576 that makes 1048566 letters.
        QByteArray body = R"({"pad":")";
        body.append(QByteArray(size - body.size() - 2, 'a'));
        body.append(R"("})");
        return body;
    };
    // The history routes take the largest answer the relay sends; a list of devices or the
    // account, one of a mebibyte.
    const struct
    {
        const char *path;
        const char *route;
        qint64 cap;
    } routes[] = {
        {"/api/conversations/c-1", "/api/conversations/.*", RelayHttp::largestAnswer},
        {"/api/devices", "/api/devices", RelayRoutes::MiB},
        {"/api/me", "/api/me", RelayRoutes::MiB},
    };
    for (const auto &r : routes) {
        SCOPED_TRACE(r.path);
        const QString path = QString::fromLatin1(r.path);
        EXPECT_EQ(RelayRoutes::answerLimit(path), r.cap);
        // A body of exactly the cap must still pass whole; the next override, one byte longer,
        // must be refused. Together they fix the limit to the byte.
        relay.override("GET", QString::fromLatin1(r.route), StandinReply::text(200, padded(r.cap), "application/json"), 1);
        const Json whole = runSync(link->call(path), 30000);
        // The letters left after the 10 bytes around them, so the answer was not cut short.
        EXPECT_EQ(whole["pad"].get_ref<const std::string &>().size(), std::size_t(r.cap - 10));
        relay.override("GET", QString::fromLatin1(r.route), StandinReply::text(200, padded(r.cap + 1), "application/json"), 1);
        EXPECT_EQ(failureOf(link->call(path), 30000), RelayHttp::tooLargeText());
    }
    const qint64 cap = RelayRoutes::MiB;
    // An error page is capped as well, and a deletion's answer that is never read.
    relay.override("GET", QStringLiteral("/api/me"), StandinReply::text(500, padded(cap + 1), "text/html"), 1);
    EXPECT_EQ(failureOf(link->call(QStringLiteral("/api/me")), 30000), RelayHttp::tooLargeText());
    relay.override("DELETE", QStringLiteral("/api/transfers/.*"), StandinReply::text(200, padded(4 * cap + 1)), 1);
    EXPECT_EQ(failureOf(link->callDelete(QStringLiteral("/api/transfers/x")), 30000), RelayHttp::tooLargeText());

    // A head that announces more is refused at once, not after the body's time limit.
    link->setCallLimits(Millis(2000), Millis(10000));
    // Only one byte of the announced gibibyte is sent, so waiting for the body would last the full
    // 10 seconds. Ending within 5 shows that the announced length alone was enough to refuse.
    relay.override("GET", QStringLiteral("/api/me"), StandinReply::partial("{", 1024LL * 1024 * 1024), 1);
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(failureOf(link->call(QStringLiteral("/api/me")), 30000), RelayHttp::tooLargeText());
    EXPECT_LT(clock.elapsed(), 5000);
}

// An answer whose body never ends, from a server that sends as fast as the system carries
// it while the window's thread is held by other work for a second and a half right after
// the call went out, is read no further than its route's cap and not read ahead meanwhile:
// the server has handed over no more than the cap and what the system buffers on the way.
TEST_F(NetworkLinkTest, AnAnswerThatNeverEndsIsStoppedAtItsCap)
{
    // Sends without pause and counts what it has handed over, which the last check compares with
    // the bound.
    EndlessServer endless(EndlessBody::Pace::Flood);
    link->setBase(QUrl(QStringLiteral("http://127.0.0.1:%1/tessary/").arg(endless.port())));
    // The call is under way before the sleep begins. The sleep then keeps this thread from running
    // its event loop while the server goes on sending.
    QCoro::Task<Json> call = link->call(QStringLiteral("/api/me"));
    QThread::msleep(1500);
    EXPECT_EQ(failureOf(std::move(call), 60000), RelayHttp::tooLargeText());
    // For this route the cap is one mebibyte. The system's socket buffers come on top, and one
    // more mebibyte allows for data in transit; reading ahead during the sleep would go well past
    // that.
    EXPECT_LT(endless.taken(),
              RelayRoutes::answerLimit(QStringLiteral("/api/me")) + systemSocketBuffers() + 1024 * 1024);
}

// A page of history near the largest answer takes the reader a second or more; the event
// loop, which draws the window, goes on meanwhile.
TEST_F(NetworkLinkTest, ALargeAnswerIsReadWhileTheLoopGoesOn)
{
    // Grows by whole messages until it passes 24 MiB, which takes long enough to parse for a
    // blocked loop to show.
    QByteArray body = R"({"messages":[)";
    while (body.size() < 24 * RelayRoutes::MiB)
        body += R"({"role":"user","text":"Сделай страницу","item_id":"i-1"},)";
    // Each message ends in a comma, so an empty object closes the list; otherwise the trailing
    // comma would make the JSON invalid.
    body += R"({}]})";
    // Parses the same body on this thread first, so the bound below follows the speed of the
    // machine instead of a fixed time.
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(tryParseJson(body).is_object());
    const qint64 readingMs = clock.elapsed();

    relay.override("GET", QStringLiteral("/api/conversations/.*"), StandinReply::text(200, body, "application/json"), 1);
    qint64 longestPause = 0;
    QElapsedTimer sinceTick;
    sinceTick.start();
    QTimer ticks;
    // restart() returns the time since the previous tick and starts counting anew, so the largest
    // value is the longest stretch in which the loop did not get to run.
    QObject::connect(&ticks, &QTimer::timeout, [&] { longestPause = std::max(longestPause, sinceTick.restart()); });
    ticks.start(10);
    const Json answer = runSync(link->call(QStringLiteral("/api/conversations/c-1")), 60000);
    ticks.stop();
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["messages"].front()["text"], "Сделай страницу");
    // Reading on this thread would hold the loop for about the whole measured time, so a pause
    // below half of it means the work was done elsewhere or in pieces.
    EXPECT_LT(longestPause, readingMs / 2) << "reading the answer here took " << readingMs << " ms";
}

TEST_F(NetworkLinkTest, DroppedConnectionIsAFailureWithoutStatus)
{
    StandinReply drop;
    drop.drop = true;
    // The override is given without a count, so the repeated GET is meant to meet the same drop
    // and cannot turn the failure into a success.
    relay.override("GET", QStringLiteral("/api/me"), drop);   // Qt retries a GET once
    const CallOutcome outcome = outcomeOf(link->call(QStringLiteral("/api/me")));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.text, QStringLiteral("Сервер VELMIRAN прервал соединение. Повторите попытку.")) << outcome.text.toStdString();
}

TEST_F(NetworkLinkTest, BodyWithSecurityIsSentUnchanged)
{
    // A caller that brings its own "security" member has already settled the signature. The link
    // then neither looks up the conversation nor asks the signer, and posts the member as given.
    const Json body = object({{"text", "hi"}, {"security", "{\"given\":true}"}});
    runSync(link->call(QStringLiteral("/api/conversations/c1/commands"), body));
    EXPECT_TRUE(relay.requestsTo("GET", QStringLiteral("/api/conversations/c1")).empty());
    ASSERT_EQ(relay.state().commands.size(), 1u);
    EXPECT_EQ(relay.state().commands[0]["security"], "{\"given\":true}");
    EXPECT_TRUE(signer->intents.empty());
}

TEST_F(NetworkLinkTest, ConversationCommandForAnotherHostWithoutSecurityCoreIsNotSigned)
{
    // The link's own device is host-1, so this conversation belongs to another host. One read of
    // the conversation is enough to decide: the host's view is not requested and the command goes
    // out without a signature.
    relay.state().conversations["c1"] = object({{"host_id", "host-2"}, {"selected_id", "p1"}, {"thread_id", "t1"}});
    runSync(link->call(QStringLiteral("/api/conversations/c1/commands"), object({{"text", "hi"}})));
    EXPECT_EQ(relay.requestsTo("GET", QStringLiteral("/api/conversations/c1")).size(), 1u);
    EXPECT_TRUE(relay.requestsTo("GET", QStringLiteral("/api/hosts/host-2/view")).empty());
    ASSERT_EQ(relay.state().commands.size(), 1u);
    EXPECT_FALSE(relay.state().commands[0].contains("security"));
    EXPECT_TRUE(signer->intents.empty());
}

TEST_F(NetworkLinkTest, ConversationCommandForThisDeviceIsSignedWithTheConversationInTheIntentOnly)
{
    // The conversation belongs to the link's own device, so the command must be signed. Its
    // selected_id becomes the intent's project_id and its thread_id the native_thread_id.
    relay.state().conversations["c1"] = object({{"host_id", "host-1"}, {"selected_id", "p1"}, {"thread_id", "t1"}});
    runSync(link->call(QStringLiteral("/api/conversations/c1/commands"),
                       object({{"text", "сделай"}, {"command_id", "cmd-1"}})));
    ASSERT_EQ(signer->intents.size(), 1u);
    const Json &intent = signer->intents[0];
    // Fixes the number of members, so one added to or dropped from the intent is noticed even if
    // it is not compared below.
    EXPECT_EQ(intent.size(), 18u);
    EXPECT_EQ(intent["type"], "command");
    EXPECT_EQ(intent["id"], "cmd-1");
    EXPECT_EQ(intent["network"], "net-1");
    EXPECT_EQ(intent["sender"], "host-1");
    EXPECT_EQ(intent["target"], "host-1");
    EXPECT_EQ(intent["conversation_id"], "c1");
    EXPECT_EQ(intent["project_id"], "p1");
    EXPECT_EQ(intent["native_thread_id"], "t1");
    const Json posted = relay.state().commands.at(0);
    // What the link looked up for the signature stays inside the signed intent and is not repeated
    // beside it in the posted command.
    EXPECT_FALSE(posted.contains("conversation_id"));
    EXPECT_FALSE(posted.contains("native_thread_id"));
    // The signature travels as a string that holds JSON, so it has to be parsed a second time
    // before the intent can be compared.
    const Json envelope = Json::parse(posted["security"].get<std::string>());
    EXPECT_EQ(envelope["signed"], intent);
}

TEST_F(NetworkLinkTest, HostRequiringSecurityCoreGetsSignedCommands)
{
    // host-9 is not the link's own device; it is the flag in its view that makes the signature
    // necessary.
    relay.state().hostViews["host-9"] = object({{"security_core_required", true}});
    runSync(link->call(QStringLiteral("/api/commands"), object({{"host_id", "host-9"}, {"text", "x"}})));
    ASSERT_EQ(signer->intents.size(), 1u);
    EXPECT_EQ(signer->intents[0]["target"], "host-9");
    EXPECT_EQ(signer->intents[0]["action"], "run");
    EXPECT_TRUE(relay.state().commands.at(0).contains("security"));
}

TEST_F(NetworkLinkTest, JobReplyAndStopSignApprovalAndStopIntents)
{
    // The wanted job stands second in the list, so it has to be found by its id. Its host then
    // becomes the target of both intents.
    relay.state().jobs = Json::array({object({{"id", "other"}, {"host_id", "host-2"}}),
                                      object({{"id", "j7"}, {"host_id", "host-1"}})});
    runSync(link->call(QStringLiteral("/api/jobs/j7/reply"), object({{"request_id", "r1"}, {"decision", "accept"}})));
    runSync(link->call(QStringLiteral("/api/jobs/j7/stop"), object({{"command_id", "mine"}})));
    ASSERT_EQ(signer->intents.size(), 2u);
    EXPECT_EQ(signer->intents[0]["type"], "approval");
    EXPECT_EQ(signer->intents[0]["action"], "approval");
    EXPECT_EQ(signer->intents[0]["job_id"], "j7");
    EXPECT_EQ(signer->intents[0]["decision"], "accept");
    // The reply was given no command_id, so the link makes one up. The same id must appear in the
    // intent and in the posted command, or the signature would not belong to that command.
    const std::string generated = signer->intents[0]["id"].get<std::string>();
    // rfind with position 0 looks only at the start, so a result of 0 means the text begins with
    // the prefix.
    EXPECT_EQ(generated.rfind("security-", 0), 0u);
    EXPECT_GT(generated.size(), 20u);
    EXPECT_EQ(signer->intents[1]["type"], "stop");
    EXPECT_EQ(signer->intents[1]["id"], "mine");
    const auto &commands = relay.state().commands;
    EXPECT_EQ(commands.at(0)["command_id"], generated);
    // As with conversations, the job is named in the signed intent but not in the posted body.
    EXPECT_FALSE(commands.at(0).contains("job_id"));
    // An id chosen by the caller is kept in both places.
    EXPECT_EQ(commands.at(1)["command_id"], "mine");
}

TEST_F(NetworkLinkTest, CommandsWithoutTargetHostFailBeforeAnyRequest)
{
    // Without a host_id in the body there is nothing to look up, so the call fails before a
    // request is made. For the unlisted job below only the absence of a posted command is checked.
    EXPECT_EQ(failureOf(link->call(QStringLiteral("/api/commands"), object({{"text", "x"}}))),
              QStringLiteral("Не определено устройство для подписи"));
    EXPECT_TRUE(relay.requests().empty());
    // A job the relay does not list has no host either.
    EXPECT_EQ(failureOf(link->call(QStringLiteral("/api/jobs/none/stop"), Json::object())),
              QStringLiteral("Не определено устройство для подписи"));
    EXPECT_TRUE(relay.state().commands.empty());
}

// The host a command is signed for comes from the relay's own answers (a job, a
// conversation) and becomes a segment of the path of that host's view: only a device id
// passes, as it does everywhere else.
TEST_F(NetworkLinkTest, AHostIdFromTheRelayThatIsNoDeviceIdStopsTheCommand)
{
    // The ids try to climb the path, end in a line break, add a query, are empty, or hide dots
    // behind percent signs. An empty id may also be reported as a missing host, which is why the
    // check below accepts a second text for it alone.
    for (const char *host : {"../../auth/password", "host-2\n", "host-2?x=1", "", "%2e%2e"}) {
        SCOPED_TRACE(host);
        // Requests and commands of the previous host are dropped, so the checks below speak only
        // of this one.
        relay.clearRequests();
        relay.state().commands.clear();
        relay.state().jobs = Json::array({object({{"id", "j7"}, {"host_id", host}})});
        const QString text = failureOf(link->call(QStringLiteral("/api/jobs/j7/stop"), Json::object()));
        EXPECT_TRUE(text == QStringLiteral("Некорректный идентификатор устройства")
                    || (*host == '\0' && text == QStringLiteral("Не определено устройство для подписи")))
            << text.toStdString();
        // The id must be checked before it is put in a path, so no request for a host's view may
        // go out, not even one that would fail.
        for (const StandinRequest &request : relay.requests())
            EXPECT_FALSE(request.path.startsWith(QStringLiteral("/api/hosts/"))) << request.rawPath.toStdString();
        EXPECT_TRUE(relay.state().commands.empty());
    }
    // Apart from the line break this is the link's own device id. It must be refused, not trimmed
    // or taken for a match.
    relay.state().conversations["c1"] = object({{"host_id", "host-1\n"}, {"selected_id", "p1"}, {"thread_id", "t1"}});
    EXPECT_EQ(failureOf(link->call(QStringLiteral("/api/conversations/c1/commands"), object({{"text", "hi"}}))),
              QStringLiteral("Некорректный идентификатор устройства"));
    // A host_id that comes from the caller's body passes the same check as one from the relay.
    EXPECT_EQ(failureOf(link->call(QStringLiteral("/api/commands"), object({{"host_id", "../me"}, {"text", "x"}}))),
              QStringLiteral("Некорректный идентификатор устройства"));
    EXPECT_TRUE(relay.state().commands.empty());
}

TEST_F(NetworkLinkTest, SigningNeedsTheLocalKeyBinding)
{
    // Token and device stay as they were and only the third argument is emptied, so it is this
    // value that signing misses. The command is then stopped, not sent unsigned.
    link->setSession(link->token(), QStringLiteral("host-1"), QString(), QStringLiteral("anna"), true);
    EXPECT_EQ(failureOf(link->call(QStringLiteral("/api/commands"), object({{"host_id", "host-1"}}))),
              QStringLiteral("Нет привязки локального ключа"));
    EXPECT_TRUE(relay.state().commands.empty());
}

TEST_F(NetworkLinkTest, RefusedSignatureStopsTheCommand)
{
    // The signer's failure reaches the caller with its text unchanged, and the command must not be
    // posted without a signature.
    signer->refuse = true;
    EXPECT_EQ(failureOf(link->call(QStringLiteral("/api/commands"), object({{"host_id", "host-1"}}))),
              QStringLiteral("Подпись не подготовлена: denied"));
    EXPECT_TRUE(relay.state().commands.empty());
}

TEST_F(NetworkLinkTest, CallDeleteChecksStatus)
{
    // The transfer exists once, so the first deletion removes it and the second one gets the
    // relay's 404.
    const Json item = relay.addTransfer(QStringLiteral("a.txt"), "abc");
    const QString id = QString::fromStdString(item["id"].get<std::string>());
    runSync(link->callDelete(QStringLiteral("/api/transfers/") + id));
    EXPECT_TRUE(relay.state().transfers.empty());
    try {
        runSync(link->callDelete(QStringLiteral("/api/transfers/") + id));
        // Reached only if the second deletion does not throw; without it the test would pass
        // although the status had been ignored.
        FAIL() << "second delete succeeded";
    } catch (const RelayFailure &failure) {
        EXPECT_EQ(failure.status(), 404);
        EXPECT_EQ(failure.message(), QStringLiteral("Удаление не выполнено (404)"));
    }
    // Deletion checks the address as well, but words its refusal differently from call().
    link->setBase(QUrl(QStringLiteral("http://example.com/tessary/")));
    EXPECT_EQ(failureOf(link->callDelete(QStringLiteral("/api/transfers/") + id)), QStringLiteral("Нужен HTTPS"));
}

TEST_F(NetworkLinkTest, AccountGuardsBlockChanges)
{
    EXPECT_FALSE(link->accountChangeBlocked());
    bool screenBusy = true;
    auto screen = std::make_unique<QObject>();
    // The guard is asked again at each check, so changing screenBusy takes effect at once. It is
    // bound to the life of the screen object, which may go away before the link.
    link->registerAccountGuard(screen.get(), [&screenBusy] { return screenBusy; });
    EXPECT_TRUE(link->executionChangeBlocked());
    screenBusy = false;
    EXPECT_FALSE(link->accountChangeBlocked());
    screenBusy = true;
    screen.reset();   // a destroyed screen no longer blocks
    EXPECT_FALSE(link->accountChangeBlocked());

    // Uncertain results, a busy controller and an active job are tried one at a time, each reset
    // before the next, so each one is shown to block by itself.
    controller->uncertain = true;
    EXPECT_TRUE(link->executionChangeBlocked());
    controller->uncertain = false;
    controller->busy = true;
    EXPECT_TRUE(link->executionChangeBlocked());
    controller->busy = false;
    link->setActiveJob(QStringLiteral("job-1"));
    EXPECT_TRUE(link->executionChangeBlocked());
    link->setActiveJob({});
    // Here the two questions part: a pairing under way blocks a change of account but not a change
    // of execution.
    link->setCompletingPairing(true);
    EXPECT_FALSE(link->executionChangeBlocked());
    EXPECT_TRUE(link->accountChangeBlocked());
}

TEST_F(NetworkLinkTest, DisposedLinkNotifiesNobody)
{
    int notified = 0;
    QObject::connect(link.get(), &NetworkLink::changed, [&notified] { ++notified; });
    // One change made before disposal shows that the connection works, so the unchanged count
    // afterwards means something.
    link->setDetail(QStringLiteral("one"));
    EXPECT_EQ(notified, 1);
    link->dispose();
    // After disposal neither a change of the detail nor a direct call to notify may reach a
    // listener, since the screens behind them may be closing too.
    link->setDetail(QStringLiteral("two"));
    link->notifyListeners();
    EXPECT_EQ(notified, 1);
}

// The same relay over TLS. No signer is set, because these tests only read.
class NetworkLinkTlsTest : public RelayFixture
{
protected:
    void SetUp() override { startRelay(true); }
};

TEST_F(NetworkLinkTlsTest, TrustsTheAuthorityNamedBySslCertFile)
{
    // An empty array is wrapped like a full one, and the bearer token must arrive over TLS as it
    // does over plain HTTP.
    relay.state().jobs = Json::array();
    const Json answer = runSync(link->call(QStringLiteral("/api/jobs")));
    EXPECT_TRUE(answer["items"].is_array());
    EXPECT_EQ(relay.requests().back().bearer(), QStringLiteral("token-of-this-session-0123456789"));
}

TEST_F(NetworkLinkTlsTest, RefusesTheServerWithoutThatAuthority)
{
    // The variable is removed after the fixture has been set up and the call still notices, so the
    // authorities are taken from the environment no earlier than the call.
    qunsetenv("SSL_CERT_FILE");
    const QString text = failureOf(link->call(QStringLiteral("/api/jobs")));
    EXPECT_TRUE(text.startsWith(QStringLiteral("Не удалось проверить защищённое соединение с сервером VELMIRAN")))
        << text.toStdString();
    // The failure has to come in the handshake, before the request and its token leave the client.
    EXPECT_TRUE(relay.requests().empty());
}

TEST_F(NetworkLinkTlsTest, TrustsAFolderNamedBySslCertDir)
{
    // Removed so that the folder is the only place that names the test authority.
    qunsetenv("SSL_CERT_FILE");
    const QString folder = temp.path() + QStringLiteral("/certs");
    QDir().mkpath(folder);
    // The file keeps an ordinary name, not the hashed one that OpenSSL looks for in such a folder,
    // so the certificates in it have to be found without relying on that naming.
    QFile::copy(certificates->caFile, folder + QStringLiteral("/ca.pem"));
    qputenv("SSL_CERT_DIR", folder.toUtf8());
    const QString text = failureOf(link->call(QStringLiteral("/api/jobs")));
    // Unset before the result is checked, so the folder does not stay in the environment for the
    // tests that follow.
    qunsetenv("SSL_CERT_DIR");
    EXPECT_EQ(text, QString());
}
