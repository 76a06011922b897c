/*
 * Drives PairingRuntime through callbacks that are bound to one Script, which supplies the answers
 * and logs the calls. A tick runs a step to its end: it reads the pending pairing, polls for a
 * result and, depending on the answer, sends the request, adopts the packet or schedules a retry.
 * The tests then compare the call log, the states shown and the retry delay. Script and runtime
 * point at each other, so make() has to link them before the first tick.
 */
#include "common/failurekinds.h"
#include "runsync.h"
#include "security/pairingruntime.h"

#include <QCoroTimer>
#include <deque>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;
using Millis = std::chrono::milliseconds;

namespace {

// Answer makes the poll return a value; the other three are turned into exceptions by raise().
enum class Outcome { Answer, Blocked, Format, Transient };

struct Answer
{
    Outcome outcome = Outcome::Answer;
    Json value = Json::object();
};

// The relay link's side of the runtime, scripted: what each callback gives and a log of
// what the runtime asked.
struct Script
{
    // Matches the pairing that SetUp() stores: same network, and a device that is not the
    // pairing's target. Tests change one side to leave that scope.
    std::optional<PairingContext> context = PairingContext{QStringLiteral("https://relay/"), QStringLiteral("net-1"),
                                                           QStringLiteral("console-1")};
    std::optional<Json> pending;
    std::deque<Answer> results;
    // Repeated once the queue is empty, so a single queued answer serves any number of ticks.
    Answer lastResult;
    int resultDelayMs = 0;
    std::vector<std::string> calls;
    std::vector<QString> shown;
    // Stays null until make() has built the runtime; changedOf() dereferences it on every
    // notification.
    PairingRuntime *runtime = nullptr;
};

// Returns normally for Answer, so resultOf() can call it on every path before giving its value.
void raise(Outcome outcome)
{
    if (outcome == Outcome::Blocked)
        throw PairingBlocked(QStringLiteral("blocked"));
    if (outcome == Outcome::Format)
        throw FormatFailure(QStringLiteral("Подключение требует проверки"));
    if (outcome == Outcome::Transient)
        throw Failure(QStringLiteral("Сеть недоступна"));
}

std::optional<PairingContext> contextOf(Script *script)
{
    return script->context;
}

QCoro::Task<std::optional<Json>> pendingOf(Script *script)
{
    script->calls.push_back("pending");
    // A local copy: GCC 12 moves from a co_return operand that names a member.
    std::optional<Json> pending = script->pending;
    co_return pending;
}

// The id is taken by value because the coroutine may suspend below, and a reference could dangle
// by the time it resumes.
QCoro::Task<Json> resultOf(Script *script, QString id)
{
    // Logged before the delay, so a test can tell that a poll is in flight while its answer is
    // still to come.
    script->calls.push_back("result " + id.toStdString());
    if (!script->results.empty()) {
        script->lastResult = script->results.front();
        script->results.pop_front();
    }
    // Copied before the wait, since another poll could replace lastResult while this one sleeps.
    const Outcome outcome = script->lastResult.outcome;
    Json value = script->lastResult.value;
    if (script->resultDelayMs > 0)
        co_await QCoro::sleepFor(Millis(script->resultDelayMs));
    // Raised after the delay, so a scripted failure arrives as late as a scripted answer would.
    raise(outcome);
    co_return value;
}

QCoro::Task<> requestOf(Script *script, Json pending, PairingContext context)
{
    // The device name comes from the context the runtime passes in, so the log also proves which
    // console the request was sent for.
    script->calls.push_back("request " + pending["id"].get<std::string>() + " " + context.device.toStdString());
    co_return;
}

QCoro::Task<> adoptOf(Script *script, Json packet)
{
    // Only the body is logged; completed() sets it to "response", which gives the entry "adopt
    // response".
    script->calls.push_back("adopt " + packet["body"].get<std::string>());
    co_return;
}

QCoro::Task<> completeOf(Script *script, PairingContext)
{
    script->calls.push_back("complete");
    co_return;
}

QCoro::Task<> finishOf(Script *script, QString id)
{
    script->calls.push_back("finish " + id.toStdString());
    // Stands in for the vault dropping the pairing: the next tick finds nothing pending.
    script->pending.reset();
    co_return;
}

void changedOf(Script *script)
{
    // Samples the state at the moment of each notification, so the list keeps the order of the
    // steps even when one tick passes through several.
    script->shown.push_back(script->runtime->state());
}

Answer phase(const char *name)
{
    Answer answer;
    answer.value["phase"] = name;
    return answer;
}

Answer completed()
{
    Answer answer = phase("complete");
    // The packet is what sets this apart from phase("complete"), which the runtime rejects as an
    // invalid result.
    answer.value["packet"] = Json::object({{"body", "response"}, {"mac", "m"}});
    return answer;
}

Answer failing(Outcome outcome)
{
    Answer answer;
    answer.outcome = outcome;
    return answer;
}

const std::string id = "0123456789abcdef0123456789abcdef";

class PairingRuntimeTest : public testing::Test
{
protected:
    void SetUp() override
    {
        script.pending = Json::object({{"id", id}, {"network", "net-1"}, {"target", "host-1"}});
        make(Millis(3000));
    }

