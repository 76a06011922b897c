// CodexBridge against a real child process: our scripted fake agent, which logs every
// line it receives and answers as its scenario says.

#include "agent/codexbridge.h"
#include "agent/rpcfailure.h"

#include "runsync.h"
#include "tempdir.h"

#include <QFile>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace tessary;
using tessary::test::runSync;
using tessary::test::spin;
using tessary::test::spinUntil;

namespace {

const QString kFakeAgent = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/fake-agent/fake-agent");

// What a call ended with: a result, or the kind and text of its failure.
struct Outcome
{
    // Set on success only, so a failure cannot be mistaken for an empty object.
    std::optional<Json> result;
    // Empty on success, otherwise the name of the class whose handler caught the failure.
    std::string kind;
    QString text;
};

// Runs the task to its end and turns a known failure into data, so tests compare success and
// failure in the same way. Exceptions of other classes pass through and fail the test.
template<typename T>
Outcome outcomeOf(QCoro::Task<T> task, int watchdogMs = 15000)
{
    Outcome outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            runSync(std::move(task), watchdogMs);
            // A task without a value has nothing to keep; the empty object marks that it finished.
            outcome.result = Json::object();
        } else {
            outcome.result = runSync(std::move(task), watchdogMs);
        }
    } catch (const ThreadWriterConflict &failure) {
        // Handlers are tried from top to bottom, so a specific class must stand before any base of
        // it, or kind would name the base.
        outcome = {std::nullopt, "ThreadWriterConflict", failure.message()};
    } catch (const RpcFailure &failure) {
        outcome = {std::nullopt, "RpcFailure", failure.message()};
    } catch (const RpcTimeout &failure) {
        outcome = {std::nullopt, "RpcTimeout", failure.message()};
    } catch (const Failure &failure) {
        outcome = {std::nullopt, "Failure", failure.message()};
    }
    return outcome;
}

bool processGone(qint64 pid)
{
    // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so
    // true means that the child has ended and has also been reaped.
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// Gives each test its own bridge, scenario, agent log and list of delivered events. A scenario
// must be written before the start that is to use it, because an agent reads it when its process
// begins. The log is shared by all agents that one test starts.
class CodexBridgeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The agent finds its files through the environment it inherits, so both variables must be
        // set before any start.
        qputenv("FAKE_AGENT_LOG", dir.file("agent.log").toUtf8());
        qputenv("FAKE_AGENT_SCENARIO", dir.file("scenario.json").toUtf8());
        // With no rules the agent still answers ordinary requests, with an empty object; several
        // tests use this to show that a connection works.
        scenario(Json::array());
        // Records each event in order of delivery. One raised while a test is inside a direct call
        // to the bridge is also flagged, since events must not be delivered that way.
        QObject::connect(&bridge, &CodexBridge::event, &bridge, [this](const Json &message) {
            events.push_back(message);
            if (insideCall)
                deliveredInsideCall = true;
        });
    }

    void scenario(const Json &rules) { dir.write("scenario.json", QByteArray::fromStdString(rules.dump())); }

    void start() { runSync(bridge.start(kFakeAgent, dir.path()), 15000); }

    std::vector<Json> log() const
    {
        // The log is read anew on each call, so the result can grow between calls. Splitting
        // leaves an empty piece after the last line feed, which is skipped.
        std::vector<Json> records;
        const QList<QByteArray> lines = dir.read("agent.log").split('\n');
        for (const QByteArray &line : lines) {
            if (!line.isEmpty())
                records.push_back(Json::parse(line.toStdString()));
        }
        return records;
    }

    // Every line the agents of this test received, in order.
    std::vector<std::string> received() const
    {
        // Other kinds of record are left out, so an index here counts received lines and need not
        // match an index into log().
        std::vector<std::string> lines;
        for (const Json &record : log()) {
            if (record.contains("received"))
                lines.push_back(record["received"].get<std::string>());
        }
        return lines;
    }

    bool receivedLine(const std::string &line) const
    {
        const auto lines = received();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    std::vector<Json> eventsNamed(const std::string &method) const
    {
        std::vector<Json> found;
        for (const Json &message : events) {
            // A message without a method counts as having an empty one instead of throwing.
            if (message.value("method", std::string()) == method)
                found.push_back(message);
        }
        return found;
    }

    // Declared before the bridge and so destroyed after it: the agent's working directory outlives
    // the connection.
    tessary::test::TempDir dir;
    CodexBridge bridge;
    std::vector<Json> events;
    bool insideCall = false;
    bool deliveredInsideCall = false;
};

// The word is a request's method, or "@start" for actions the agent does unasked. An empty action
// list keeps the agent silent for that method, which differs from having no rule, where the
// default answer is sent.
Json rule(const std::string &on, Json actions)
{
    return Json{{"on", on}, {"do", std::move(actions)}};
}

// In the message the agent replaces "$id" with the integer id of the request it answers, and
// "$idText" with that id as text.
Json write(Json message)
{
    return Json{{"write", std::move(message)}};
}