    // Replaces the whole runtime, which lets a test choose its own retry base after SetUp(); the
    // cap on the delay stays at 30 seconds.
    void make(Millis retryBase)
    {
        PairingRuntime::Callbacks callbacks;
        // Each bind stores the address of the fixture's script, so later changes to its fields
        // reach the runtime without binding again.
        callbacks.context = std::bind(contextOf, &script);
        callbacks.pending = std::bind(pendingOf, &script);
        callbacks.result = std::bind(resultOf, &script, std::placeholders::_1);
        callbacks.request = std::bind(requestOf, &script, std::placeholders::_1, std::placeholders::_2);
        callbacks.adopt = std::bind(adoptOf, &script, std::placeholders::_1);
        callbacks.complete = std::bind(completeOf, &script, std::placeholders::_1);
        callbacks.finish = std::bind(finishOf, &script, std::placeholders::_1);
        callbacks.changed = std::bind(changedOf, &script);
        runtime = std::make_unique<PairingRuntime>(callbacks, retryBase, Millis(30000));
        script.runtime = runtime.get();
    }

    void tick() { runSync(runtime->tick(), 10000); }
    int resultCalls() const
    {
        // Counts polls for the fixture's id alone; a poll for a different id would be in the log
        // but not in this number.
        return int(std::count(script.calls.begin(), script.calls.end(), "result " + id));
    }

    // Declared before the runtime and so destroyed after it, which keeps the callbacks' pointer
    // valid for the runtime's whole life.
    Script script;
    std::unique_ptr<PairingRuntime> runtime;
};

} // namespace

TEST_F(PairingRuntimeTest, MissingResultSendsTheRequestReadsAgainAndCompletes)
{
    // One tick uses both answers: "missing" triggers the request, and the second poll follows in
    // the same step without waiting for the retry timer.
    script.results = {phase("missing"), completed()};
    tick();
    // The order matters: the packet is adopted before completion is reported, and the stored
    // pairing is dropped last, so a failure in between leaves it there for another try.
    const std::vector<std::string> expected = {"pending", "result " + id, "request " + id + " console-1",
                                               "result " + id, "adopt response", "complete", "finish " + id};
    EXPECT_EQ(script.calls, expected);
    const std::vector<QString> shown = {QStringLiteral("idle"), QStringLiteral("checking"), QStringLiteral("applying"),
                                        QStringLiteral("complete")};
    EXPECT_EQ(script.shown, shown);
    EXPECT_EQ(runtime->detail(), QStringLiteral("Устройство подключено. Можно отправлять поручения."));
    EXPECT_FALSE(runtime->scheduledRetry());

    tick(); // the finished pairing is gone: "complete" and its line stay
    EXPECT_EQ(runtime->state(), QStringLiteral("complete"));
    EXPECT_EQ(runtime->detail(), QStringLiteral("Устройство подключено. Можно отправлять поручения."));
}

TEST_F(PairingRuntimeTest, WaitsThreeSecondsWhileTheHostHasNotAnswered)
{
    // The only answer queued, so the second and third ticks get it again through lastResult.
    script.results = {phase("pending")};
    for (int i = 1; i <= 3; ++i) {
        tick(); // a tick cancels the scheduled retry and steps at once
        EXPECT_EQ(runtime->state(), QStringLiteral("waiting"));
        EXPECT_EQ(runtime->detail(), QStringLiteral("Ожидаем подтверждение. Повторно сканировать код не нужно."));
        EXPECT_EQ(runtime->scheduledRetry(), Millis(3000));
        // A host that has not answered is no failure, so the delay stays at the base however often
        // it is polled.
        EXPECT_EQ(runtime->failures(), 0);
        EXPECT_EQ(resultCalls(), i);
    }
}

TEST_F(PairingRuntimeTest, TransientFailuresBackOffToThirtySecondsAndAnAnswerResetsTheCount)
{
    script.results = {failing(Outcome::Transient)};
    // The 3000 ms base doubles with each failure: the first gives 6000, then 12000 and 24000. The
    // fourth would give 48000 and is held at the 30000 cap, as is the fifth.
    const std::vector<int> expected = {6000, 12000, 24000, 30000, 30000};
    for (int delay : expected) {
        tick();
        EXPECT_EQ(runtime->state(), QStringLiteral("retrying"));
        EXPECT_EQ(runtime->scheduledRetry(), Millis(delay));
    }
    script.results = {phase("pending")};
    tick();
    EXPECT_EQ(runtime->failures(), 0);
    EXPECT_EQ(runtime->scheduledRetry(), Millis(3000));
}

TEST_F(PairingRuntimeTest, FinalStatesScheduleNothing)
{
    struct Case
    {
        Answer answer;
        const char *state;
        const char *detail;
    };
    // Claims to be complete but carries no packet, so there is nothing to adopt.
    Answer noPacket = phase("complete");
    const std::vector<Case> cases = {
        {failing(Outcome::Blocked), "blocked",
         "Устройство с этим кодом не может подтвердить подключение в вашем аккаунте. Проверьте его доверие в «Моя "
         "сеть». Повторное сканирование не поможет."},
        {failing(Outcome::Format), "review_required", "Подключение требует проверки. Сохранённые ключи не изменены."},
        {noPacket, "invalid_result", "Ответ подключения не подтверждён. Данные сохранены."},
        {phase("unknown"), "invalid_result", "Ответ подключения не подтверждён. Данные сохранены."},
    };
    for (const Case &item : cases) {
        script.results = {item.answer};
        // The same runtime goes through all the cases, which also shows that an explicit tick
        // still polls from a state that schedules no retry of its own.
        tick();
        EXPECT_EQ(runtime->state().toStdString(), item.state);
        EXPECT_EQ(runtime->detail()->toStdString(), item.detail);
        EXPECT_FALSE(runtime->scheduledRetry()) << item.state;
    }
}

TEST_F(PairingRuntimeTest, PendingPairingOutOfScopeIsNeverSentToTheRelay)
{
    // In order: the target is this console itself, the pairing was already bound to another
    // console, the network is not the context's, and the id is too short.
    const std::vector<Json> outOfScope = {
        Json::object({{"id", id}, {"network", "net-1"}, {"target", "console-1"}}),
        Json::object({{"id", id}, {"network", "net-1"}, {"target", "host-1"}, {"peer", "console-2"}}),
        Json::object({{"id", id}, {"network", "net-2"}, {"target", "host-1"}}),
        Json::object({{"id", "0123"}, {"network", "net-1"}, {"target", "host-1"}}),
    };
    for (const Json &pending : outOfScope) {
        script.pending = pending;
        tick();
        EXPECT_EQ(runtime->state(), QStringLiteral("scope_mismatch")) << pending.dump();
    }
    EXPECT_EQ(resultCalls(), 0);
    // With the pairing gone the mismatch and its line are cleared, unlike "complete", which
    // survives a tick that finds nothing pending.
    script.pending.reset();
    tick();
    EXPECT_EQ(runtime->state(), QStringLiteral("idle"));
    EXPECT_FALSE(runtime->detail());
}

TEST_F(PairingRuntimeTest, TickWhileAStepRunsSharesThatStep)
{
    script.results = {phase("pending")};
    // Holds the first step open at its poll, so the second tick is sure to arrive while that step
    // is running.
    script.resultDelayMs = 50;
    QCoro::Task<> first = runtime->tick();
    QCoro::Task<> second = runtime->tick();
    runSync(std::move(first), 5000);
    runSync(std::move(second), 5000);
    // The script would answer a second poll as well, so only this count shows that the two ticks
    // shared one step.
    EXPECT_EQ(resultCalls(), 1);
}