TEST_F(CodexBridgeTest, HandshakeWritesTheExactFirstLinesWithTheAgentArguments)
{
    start();
    EXPECT_TRUE(bridge.isStarted());
    // The counter shows the last id given out, despite its name: initialize took 1, and the next
    // request will get 2.
    EXPECT_EQ(bridge.nextId(), 1);
    EXPECT_GT(bridge.processId(), 0);
    // The second line is a notification that nobody answers, so start() can return before the
    // agent has logged it; hence the polling.
    ASSERT_TRUE(spinUntil([&] { return received().size() >= 2; }));
    const auto lines = received();
    // Compared as text, not as parsed JSON, so key order and the absence of spaces are fixed too.
    EXPECT_EQ(lines[0], "{\"id\":1,\"method\":\"initialize\",\"params\":{\"clientInfo\":{\"name\":\"ai_tessary\","
                        "\"title\":\"Тессари\",\"version\":\"0.2.0\"}}}");
    EXPECT_EQ(lines[1], "{\"method\":\"initialized\",\"params\":{}}");
    const auto records = log();
    EXPECT_EQ(records[0]["argv"], Json({"app-server", "--listen", "stdio://"}));
    EXPECT_EQ(QString::fromStdString(records[1]["cwd"].get<std::string>()), dir.path());
}

TEST_F(CodexBridgeTest, ChildGetsOurEnvironmentWithoutCodexThreadId)
{
    // Both variables must be in place before the start, when the child receives its environment.
    qputenv("CODEX_THREAD_ID", "thread-of-the-parent");
    qputenv("TESSARY_BRIDGE_MARKER", "marker value ✓");
    start();
    // Removed as soon as the child has been started, so that later tests in this process do not
    // see it.
    qunsetenv("CODEX_THREAD_ID");
    const Json childEnvironment = log()[1]["env"];
    EXPECT_FALSE(childEnvironment.contains("CODEX_THREAD_ID"));
    EXPECT_EQ(childEnvironment.value("TESSARY_BRIDGE_MARKER", std::string()), "marker value ✓");

    QProcessEnvironment ours = QProcessEnvironment::systemEnvironment();
    ours.remove(QStringLiteral("CODEX_THREAD_ID"));
    Json expected = Json::object();
    for (const QString &name : ours.keys())
        expected[name.toStdString()] = ours.value(name).toStdString();
    // Sorted maps on both sides take key order out of the comparison; a missing, extra or altered
    // variable still fails it.
    EXPECT_EQ(Json(childEnvironment.get<std::map<std::string, std::string>>()),
              Json(expected.get<std::map<std::string, std::string>>()));
}

TEST_F(CodexBridgeTest, IdsKeepRisingAcrossCloseAndRestart)
{
    start();
    EXPECT_EQ(outcomeOf(bridge.request(QStringLiteral("thread/list"))).result, Json::object());
    bridge.close();
    start();
    // The first agent used 1 for initialize and 2 for thread/list, so the second initialize gets
    // 3. Starting again at 1 would give one id to two requests.
    EXPECT_EQ(bridge.nextId(), 3);
    // Two agents make five lines: initialize, initialized, thread/list, then initialize and
    // initialized again. Index 3 is therefore the second handshake.
    ASSERT_TRUE(spinUntil([&] { return received().size() >= 5; }));
    const auto lines = received();
    EXPECT_EQ(lines[2], "{\"id\":2,\"method\":\"thread/list\",\"params\":{}}");
    EXPECT_EQ(Json::parse(lines[3])["id"], 3);
    EXPECT_EQ(Json::parse(lines[3])["method"], "initialize");
}

// How the agent answers a request of method "probe/x" (whose id is 2), and what the
// caller and the listeners get from it.
struct AnswerCase
{
    const char *name;
    Json actions;
    // No value here means that the request must fail, and failureKind and failureText then say
    // how.
    std::optional<Json> result;
    std::string failureKind;
    QString failureText;
    // Methods of the expected events in order, where an empty string stands for a message that has
    // no method.
    std::vector<std::string> eventMethods;
};

class CodexBridgeAnswerTest : public CodexBridgeTest, public ::testing::WithParamInterface<AnswerCase>
{
};

const QString kWriterConflictText = ThreadWriterConflict::text();
// The literal 2 is right because initialize took 1 and the probe is the first request after it.
// Sent after a lookalike, this is the answer that the caller must end up with.
const Json kRealAnswer = Json{{"id", 2}, {"result", {{"real", true}}}};