TEST_F(PairingRuntimeTest, PauseDuringAStepEndsItSilently)
{
    script.results = {phase("pending")};
    script.resultDelayMs = 50;
    QCoro::Task<> step = runtime->tick();
    // The pause has to land inside the step, so the test waits until the poll is logged and its
    // answer is still delayed.
    spinUntil([this] { return resultCalls() == 1; }, 2000);
    script.context.reset(); // a sign-out begins: no context, and the link pauses the runtime
    runtime->pause();
    // Taken after pause(), so a change reported by the pause itself is allowed; what must not add
    // to it is the answer that arrives later.
    const size_t shownAtPause = script.shown.size();
    runSync(std::move(step), 5000);
    EXPECT_EQ(runtime->state(), QStringLiteral("idle"));
    EXPECT_EQ(script.shown.size(), shownAtPause);
    EXPECT_FALSE(runtime->scheduledRetry());
}

TEST_F(PairingRuntimeTest, NewContextStartsOverAndDisposeSilencesEverything)
{
    script.results = {failing(Outcome::Blocked)};
    tick();
    ASSERT_EQ(runtime->state(), QStringLiteral("blocked"));
    runtime->start(); // same context: nothing to do
    EXPECT_EQ(resultCalls(), 1);

    script.context->network = QStringLiteral("net-2");
    // The pairing moves to the new network along with the context; otherwise the step would end in
    // "scope_mismatch" without a poll.
    script.pending = Json::object({{"id", id}, {"network", "net-2"}, {"target", "host-1"}});
    script.results = {failing(Outcome::Transient)};
    // Cleared so that the first entry below is the first state shown after the restart.
    script.shown.clear();
    runtime->start();
    spinUntil([this] { return runtime->state() == QStringLiteral("retrying"); }, 2000);
    EXPECT_EQ(script.shown.front(), QStringLiteral("idle"));
    EXPECT_EQ(runtime->failures(), 1) << "the count starts over with the new context";

    runtime->dispose();
    EXPECT_FALSE(runtime->scheduledRetry());
    script.shown.clear();
    const size_t calls = script.calls.size();
    // After dispose() even an explicit tick must not read the pending pairing, so the log keeps
    // its length.
    tick();
    EXPECT_TRUE(script.shown.empty());
    EXPECT_EQ(script.calls.size(), calls);
}

TEST_F(PairingRuntimeTest, RetryTimerStepsByItself)
{
    // A base of 5 ms lets the real timer fire within the test.
    make(Millis(5));
    script.results = {phase("pending"), phase("pending"), completed()};
    tick();
    EXPECT_TRUE(spinUntil([this] { return runtime->state() == QStringLiteral("complete"); }, 5000));
    // The tick makes the first poll and the timer the other two, one after each "pending" answer.
    EXPECT_EQ(resultCalls(), 3);
}

// While the pairing with a host is pending, the console's grant from that host is not in:
// the screens must not call the host ready for signed tasks until the step that adopts it.
TEST_F(PairingRuntimeTest, TheGrantIsAwaitedFromTheTargetHostUntilTheStepThatAdoptsIt)
{
    // The pairing is already stored, but the runtime has not read it yet: it learns of it in its
    // first step.
    EXPECT_FALSE(runtime->awaitingGrant(QStringLiteral("host-1")));
    script.results = {phase("pending"), failing(Outcome::Transient), completed()};
    tick();
    EXPECT_TRUE(runtime->awaitingGrant(QStringLiteral("host-1")));
    EXPECT_FALSE(runtime->awaitingGrant(QStringLiteral("host-2")));
    tick();
    EXPECT_EQ(runtime->state(), QStringLiteral("retrying"));
    // A failed poll does not end the wait: the pairing is still stored and its grant still
    // missing.
    EXPECT_TRUE(runtime->awaitingGrant(QStringLiteral("host-1")));
    tick();
    EXPECT_EQ(runtime->state(), QStringLiteral("complete"));
    EXPECT_FALSE(runtime->awaitingGrant(QStringLiteral("host-1")));

    // Another account on the link: nothing of the old pairing is awaited there.
    script.pending = Json::object({{"id", id}, {"network", "net-1"}, {"target", "host-1"}});
    script.results = {phase("pending")};
    tick();
    EXPECT_TRUE(runtime->awaitingGrant(QStringLiteral("host-1")));
    // Only the context changes. The stored pairing still names net-1, so the next tick finds it
    // out of scope.
    script.context->network = QStringLiteral("net-2");
    tick();
    EXPECT_FALSE(runtime->awaitingGrant(QStringLiteral("host-1")));
}