std::vector<AnswerCase> answerCases()
{
    // A null or missing result becomes an empty object, and a null error is no error. The writer
    // conflict is recognised when the whole trimmed message fits, with a thread id such as
    // 01a_B-9z; a final full stop or a dot inside the id leaves a plain RpcFailure with its text
    // untouched.
    return {
        {"ResultObject", Json::array({write({{"id", "$id"}, {"result", {{"a", 1}}}})}), Json{{"a", 1}}, "", {}, {}},
        {"NullResult", Json::array({write({{"id", "$id"}, {"result", nullptr}})}), Json::object(), "", {}, {}},
        {"NoResult", Json::array({write({{"id", "$id"}})}), Json::object(), "", {}, {}},
        {"NullErrorMeansSuccess", Json::array({write({{"id", "$id"}, {"error", nullptr}, {"result", {{"b", 2}}}})}),
         Json{{"b", 2}}, "", {}, {}},
        {"ErrorAnswer", Json::array({write({{"id", "$id"}, {"error", {{"code", -32600}, {"message", " nope "}}}})}),
         std::nullopt, "RpcFailure", QStringLiteral(" nope "), {}},
        {"ActiveWriterAfterTrimming",
         Json::array({write({{"id", "$id"},
                             {"error", {{"code", -32600}, {"message", "  thread 01a_B-9z already has an active writer\n"}}}})}),
         std::nullopt, "ThreadWriterConflict", kWriterConflictText, {}},
        {"ActiveWriterWithFullStop",
         Json::array({write({{"id", "$id"},
                             {"error", {{"code", -32600}, {"message", "thread 01a_B-9z already has an active writer."}}}})}),
         std::nullopt, "RpcFailure", QStringLiteral("thread 01a_B-9z already has an active writer."), {}},
        {"ActiveWriterWithOddThreadId",
         Json::array({write({{"id", "$id"},
                             {"error", {{"code", -32600}, {"message", "thread 01a.b already has an active writer"}}}})}),
         std::nullopt, "RpcFailure", QStringLiteral("thread 01a.b already has an active writer"), {}},
        // The request is matched only by an integer id; these go to the listeners while
        // the request keeps waiting for the real answer that follows.
        {"AgentRequestWithTheSameId",
         Json::array({write({{"id", "$id"}, {"method", "item/tool/requestUserInput"}, {"params", Json::object()}}),
                      Json{{"sleep", 100}}, write(kRealAnswer)}),
         Json{{"real", true}}, "", {}, {"item/tool/requestUserInput"}},
        {"TextId", Json::array({write({{"id", "$idText"}, {"result", {{"text", true}}}}), Json{{"sleep", 100}}, write(kRealAnswer)}),
         Json{{"real", true}}, "", {}, {""}},
        {"FloatId", Json::array({write({{"id", 2.0}, {"result", Json::object()}}), Json{{"sleep", 100}}, write(kRealAnswer)}),
         Json{{"real", true}}, "", {}, {""}},
        // A result that is not an object is unreadable; the caller ends by its time-out.
        {"ResultNotAnObject", Json::array({write({{"id", "$id"}, {"result", {1, 2}}})}), std::nullopt, "RpcTimeout",
         QStringLiteral("Codex не ответил на запрос «probe/x» вовремя"), {"bridge/protocolError"}},
    };
}

TEST_P(CodexBridgeAnswerTest, CallerAndListenersGetWhatTheAnswerSays)
{
    const AnswerCase &answer = GetParam();
    scenario(Json::array({rule("probe/x", answer.actions)}));
    start();
    // Set after the handshake, which keeps the default time. 800 ms easily outlasts the agent's
    // 100 ms sleep, yet ends the case that gets no readable answer without a long wait.
    bridge.setRequestTimeout(std::chrono::milliseconds(800));
    const Outcome outcome = outcomeOf(bridge.request(QStringLiteral("probe/x")));
    // Events are delivered later than the answer that ends the call, so the loop gets a moment to
    // bring in any that are unexpected.
    spin(50);
    EXPECT_EQ(outcome.result, answer.result);
    EXPECT_EQ(outcome.kind, answer.failureKind);
    EXPECT_EQ(outcome.text, answer.failureText);
    std::vector<std::string> methods;
    for (const Json &message : events)
        methods.push_back(message.value("method", std::string()));
    EXPECT_EQ(methods, answer.eventMethods);
}

// The case name becomes part of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Answers, CodexBridgeAnswerTest, ::testing::ValuesIn(answerCases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CodexBridgeTest, AnswersInAnyOrderReachTheirOwnCallers)
{
    // Requests 2 and 3; the agent answers 3 first.
    scenario(Json::array({rule("first", Json::array()),
                          rule("second", Json::array({write({{"id", 3}, {"result", {{"n", 3}}}}),
                                                      write({{"id", 2}, {"result", {{"n", 2}}}})}))}));
    start();
    // A QCoro task begins running at the call, so both requests are written, as ids 2 and 3,
    // before either is awaited.
    auto first = bridge.request(QStringLiteral("first"));
    auto second = bridge.request(QStringLiteral("second"));
    // Awaiting the second first means that the answer to the first may come while nobody awaits
    // it; it must be kept for its caller.
    EXPECT_EQ(outcomeOf(std::move(second)).result, Json({{"n", 3}}));
    EXPECT_EQ(outcomeOf(std::move(first)).result, Json({{"n", 2}}));
}

TEST_F(CodexBridgeTest, AnswerAfterTheTimeOutIsDroppedSilently)
{
    // The caller gives up after 150 ms and the answer leaves after 500 ms. The marker from the
    // second rule shows when the agent has got past the late answer.
    scenario(Json::array({rule("slow", Json::array({Json{{"sleep", 500}}, write({{"id", "$id"}, {"result", Json::object()}})})),
                          rule("after", Json::array({write({{"method", "marker"}, {"params", Json::object()}})}))}));
    start();
    bridge.setRequestTimeout(std::chrono::milliseconds(150));
    const Outcome slow = outcomeOf(bridge.request(QStringLiteral("slow")));
    EXPECT_EQ(slow.kind, "RpcTimeout");
    bridge.send(Json{{"method", "after"}, {"params", Json::object()}});
    ASSERT_TRUE(spinUntil([&] { return !eventsNamed("marker").empty(); }));
    // The marker stands alone: the late answer, whose id no longer has a caller, must not turn up
    // as an event.
    ASSERT_EQ(events.size(), 1u) << events.front().dump();
    EXPECT_TRUE(bridge.isStarted());
    // The time-out stays in force for later requests, so it is raised again before the connection
    // is tried once more.
    bridge.setRequestTimeout(std::chrono::seconds(5));
    EXPECT_EQ(outcomeOf(bridge.request(QStringLiteral("later"))).result, Json::object());
}

TEST_F(CodexBridgeTest, AgentRequestsAreAnsweredWithTheirOwnIdsIncludingZero)
{
    // These ids are the agent's own. 0 must not be taken for a missing id, and 1 is also the
    // number of the bridge's initialize, so the two sides' numbering must be kept apart.
    scenario(Json::array({rule("@start", Json::array({write({{"id", 0},
                                                             {"method", "item/commandExecution/requestApproval"},
                                                             {"params", {{"itemId", "call_1"}}}}),
                                                      write({{"id", 1}, {"method", "item/unknown"}, {"params", Json::object()}})}))}));
    start();
    ASSERT_TRUE(spinUntil([&] { return events.size() >= 2; }));
    EXPECT_EQ(events[0]["id"], 0);
    EXPECT_EQ(events[0]["params"]["itemId"], "call_1");
    bridge.respond(events[0]["id"], Json{{"decision", "accept"}});
    // Refusing with -32601, JSON-RPC's "method not found", gives the agent an answer instead of
    // leaving its request open.
    bridge.unsupported(events[1]["id"]);
    ASSERT_TRUE(spinUntil([&] { return received().size() >= 4; }));
    const auto lines = received();
    EXPECT_EQ(lines[2], "{\"id\":0,\"result\":{\"decision\":\"accept\"}}");
    EXPECT_EQ(lines[3], "{\"id\":1,\"error\":{\"code\":-32601,\"message\":\"This client does not support this request. "
                        "No permission granted.\"}}");
}

struct BadLineCase
{
    const char *name;
    // The agent action that sends the bad line; the test adds the good line after it.
    Json action;
};

class CodexBridgeBadLineTest : public CodexBridgeTest, public ::testing::WithParamInterface<BadLineCase>
{
};

TEST_P(CodexBridgeBadLineTest, GivesOneProtocolErrorAndReadingGoesOn)
{
    // The good message follows at once, so the test also shows that the bad line takes nothing of
    // the next one with it.
    scenario(Json::array({rule("@start", Json::array({GetParam().action, write({{"method", "after"}})}))}));
    start();
    ASSERT_TRUE(spinUntil([&] { return !eventsNamed("after").empty(); }));
    spin(50);
    // One bad line gives one error, even when it is empty or holds two complete objects.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], Json({{"method", "bridge/protocolError"}}));
    EXPECT_EQ(events[1], Json({{"method", "after"}}));
    EXPECT_TRUE(bridge.isStarted());
}

INSTANTIATE_TEST_SUITE_P(
    BadLines, CodexBridgeBadLineTest,
    ::testing::Values(BadLineCase{"EmptyLine", Json{{"raw", ""}}}, BadLineCase{"JsonArray", write({1, 2, 3})},
                      BadLineCase{"JsonText", write("just text")}, BadLineCase{"Garbage", Json{{"raw", "{not json"}}},
                      BadLineCase{"TwoObjects", Json{{"raw", "{}{}"}}},
                      BadLineCase{"InvalidUtf8", Json{{"rawHex", "7b226d6574686f64223a2278ff78227d0a"}}}),
    [](const auto &info) { return std::string(info.param.name); });

// How much memory this process has held at most, in bytes.
qint64 peakResidentBytes()
{
    // Peak memory never falls, so the difference between two readings bounds the growth in
    // between. -1 means that the figure could not be read.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The name and its colon take six characters, and the kernel gives the value in kB:
        // "VmHWM:  5120 kB" becomes 5120 and then 5242880 bytes.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// 1048576 bytes, which the failure text shows as 1 МБ.
constexpr qsizetype kTestLineLimit = 1024 * 1024;

struct LongLineCase
{
    const char *name;
    Json actions;
    // False for the line of exactly the limit, after which the agent also answers the request.
    bool fails;
};

class CodexBridgeLongLineTest : public CodexBridgeTest, public ::testing::WithParamInterface<LongLineCase>
{
};

// A line up to the limit is a message like any other; past it, finished or never
// finished, the connection fails with the protocol error: the waiting caller gets it,
// the listeners get "bridge/protocolError" and then the agent's end, and the bridge can
// connect again.
TEST_P(CodexBridgeLongLineTest, PastTheLimitTheConnectionFailsWithTheProtocolError)
{
    const LongLineCase &c = GetParam();
    scenario(Json::array({rule("probe", c.actions)}));
    // Taken before the agent starts, so all that the bridge buffers for the long line counts as
    // growth.
    const qint64 peakBefore = peakResidentBytes();
    bridge.setLineLimit(kTestLineLimit);
    // Generous on purpose: the caller must be ended by the protocol error, not by its own
    // time-out.
    bridge.setRequestTimeout(std::chrono::seconds(10));
    start();
    // Kept now, because the bridge is no longer started by the time the process is checked.
    const qint64 pid = bridge.processId();
    const Outcome outcome = outcomeOf(bridge.request(QStringLiteral("probe")));
    if (!c.fails) {
        EXPECT_EQ(outcome.result, Json::object()) << outcome.text.toStdString();
        // The wrapper {"method":"long","params":{"pad":""}} has 37 characters, so a pad of 1048576
        // - 37 = 1048539 fills the line to exactly the limit, the line feed not counted.
        ASSERT_EQ(eventsNamed("long").size(), 1u);
        // The line less the notification around its pad.
        EXPECT_EQ(eventsNamed("long")[0]["params"]["pad"].get<std::string>().size(), size_t(kTestLineLimit) - 37);
        EXPECT_TRUE(bridge.isStarted());
        return;
    }
    EXPECT_EQ(outcome.kind, "RpcFailure");
    EXPECT_EQ(outcome.text, CodexBridge::lineTooLongText(kTestLineLimit));
    EXPECT_EQ(outcome.text, QStringLiteral("Codex прислал слишком длинную строку (больше 1 МБ). Связь с Codex закрыта."));
    EXPECT_FALSE(bridge.isStarted());
    // The caller is failed first and the agent's end is reported later, so this event has to be
    // waited for.
    ASSERT_TRUE(spinUntil([&] { return !eventsNamed("bridge/disconnected").empty(); }, 10000));
    std::vector<std::string> methods;
    for (const Json &message : events)
        methods.push_back(message.value("method", std::string()));
    EXPECT_EQ(methods, (std::vector<std::string>{"bridge/protocolError", "bridge/disconnected"}));
    EXPECT_TRUE(spinUntil([&] { return processGone(pid); }, 5000));
    // Held at most about the limit, not everything the agent wrote.
    EXPECT_LT(peakResidentBytes() - peakBefore, qint64(48) * 1024 * 1024);
    // The bridge does not reconnect by itself: a request is refused until start() is called again.
    EXPECT_EQ(outcomeOf(bridge.request(QStringLiteral("again"))).text, QStringLiteral("Codex не подключён"));

    scenario(Json::array());
    start();
    EXPECT_EQ(outcomeOf(bridge.request(QStringLiteral("again"))).result, Json::object());
}

// The overlong line comes finished, unfinished with the agent then asleep, and as a stream that
// never has a line feed. The last two show that the limit applies to the bytes gathered so far; a
// check on finished lines alone would never fire.
INSTANTIATE_TEST_SUITE_P(
    LongLines, CodexBridgeLongLineTest,
    ::testing::Values(
        LongLineCase{"ExactlyTheLimit",
                     Json::array({Json{{"longLine", kTestLineLimit}, {"method", "long"}},
                                  write({{"id", "$id"}, {"result", Json::object()}})}),
                     false},
        LongLineCase{"OneByteOver", Json::array({Json{{"longLine", kTestLineLimit + 1}, {"method", "long"}}}), true},
        LongLineCase{"OverAndUnfinished",
                     Json::array({Json{{"longLine", kTestLineLimit + 1}, {"method", "long"}, {"newline", false}},
                                  Json{{"sleep", 60000}}}),
                     true},
        LongLineCase{"EndlessWithoutLineFeed", Json::array({Json{{"endless", true}}}), true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CodexBridgeTest, ALineTooLongBeforeTheHandshakeFailsTheStart)
{
    // The agent sends this line unasked, at twice the limit, so the failure falls on the waiting
    // start() rather than on a request.
    scenario(Json::array({rule("@start", Json::array({Json{{"longLine", 2 * kTestLineLimit}}}))}));
    bridge.setLineLimit(kTestLineLimit);
    const Outcome outcome = outcomeOf(bridge.start(kFakeAgent, dir.path()));
    EXPECT_EQ(outcome.kind, "RpcFailure");
    EXPECT_EQ(outcome.text, CodexBridge::lineTooLongText(kTestLineLimit));
    EXPECT_FALSE(bridge.isStarted());
    EXPECT_TRUE(spinUntil([&] { return !eventsNamed("bridge/disconnected").empty(); }, 10000));
    // Checked after the disconnected event, when a second error would already have arrived.
    EXPECT_EQ(eventsNamed("bridge/protocolError").size(), 1u);
}

TEST_F(CodexBridgeTest, ANewStartSilencesTheAgentWhoseConnectionFailed)
{
    // The failed agent outlives the polite signal, so it is still there when the bridge
    // starts anew; its end then comes from outside.
    scenario(Json::array({rule("probe", Json::array({Json{{"ignoreSignal", SIGTERM}}, Json{{"longLine", kTestLineLimit + 1}},
                                                     Json{{"sleep", 60000}}}))}));
    bridge.setLineLimit(kTestLineLimit);
    start();
    // Saved before the failure, since processId() will speak of the new agent after the next
    // start.
    const qint64 failedPid = bridge.processId();
    EXPECT_EQ(outcomeOf(bridge.request(QStringLiteral("probe"))).kind, "RpcFailure");
    scenario(Json::array());
    start();
    // Confirms the premise: if the old agent were already gone, the silence checked below would
    // prove nothing.
    EXPECT_FALSE(processGone(failedPid));
    // SIGKILL cannot be ignored, unlike the SIGTERM that the scenario told the agent to ignore.
    ASSERT_EQ(::kill(pid_t(failedPid), SIGKILL), 0);
    EXPECT_TRUE(spinUntil([&] { return processGone(failedPid); }, 5000));
    // Nothing signals that an event will not come, so the test waits a little before it looks.
    spin(100);
    EXPECT_TRUE(eventsNamed("bridge/disconnected").empty()) << "the replaced agent's end reached the listeners";
    EXPECT_TRUE(bridge.isStarted());
    EXPECT_EQ(outcomeOf(bridge.request(QStringLiteral("works"))).result, Json::object());
}

TEST_F(CodexBridgeTest, EventsArriveLaterFromTheEventLoopInOrder)
{
    start();
    // A listener called from inside receive() would see this flag raised and record the fault.
    insideCall = true;
    bridge.receive(Json{{"method", "direct"}, {"params", Json::object()}});
    insideCall = false;
    // The event loop has not run since the call, so the event must still be queued.
    EXPECT_TRUE(events.empty());
    ASSERT_TRUE(spinUntil([&] { return !events.empty(); }));
    EXPECT_FALSE(deliveredInsideCall);
    EXPECT_EQ(events[0]["method"], "direct");

    // Emptied so that the tick numbered n lands at index n.
    events.clear();
    scenario(Json::array({rule("go", Json::array({Json{{"flood", 3000}, {"method", "tick"}}}))}));
    // The running agent read the earlier scenario, so a restart is needed for the new rule to
    // count.
    bridge.close();
    start();
    bridge.send(Json{{"method", "go"}, {"params", Json::object()}});
    ASSERT_TRUE(spinUntil([&] { return events.size() >= 3000; }));
    // Ticks are numbered from 0, so each number must equal its index; a lost, doubled or swapped
    // event breaks the match.
    for (size_t n = 0; n < events.size(); ++n)
        ASSERT_EQ(events[n]["params"]["n"], n);
}

TEST_F(CodexBridgeTest, CloseOnAnIdleBridgeOnlyAdvancesTheGeneration)
{
    // A new bridge is at generation 0, and each close adds one although there is no process to
    // end.
    bridge.close();
    EXPECT_EQ(bridge.generation(), 1);
    bridge.close();
    EXPECT_EQ(bridge.generation(), 2);
    spin(20);
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(bridge.isStarted());
}

TEST_F(CodexBridgeTest, CloseFailsWaitingRequestsAndTheKilledAgentIsReapedWithoutAnEvent)
{
    scenario(Json::array({rule("hang", Json::array())}));
    start();
    const qint64 pid = bridge.processId();
    const qint64 generation = bridge.generation();
    // The request is already on its way when close() comes, so it is truly waiting and not merely
    // refused as unconnected.
    auto waiting = bridge.request(QStringLiteral("hang"));
    bridge.close();
    EXPECT_EQ(bridge.generation(), generation + 1);
    EXPECT_FALSE(bridge.isStarted());
    const Outcome outcome = outcomeOf(std::move(waiting));
    EXPECT_EQ(outcome.kind, "RpcFailure");
    EXPECT_EQ(outcome.text, QStringLiteral("Соединение закрыто"));
    EXPECT_TRUE(spinUntil([&] { return processGone(pid); }, 5000)) << "the closed agent was left as a zombie";
    spin(50);
    // A close that the program asked for is not reported as a lost connection; the waiting
    // caller's failure is the only sign of it.
    EXPECT_TRUE(events.empty());
}

struct ExitCase
{
    const char *name;
    Json action;
    // The exit status, or the negated signal number if a signal ended the agent, so that SIGKILL,
    // number 9, gives -9 and cannot be confused with an exit status.
    int code;
};

class CodexBridgeExitTest : public CodexBridgeTest, public ::testing::WithParamInterface<ExitCase>
{
};

TEST_P(CodexBridgeExitTest, WaitingRequestsFailAndOneDisconnectedEventCarriesTheCode)
{
    const ExitCase &exit = GetParam();
    // The first request is never answered, so it can end only through the death that the second
    // one causes.
    scenario(Json::array({rule("hang", Json::array()), rule("die", Json::array({exit.action}))}));
    start();
    const qint64 pid = bridge.processId();
    auto waiting = bridge.request(QStringLiteral("hang"));
    auto dying = bridge.request(QStringLiteral("die"));
    const QString text = QStringLiteral("Связь с Codex закрылась (%1)").arg(exit.code);
    const Outcome first = outcomeOf(std::move(waiting));
    const Outcome second = outcomeOf(std::move(dying));
    EXPECT_EQ(first.kind, "RpcFailure");
    EXPECT_EQ(first.text, text);
    EXPECT_EQ(second.text, text);
    EXPECT_FALSE(bridge.isStarted());
    spin(100);
    // Two callers failed, yet the listeners are told once: the event belongs to the connection,
    // not to a request.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], Json({{"method", "bridge/disconnected"}, {"params", {{"code", exit.code}}}}));
    EXPECT_TRUE(spinUntil([&] { return processGone(pid); }, 5000));
    EXPECT_EQ(outcomeOf(bridge.request(QStringLiteral("again"))).text, QStringLiteral("Codex не подключён"));
}

// Status 0 is among the cases because an orderly exit loses the connection just as a crash does.
INSTANTIATE_TEST_SUITE_P(Exits, CodexBridgeExitTest,
                         ::testing::Values(ExitCase{"ExitCode", Json{{"exit", 3}}, 3},
                                           ExitCase{"ExitZero", Json{{"exit", 0}}, 0},
                                           ExitCase{"Sigkill", Json{{"signal", SIGKILL}}, -SIGKILL},
                                           ExitCase{"Sigsegv", Json{{"signal", SIGSEGV}}, -SIGSEGV}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CodexBridgeTest, SigkillFromOutsideGivesMinusNine)
{
    start();
    // No request is waiting here, so the event alone tells the program of the death.
    ASSERT_EQ(::kill(pid_t(bridge.processId()), SIGKILL), 0);
    ASSERT_TRUE(spinUntil([&] { return !events.empty(); }));
    EXPECT_EQ(events[0], Json({{"method", "bridge/disconnected"}, {"params", {{"code", -9}}}}));
}

TEST_F(CodexBridgeTest, LinesBeforeTheExitArriveAndAnUnfinishedLastLineIsDropped)
{
    // The half message has no line feed before the exit. The complete line ahead of it must still
    // be delivered, and before the disconnected event.
    scenario(Json::array({rule("go", Json::array({write({{"method", "last"}}), Json{{"raw", "{\"method\":\"half\""}, {"newline", false}},
                                                  Json{{"exit", 0}}}))}));
    start();
    bridge.send(Json{{"method", "go"}, {"params", Json::object()}});
    ASSERT_TRUE(spinUntil([&] { return !eventsNamed("bridge/disconnected").empty(); }));
    spin(50);
    // Just two events: the cut-off text is not reported as a protocol error either.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], Json({{"method", "last"}}));
    EXPECT_EQ(events[1]["params"]["code"], 0);
}

TEST_F(CodexBridgeTest, AgentExitDuringTheHandshakeFailsStartWithItsCode)
{
    // The agent ends on reading initialize, so start() fails with the same text that any waiting
    // request would get.
    scenario(Json::array({rule("initialize", Json::array({Json{{"exit", 7}}}))}));
    const Outcome outcome = outcomeOf(bridge.start(kFakeAgent, dir.path()));
    EXPECT_EQ(outcome.kind, "RpcFailure");
    EXPECT_EQ(outcome.text, QStringLiteral("Связь с Codex закрылась (7)"));
    EXPECT_FALSE(bridge.isStarted());
    spin(50);
    // The agent ended by itself, so the listeners hear of it, unlike after a handshake that the
    // bridge gives up.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], Json({{"method", "bridge/disconnected"}, {"params", {{"code", 7}}}}));
}

TEST_F(CodexBridgeTest, HandshakeRefusedOrUnansweredClosesTheBridge)
{
    // The error carries a message but no code, and that is enough for a refusal.
    scenario(Json::array({rule("initialize", Json::array({write({{"id", "$id"}, {"error", {{"message", "refused"}}}})})),
}));
    const qint64 generation = bridge.generation();
    const Outcome refused = outcomeOf(bridge.start(kFakeAgent, dir.path()));
    EXPECT_EQ(refused.kind, "RpcFailure");
    EXPECT_EQ(refused.text, QStringLiteral("refused"));
    EXPECT_FALSE(bridge.isStarted());
    EXPECT_EQ(bridge.generation(), generation + 2); // the start and the close

    // Every agent process reads the scenario afresh.
    scenario(Json::array({rule("initialize", Json::array())}));
    // Shortened for the agent that stays silent, so that the start gives up quickly.
    bridge.setRequestTimeout(std::chrono::milliseconds(200));
    const Outcome silent = outcomeOf(bridge.start(kFakeAgent, dir.path()));
    EXPECT_EQ(silent.kind, "RpcTimeout");
    EXPECT_FALSE(bridge.isStarted());
    spin(50);
    // Both agents were closed by the bridge itself, so neither end is an event.
    EXPECT_TRUE(events.empty());
    // The log covers both agents: "initialized" may be written only after the agent has accepted
    // initialize.
    EXPECT_FALSE(receivedLine("{\"method\":\"initialized\",\"params\":{}}"));
}

TEST_F(CodexBridgeTest, CloseWhileStartingCancelsTheStart)
{
    // The start is already under way when the call returns, and it has not finished because the
    // event loop has not run. The close therefore meets it halfway.
    auto starting = bridge.start(kFakeAgent, dir.path());
    bridge.close();
    const Outcome outcome = outcomeOf(std::move(starting));
    EXPECT_EQ(outcome.kind, "RpcFailure");
    EXPECT_EQ(outcome.text, QStringLiteral("Подключение отменено"));
    EXPECT_FALSE(bridge.isStarted());
    spin(50);
    EXPECT_TRUE(events.empty());
}

TEST_F(CodexBridgeTest, ANewerStartCancelsTheOneInFlight)
{
    // The second call replaces an unfinished start, where a finished one would make it fail as
    // already open. The older caller has to be told, or it would wait for a connection that is no
    // longer its own.
    auto older = bridge.start(kFakeAgent, dir.path());
    auto newer = bridge.start(kFakeAgent, dir.path());
    const Outcome olderOutcome = outcomeOf(std::move(older));
    const Outcome newerOutcome = outcomeOf(std::move(newer));
    EXPECT_EQ(olderOutcome.text, QStringLiteral("Подключение отменено"));
    // An empty kind means that no failure was caught.
    EXPECT_EQ(newerOutcome.kind, "");
    EXPECT_TRUE(bridge.isStarted());
    EXPECT_EQ(outcomeOf(bridge.request(QStringLiteral("works"))).result, Json::object());
}

TEST_F(CodexBridgeTest, StartWhileStartedIsAStateFailure)
{
    start();
    // The refused call must leave the open connection untouched. Its kind is plain Failure, since
    // the caller misused the bridge and the agent did nothing wrong.
    const Outcome outcome = outcomeOf(bridge.start(kFakeAgent, dir.path()));
    EXPECT_EQ(outcome.kind, "Failure");
    EXPECT_EQ(outcome.text, QStringLiteral("Соединение уже открыто"));
    EXPECT_TRUE(bridge.isStarted());
}

TEST_F(CodexBridgeTest, AProgramThatCannotStartFailsWithTheSystemReason)
{
    const Outcome outcome = outcomeOf(bridge.start(dir.file("no-such-agent"), dir.path()));
    EXPECT_EQ(outcome.kind, "Failure");
    // The words come from the system and may differ between machines, so the test asks only that
    // there are some.
    EXPECT_FALSE(outcome.text.isEmpty());
    EXPECT_FALSE(bridge.isStarted());
}

TEST_F(CodexBridgeTest, EveryCallWithoutAProcessFailsWithNotConnected)
{
    const QString text = QStringLiteral("Codex не подключён");
    // These calls throw straight away instead of through a task, so outcomeOf cannot be used. The
    // last return value makes a call that does not throw fail the comparison.
    auto failureOf = [](auto call) -> QString {
        try {
            call();
        } catch (const RpcFailure &failure) {
            return failure.message();
        }
        return QStringLiteral("no failure");
    };
    EXPECT_EQ(failureOf([&] { bridge.send(Json{{"method", "x"}}); }), text);
    EXPECT_EQ(failureOf([&] { bridge.respond(Json(0), Json::object()); }), text);
    EXPECT_EQ(failureOf([&] { bridge.unsupported(Json(0)); }), text);
    // request() reports the same failure through its task, so it is awaited like the others.
    const Outcome request = outcomeOf(bridge.request(QStringLiteral("x")));
    EXPECT_EQ(request.kind, "RpcFailure");
    EXPECT_EQ(request.text, text);
}

TEST_F(CodexBridgeTest, WritingToAnAgentThatDiedUnnoticedFailsCleanly)
{
    scenario(Json::array({rule("initialize", Json::array({write({{"id", "$id"}, {"result", Json::object()}}),
                                                          Json{{"alarmMs", 100}}}))}));
    start();
    // Read while the bridge still believes that the agent is running.
    const pid_t pid = pid_t(bridge.processId());
    // Wait for the death without reaping it, so the bridge has not noticed it yet.
    siginfo_t info{};
    // WNOWAIT leaves the zombie in place for the bridge to reap. The call also blocks this thread,
    // so the event loop cannot run and tell the bridge of the death.
    ASSERT_EQ(::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT), 0);
    // 256 KiB is more than a Linux pipe holds by default (64 KiB), so a line this long cannot
    // simply disappear into a buffer.
    const std::string big(256 * 1024, 'x');
    int refused = 0;
    for (int n = 0; n < 20; ++n) {
        // A send may be taken or refused, depending on whether the bridge has noticed the death.
        // Both are allowed; another exception, or a SIGPIPE that ends the test process, is not.
        try {
            bridge.send(Json{{"method", "late"}, {"params", {{"filler", big}}}});
        } catch (const RpcFailure &) {
            ++refused;
        }
        // Lets the event loop run between sends, which is where the bridge can learn of the death.
        spin(5);
    }
    ASSERT_TRUE(spinUntil([&] { return !eventsNamed("bridge/disconnected").empty(); }));
    // The scenario's alarm ends the agent with SIGALRM, number 14 on Linux, so the code is -14.
    EXPECT_EQ(eventsNamed("bridge/disconnected")[0]["params"]["code"], -SIGALRM);
    EXPECT_FALSE(bridge.isStarted());
    EXPECT_EQ(outcomeOf(bridge.request(QStringLiteral("after"))).text, QStringLiteral("Codex не подключён"));
}

TEST_F(CodexBridgeTest, DestroyingTheBridgeEndsWaitingCallersAndTheAgent)
{
    scenario(Json::array({rule("hang", Json::array())}));
    // Held by pointer so that the test can destroy it while a request waits; the fixture's own
    // bridge is not started here.
    auto owned = std::make_unique<CodexBridge>();
    runSync(owned->start(kFakeAgent, dir.path()), 15000);
    const qint64 pid = owned->processId();
    auto waiting = owned->request(QStringLiteral("hang"));
    // The waiting task outlives the bridge. Its caller must get the same text as after close(),
    // and resuming it must not depend on the destroyed object.
    owned.reset();
    const Outcome outcome = outcomeOf(std::move(waiting));
    EXPECT_EQ(outcome.text, QStringLiteral("Соединение закрыто"));
    // The child has to be reaped even though the bridge that started it no longer exists.
    EXPECT_TRUE(spinUntil([&] { return processGone(pid); }, 5000));
}

} // namespace
