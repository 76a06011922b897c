/*
 * Checks the scheduler that keeps jobs and their runs in automations.json and starts a run when a
 * job falls due. The engine gets two callbacks, one that runs a job and one that says whether the
 * workspace is ready; a Workspace record tells them what to do and collects what they saw. Tests
 * seed the journal or call add, move a substituted clock, let a tick run to its end, and compare
 * the runs in memory and on disk. A run becomes running when bind names its turn and final when
 * complete reports that turn; without a turn it becomes unknown and blocks further runs until
 * acknowledged. The clock is set before jobs are added, because add refuses a time that is not in
 * the future.
 */
#include "common/failurekinds.h"
#include "common/isotime.h"
#include "common/json.h"
#include "failureof.h"
#include "runsync.h"
#include "tempdir.h"
#include "tools/automationengine.h"

#include <QFile>
#include <gtest/gtest.h>
#include <memory>

using namespace tessary;
using tessary::test::failureOf;
using tessary::test::TempDir;
using tessary::test::runSync;

namespace {

// A fixed moment in UTC, so that the times written out as text in the expectations hold on any
// machine and in any time zone.
const QDateTime kNow = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);

// Goes through ScheduledJob::toJson, so seeded entries have the engine's own keys and time format.
// By default the job is enabled and runs once, having no interval.
Json jobJson(const QString &id, const QString &project, const QString &thread, const QDateTime &next,
             std::optional<qint64> interval = std::nullopt, bool enabled = true)
{
    ScheduledJob job;
    job.id = id;
    job.title = QStringLiteral("Отчёт ") + id;
    job.prompt = QStringLiteral("Проверь проект");
    job.projectId = project;
    job.threadId = thread;
    job.nextAt = next;
    job.intervalSeconds = interval;
    job.enabled = enabled;
    return job.toJson();
}

// The status is taken as given, so a test can also seed one that the engine must reject, such as
// "done".
Json runJson(const QString &id, const QString &jobId, const QString &thread, const QString &status)
{
    return ScheduledRun::make(id, jobId, QStringLiteral("t"), thread, kNow, kNow, status).toJson();
}

// Builds the file without the engine, which makes it possible to seed contents the engine would
// not write itself, such as 51 jobs.
QByteArray journal(const Json &jobs, const Json &runs)
{
    Json object = Json::object();
    object["schema"] = 1;
    object["jobs"] = jobs;
    object["runs"] = runs;
    return compactJsonBytes(object);
}

// What the workspace does with a run: confirm a turn (bind) or not, or fail.
struct Workspace
{
    // Set after the engine is made, because the engine's constructor already takes the callbacks
    // that use this record. It must be set before the first tick.
    AutomationEngine *engine = nullptr;
    bool ready = true;
    // Stays at 0 when the engine settles a job without asking, for example when it is blocked or
    // too late.
    int readyAsked = 0;
    int runs = 0;
    QString turnToBind;          // empty: the agent never confirms a turn
    QString endBeforeBind;       // a final status that arrives before the bind
    bool fail = false;
    bool admitted = false;
    // This flag and the one above start at the values the tests do not expect, so a runner that
    // was never called fails both checks.
    bool admittedForAnotherChat = true;
};

// The job and the id are taken by value because a coroutine may outlive the caller's arguments.
// The order matters: admission is asked first, then an early end is reported, then the turn is
// bound, and the failure comes last.
QCoro::Task<> fakeRun(Workspace *workspace, ScheduledJob job, QString runId)
{
    ++workspace->runs;
    // Asked from inside the runner because here the run is accepted and has no turn yet.
    workspace->admitted = workspace->engine->admits(runId, job.projectId, job.threadId);
    // Each question changes one thing: the chat, the project or the run id. One wrong yes is
    // enough to make the flag true.
    workspace->admittedForAnotherChat = workspace->engine->admits(runId, job.projectId, QStringLiteral("other"))
        || workspace->engine->admits(runId, QStringLiteral("other"), job.threadId)
        || workspace->engine->admits(QStringLiteral("other"), job.projectId, job.threadId);
    if (!workspace->endBeforeBind.isEmpty())
        workspace->engine->complete(job.threadId, workspace->turnToBind, workspace->endBeforeBind);
    if (!workspace->turnToBind.isEmpty())
        workspace->engine->bind(runId, job.threadId, workspace->turnToBind);
    if (workspace->fail)
        throw StateFailure(QStringLiteral("Чат или готовность изменились"));
    // Makes the function a coroutine, so the exception above ends up in the task that the engine
    // awaits.
    co_return;
}

class AutomationEngineTest : public ::testing::Test
{
protected:
    std::unique_ptr<AutomationEngine> makeEngine()
    {
        // The callbacks and the clock read the fixture's fields at each call, so a test can change
        // them after the engine exists. Nothing is loaded here; a test may seed the file before or
        // after this call.
        auto engine = std::make_unique<AutomationEngine>(
            dir.path(),
            [this](ScheduledJob job, QString runId) { return fakeRun(&workspace, std::move(job), std::move(runId)); },
            [this](const ScheduledJob &) {
                ++workspace.readyAsked;
                return workspace.ready;
            });
        engine->setClock([this] { return now; });
        workspace.engine = engine.get();
        return engine;
    }
    // Parsed anew at each call, so it shows what was really saved and not the engine's memory.
    Json onDisk() const { return parseJson(dir.read("automations.json")); }
    void tick(AutomationEngine &engine) { runSync(engine.tick(), 5000); }

    TempDir dir;
    QDateTime now = kNow;
    Workspace workspace;
};

} // namespace

TEST_F(AutomationEngineTest, RunningRunOnDiskBecomesUnknownAndBlocksEveryJobUntilAcknowledged)
{
    Json jobs = Json::array();
    // The jobs are 60 and 30 seconds late, well within the 900 seconds allowed, so the unresolved
    // run is the one thing that can hold job-b back.
    jobs.push_back(jobJson("job-a", "p1", "th1", kNow.addSecs(-60), 3600));
    jobs.push_back(jobJson("job-b", "p2", "th2", kNow.addSecs(-30), 3600));
    Json runs = Json::array();
    // Left over from an engine that stopped in the middle of a run: whether the turn ended cannot
    // be known, so start must not leave it as running.
    runs.push_back(runJson("run-1", "job-a", "th1", "running"));
    dir.write("automations.json", journal(jobs, runs));

    auto engine = makeEngine();
    engine->start();
    // Rewritten at once, before any tick.
    Json disk = onDisk();
    EXPECT_EQ(disk["runs"][0]["status"], "unknown");
    EXPECT_EQ(disk["jobs"][0]["enabled"], false);
    EXPECT_EQ(disk["jobs"][1]["enabled"], true);
    ASSERT_TRUE(engine->active().has_value());
    EXPECT_EQ(engine->active()->id(), "run-1");

    tick(*engine);
    EXPECT_EQ(workspace.runs, 0); // not even the other project's job
    // The block is settled before readiness is asked, so a blocked engine does not trouble the
    // workspace.
    EXPECT_EQ(workspace.readyAsked, 0);
    EXPECT_EQ(engine->runs().size(), 1);

    engine->acknowledgeUnknown("run-1");
    EXPECT_EQ(onDisk()["runs"][0]["status"], "acknowledged");
    // With a turn to bind, the new run stays running; without one it would end the tick as
    // unknown.
    workspace.turnToBind = "turn-7";
    tick(*engine);
    EXPECT_EQ(workspace.runs, 1);
    EXPECT_TRUE(workspace.admitted);
    ASSERT_EQ(engine->runs().size(), 2);
    // runs() gives the newest run first, while the file appends new runs at its end.
    const ScheduledRun newest = engine->runs().first();
    EXPECT_EQ(newest.jobId(), "job-b");
    EXPECT_EQ(newest.status(), "running");
    EXPECT_EQ(newest.turnId(), QStringLiteral("turn-7"));
    EXPECT_FALSE(engine->jobs()[0].enabled); // acknowledging never switches a job on again
}

TEST_F(AutomationEngineTest, LateHourlyJobGivesOneExpiredRunAndNoCatchUp)
{
    // Due 18010 seconds ago: the slots one to five hours later have passed as well, the last of
    // them by 10 seconds.
    const QDateTime due = kNow.addSecs(-5 * 3600 - 10);
    Json jobs = Json::array();
    jobs.push_back(jobJson("hourly", "p1", "th1", due, 3600));
    dir.write("automations.json", journal(jobs, Json::array()));
    auto engine = makeEngine();
    engine->start();

    tick(*engine);
    // The second tick shows that the missed slots are dropped. The one at due + 5 h is only 10
    // seconds late and could have run, but the first tick already moved the job past it.
    tick(*engine);
    EXPECT_EQ(workspace.runs, 0);
    EXPECT_EQ(workspace.readyAsked, 0);
    ASSERT_EQ(engine->runs().size(), 1);
    EXPECT_EQ(engine->runs().first().status(), "expired");
    // The expired run records the original due time and not the time of the tick that noticed it.
    EXPECT_EQ(engine->runs().first().toJson()["due_at"], toStd(isoUtc(due)));
    EXPECT_EQ(engine->jobs()[0].nextAt, due.addSecs(6 * 3600)); // first slot after now
    EXPECT_TRUE(engine->jobs()[0].enabled);
    EXPECT_EQ(onDisk()["runs"].size(), 1u);
}

TEST_F(AutomationEngineTest, LatenessBoundary)
{
    struct Case {
        qint64 lateSeconds;
        bool ready;
        int runnerCalls;
        const char *status;
    };
    // The limit is inclusive: 900 seconds late still runs, 901 expires. Lateness goes before
    // readiness, so a workspace that is not ready delays a job within the limit but cannot keep it
    // from expiring.
    const std::vector<Case> cases = {
        {900, true, 1, "unknown"},   // the runner confirmed no turn
        {901, true, 0, "expired"},
        {100, false, 0, nullptr},    // waits for a later tick
        {901, false, 0, "expired"},
    };
    for (const Case &item : cases) {
        // A directory and a record of their own for each case, so no journal or counter carries
        // over. The local record hides the fixture's.
        TempDir local;
        Workspace workspace;
        workspace.ready = item.ready;
        AutomationEngine engine(
            local.path(), [&](ScheduledJob job, QString runId) { return fakeRun(&workspace, std::move(job), std::move(runId)); },
            [&](const ScheduledJob &) { return workspace.ready; });
        workspace.engine = &engine;
        engine.setClock([] { return kNow; });
        engine.start();
        // Added while the clock still stands at kNow, since a due time in the past would be
        // refused.
        engine.add(std::nullopt, kNow.addSecs(10), "p1", "Сделай", "th1", "Разово");
        // Move the clock instead of the job: the job is due `lateSeconds` ago.
        const QDateTime later = kNow.addSecs(10 + item.lateSeconds);
        engine.setClock([later] { return later; });
        runSync(engine.tick(), 5000);
        EXPECT_EQ(workspace.runs, item.runnerCalls) << item.lateSeconds;
        // No status means that no run may be recorded at all: the job just stays enabled for a
        // later tick.
        if (item.status) {
            ASSERT_EQ(engine.runs().size(), 1) << item.lateSeconds;
            EXPECT_EQ(engine.runs().first().status(), item.status) << item.lateSeconds;
            EXPECT_FALSE(engine.jobs()[0].enabled);
        } else {
            EXPECT_TRUE(engine.runs().isEmpty());
            EXPECT_TRUE(engine.jobs()[0].enabled);
        }
    }
}

TEST_F(AutomationEngineTest, BoundTurnEndsTheRunAndOnlyFailuresSwitchTheJobOff)
{
    // Every final status ends the run, but only "completed" leaves an hourly job switched on.
    for (const char *status : {"completed", "failed", "interrupted"}) {
        TempDir local;
        Workspace workspace;
        workspace.turnToBind = "turn-1";
        AutomationEngine engine(
            local.path(), [&](ScheduledJob job, QString runId) { return fakeRun(&workspace, std::move(job), std::move(runId)); },
            [](const ScheduledJob &) { return true; });
        workspace.engine = &engine;
        QDateTime clock = kNow;
        engine.setClock([&] { return clock; });
        engine.add(3600, kNow.addSecs(60), "p1", "Сделай", "th1", "Каждый час");
        // One second past the due time, so the tick starts the run and fakeRun binds it to turn-1.
        clock = kNow.addSecs(61);
        runSync(engine.tick(), 5000);
        ASSERT_EQ(engine.active()->status(), "running");
        engine.complete("th1", "turn-2", status); // another turn: ignored
        engine.complete("th1", "turn-1", "inProgress"); // not a final status: ignored
        EXPECT_EQ(engine.active()->status(), "running");
        engine.complete("th1", "turn-1", status);
        // A bound run that ends with any final status no longer blocks the engine, even when its
        // job was switched off.
        EXPECT_FALSE(engine.unresolved());
        const Json run = parseJson(local.read("automations.json"))["runs"][0];
        EXPECT_EQ(run["status"], status);
        // The clock has not moved since the tick, so the end time must equal it exactly.
        EXPECT_EQ(run["finished_at"], toStd(isoUtc(clock)));
        EXPECT_EQ(engine.jobs()[0].enabled, QLatin1String(status) == QLatin1String("completed")) << status;
    }
}

TEST_F(AutomationEngineTest, RunnerWithoutConfirmedTurnLeavesTheRunUnknownAndTheJobOff)
{
    // A runner that returns without a turn and one that throws are treated alike: in neither case
    // is it known whether the agent began the work.
    for (bool fail : {false, true}) {
        TempDir local;
        Workspace workspace;
        workspace.fail = fail;
        AutomationEngine engine(
            local.path(), [&](ScheduledJob job, QString runId) { return fakeRun(&workspace, std::move(job), std::move(runId)); },
            [](const ScheduledJob &) { return true; });
        workspace.engine = &engine;
        QDateTime clock = kNow;
        engine.setClock([&] { return clock; });
        engine.add(3600, kNow.addSecs(60), "p1", "Сделай", "th1", "Каждый час");
        // Exactly the due time, which already counts as due.
        clock = kNow.addSecs(60);
        runSync(engine.tick(), 5000);
        EXPECT_EQ(workspace.runs, 1);
        EXPECT_EQ(engine.active()->status(), "unknown");
        EXPECT_FALSE(engine.jobs()[0].enabled);
        // A failing runner is the run's matter; the engine's fault is kept for trouble with the
        // journal.
        EXPECT_FALSE(engine.fault().has_value());
        // An unknown run protects its job from both being switched on and being removed, each with
        // its own text.
        EXPECT_EQ(failureOf([&] { engine.enable(engine.jobs()[0].id, true); }),
                  QStringLiteral("Сначала проверьте предыдущий результат"));
        EXPECT_EQ(failureOf([&] { engine.remove(engine.jobs()[0].id); }), QStringLiteral("Результат ещё не проверен"));
    }
}

TEST_F(AutomationEngineTest, CompletionBeforeBindIsParkedAndAppliedByBind)
{
    // fakeRun reports the end of turn-1 while the run has no turn. Had the engine dropped that
    // report, bind would leave the run running with nothing left to end it.
    auto engine = makeEngine();
    workspace.turnToBind = "turn-1";
    workspace.endBeforeBind = "failed";
    engine->add(std::nullopt, kNow.addSecs(60), "p1", "Сделай", "th1", "Разово");
    now = kNow.addSecs(60);
    tick(*engine);
    EXPECT_EQ(engine->runs().first().status(), "failed");
    // Applying the parked end also takes it out of the list, so it cannot count against the limit
    // later.
    EXPECT_EQ(engine->parkedCompletions(), 0);
}

TEST_F(AutomationEngineTest, AtMostEightCompletionsAreParked)
{
    Json jobs = Json::array();
    jobs.push_back(jobJson("job-a", "p1", "th1", kNow.addSecs(3600), 3600, false));
    Json runs = Json::array();
    // An unknown run without a turn is still active and can be bound, which is what makes the
    // engine keep completions of turns it does not know.
    runs.push_back(runJson("run-1", "job-a", "th1", "unknown"));
    dir.write("automations.json", journal(jobs, runs));
    auto engine = makeEngine();
    engine->load();
    // Turns 0 to 8 arrive in order. The first eight fill the list and turn-8 is dropped, so a full
    // list keeps the older entries.
    for (int i = 0; i < 9; ++i)
        engine->complete("th1", QStringLiteral("turn-%1").arg(i), "completed");
    EXPECT_EQ(engine->parkedCompletions(), 8);
    engine->bind("run-1", "th1", "turn-8"); // its completion was the dropped ninth
    EXPECT_EQ(engine->active()->status(), "running");
    // The end of turn-0 is still parked, so accepting this bind would wrongly finish the run with
    // another turn's result.
    engine->bind("run-1", "th1", "turn-0"); // already bound to another turn: ignored
    EXPECT_EQ(engine->active()->turnId(), QStringLiteral("turn-8"));
}

TEST_F(AutomationEngineTest, AdmitsOnlyTheActiveAcceptedRunOfItsOwnChat)
{
    Json jobs = Json::array();
    jobs.push_back(jobJson("job-a", "p1", "th1", kNow.addSecs(3600), 3600));
    Json runs = Json::array();
    runs.push_back(runJson("run-0", "job-a", "th1", "completed"));
    dir.write("automations.json", journal(jobs, runs));
    auto engine = makeEngine();
    engine->load();
    EXPECT_FALSE(engine->admits("run-0", "p1", "th1")); // final runs are never active
    // An accepted run exists only while a tick waits for its runner.
    now = kNow.addSecs(3600);
    // No turn is set, so the runner asks its questions while the run is accepted and the tick then
    // leaves the run unknown.
    tick(*engine);
    EXPECT_TRUE(workspace.admitted);
    EXPECT_FALSE(workspace.admittedForAnotherChat);
    const QString runId = engine->active()->id();
    // After the tick the run is unknown, so nothing is admitted any more.
    EXPECT_FALSE(engine->admits(runId, "p1", "th1"));
}

TEST_F(AutomationEngineTest, JournalLimitsAndShapes)
{
    // Ids are numbered so that they stay distinct; at 51 jobs the count is then the only thing
    // wrong.
    auto jobsOf = [](int count) {
        Json jobs = Json::array();
        for (int i = 0; i < count; ++i)
            jobs.push_back(jobJson(QStringLiteral("job-%1").arg(i), "p1", "th1", kNow.addSecs(3600)));
        return jobs;
    };
    auto runsOf = [](int count) {
        Json runs = Json::array();
        for (int i = 0; i < count; ++i)
            runs.push_back(runJson(QStringLiteral("run-%1").arg(i), "job-0", "th1", "completed"));
        return runs;
    };
    Json noThread = runJson("r", "job-0", "th1", "completed");
    noThread.erase("thread_id");
    Json dupJobs = jobsOf(1);
    dupJobs.push_back(dupJobs[0]);
    Json badInterval = jobsOf(1);
    // One below 300, the smallest interval that add accepts; a file is held to the same limit.
    badInterval[0]["interval_seconds"] = 299;
    Json extraKeys = runJson("r", "job-0", "th1", "completed");
    extraKeys["note"] = "kept";
    struct Case {
        const char *name;
        QByteArray text;
        bool fault;
    };
    // Each faulty entry breaks a single rule, and the first case sits exactly on both limits, so
    // the engine must allow 50 jobs and 200 runs.
    const std::vector<Case> cases = {
        {"50 jobs, 200 runs", journal(jobsOf(50), runsOf(200)), false},
        {"51 jobs", journal(jobsOf(51), Json::array()), true},
        {"201 runs", journal(jobsOf(1), runsOf(201)), true},
        {"duplicate job id", journal(dupJobs, Json::array()), true},
        {"run without thread_id", journal(jobsOf(1), Json::array({noThread})), true},
        {"other status", journal(jobsOf(1), Json::array({runJson("r", "job-0", "th1", "done")})), true},
        {"interval 299", journal(badInterval, Json::array()), true},
        {"schema 2", QByteArray(R"({"schema":2,"jobs":[],"runs":[]})"), true},
        {"not JSON", QByteArray("{\"schema\":1,"), true},
        {"unknown run keys survive", journal(jobsOf(1), Json::array({extraKeys})), false},
    };
    for (const Case &item : cases) {
        TempDir local;
        local.write("automations.json", item.text);
        // Loading calls neither the runner nor the readiness question, so both may be empty.
        AutomationEngine engine(local.path(), {}, {});
        engine.load();
        EXPECT_EQ(engine.fault().has_value(), item.fault) << item.name;
        EXPECT_EQ(local.read("automations.json"), item.text) << item.name; // never touched by a load
        if (item.fault) {
            EXPECT_EQ(*engine.fault(), AutomationEngine::loadFaultText()) << item.name;
            // After a failed load changes are refused with the same text, so nothing can overwrite
            // a file the engine could not read.
            EXPECT_EQ(failureOf([&] { engine.add(3600, kNow.addYears(1), "p", "x", "t", "y"); }),
                      AutomationEngine::loadFaultText());
        }
    }
    TempDir kept;
    kept.write("automations.json", journal(jobsOf(1), Json::array({extraKeys})));
    AutomationEngine engine(kept.path(), {}, {});
    engine.setClock([] { return kNow; });
    // Removing the job saves the journal. The run belongs to that job and still stays, with the
    // key the engine does not know.
    engine.remove("job-0");
    EXPECT_EQ(parseJson(kept.read("automations.json"))["runs"][0]["note"], "kept");
}

TEST_F(AutomationEngineTest, FileSizeLimitIsExactlyOneMebibyte)
{
    QByteArray text = journal(Json::array(), Json::array());
    // Blanks after the JSON keep it valid, so the size is all that changes between the two halves
    // of the test.
    text.append(QByteArray(AutomationEngine::maxFileBytes - text.size(), ' '));
    ASSERT_EQ(text.size(), 1048576);
    dir.write("automations.json", text);
    AutomationEngine fits(dir.path(), {}, {});
    fits.load();
    EXPECT_FALSE(fits.fault().has_value());

    // One byte over the limit, read by a fresh engine; the refused file must stay as it was.
    text.append(' ');
    dir.write("automations.json", text);
    AutomationEngine tooBig(dir.path(), {}, {});
    tooBig.load();
    EXPECT_EQ(tooBig.fault(), AutomationEngine::loadFaultText());
    EXPECT_EQ(dir.read("automations.json"), text);
}

TEST_F(AutomationEngineTest, AddChecksItsInputAndWritesTheJournalInOrder)
{
    auto engine = makeEngine();
    struct Case {
        std::optional<qint64> interval;
        bool accepted;
    };
    // Both ends are inclusive: 300 seconds and 31536000 seconds, which is 365 days of 86400. No
    // interval means a job that runs once.
    for (const Case &item : std::vector<Case>{{299, false}, {300, true}, {31536000, true}, {31536001, false}, {std::nullopt, true}}) {
        // failureOf gives an empty text when the call succeeds, which is how an accepted interval
        // is recognized.
        const QString failure = failureOf([&] { engine->add(item.interval, kNow.addSecs(60), "p1", "x", "th1", "y"); });
        EXPECT_EQ(failure.isEmpty(), item.accepted) << item.interval.value_or(0);
        if (!item.accepted) {
            EXPECT_EQ(failure, QStringLiteral("Неверное задание расписания"));
        }
    }
    try {
        // A due time equal to the clock is already refused. This catches the exception itself
        // because its type and printed form are part of the check.
        engine->add(3600, kNow, "p1", "x", "th1", "y");
        FAIL() << "a time that is not in the future was accepted";
    } catch (const FormatFailure &failure) {
        EXPECT_EQ(printedFailure(failure), QStringLiteral("FormatException: Выберите будущее время"));
    }
    // The prompt is trimmed before it is checked, so blanks alone count as empty.
    EXPECT_EQ(failureOf([&] { engine->add(3600, kNow.addSecs(60), "p1", "   ", "th1", "y"); }),
              QStringLiteral("Неверное задание расписания"));

    const ScheduledJob job = engine->add(std::nullopt, kNow.addSecs(90), "p1", "  Проверь  ", "th1", " Утро ");
    EXPECT_EQ(job.id.size(), 32);
    EXPECT_EQ(job.prompt, "Проверь");
    // Spelled out in full to fix the order of the keys, the null interval and the time format: 90
    // seconds after noon is 12:01:30.000Z.
    const QByteArray expected = "{\"id\":\"" + job.id.toUtf8() + "\",\"title\":\"Утро\",\"prompt\":\"Проверь\","
        "\"project_id\":\"p1\",\"thread_id\":\"th1\",\"next_at\":\"2026-03-01T12:01:30.000Z\","
        "\"interval_seconds\":null,\"enabled\":true}";
    const QByteArray disk = dir.read("automations.json");
    EXPECT_TRUE(disk.startsWith("{\"schema\":1,\"jobs\":[")) << disk.constData();
    EXPECT_TRUE(disk.endsWith(expected + "],\"runs\":[]}")) << disk.constData();

    // Four jobs are in the list by now, three from the table and the one above; the loop fills it
    // to the limit.
    while (engine->jobs().size() < 50)
        engine->add(3600, kNow.addSecs(60), "p1", "x", "th1", "y");
    try {
        engine->add(3600, kNow.addSecs(60), "p1", "x", "th1", "y");
        FAIL() << "a 51st job was added";
    } catch (const StateFailure &failure) {
        // A full list is a failure of state, not of the input, so the type and the prefix differ
        // from those for a wrong time.
        EXPECT_EQ(printedFailure(failure), QStringLiteral("Bad state: Не более 50 заданий"));
    }
}

TEST_F(AutomationEngineTest, MissedOnceJobCannotBeSwitchedOnAgain)
{
    auto engine = makeEngine();
    const ScheduledJob job = engine->add(std::nullopt, kNow.addSecs(60), "p1", "x", "th1", "y");
    // 901 seconds past the due time, one more than a job may be late, so the tick records an
    // expired run.
    now = kNow.addSecs(60 + 901);
    tick(*engine);
    EXPECT_EQ(engine->runs().first().status(), "expired");
    EXPECT_EQ(failureOf([&] { engine->enable(job.id, true); }),
              QStringLiteral("Создайте новое расписание с будущим временем"));
    // Switching off is allowed although the time has passed. Removing works as well, because an
    // expired run is final and needs no acknowledgement.
    engine->enable(job.id, false);
    engine->remove(job.id);
    EXPECT_TRUE(engine->jobs().isEmpty());
    EXPECT_EQ(engine->runs().size(), 1); // the job's runs stay in the journal
}

TEST_F(AutomationEngineTest, TheOldestRunMakesRoomAtTwoHundred)
{
    Json jobs = Json::array();
    // 5000 seconds late, so the tick adds an expired run without calling the runner. It would be
    // number 201, and run-0 leaves the journal for it.
    jobs.push_back(jobJson("job-a", "p1", "th1", kNow.addSecs(-5000), 3600));
    Json runs = Json::array();
    for (int i = 0; i < 200; ++i)
        runs.push_back(runJson(QStringLiteral("run-%1").arg(i), "job-a", "th1", "completed"));
    dir.write("automations.json", journal(jobs, runs));
    auto engine = makeEngine();
    // Neither start nor load was called, so the tick has to read the journal by itself.
    tick(*engine);
    const Json disk = onDisk()["runs"];
    ASSERT_EQ(disk.size(), 200u);
    EXPECT_EQ(disk[0]["id"], "run-1");
    EXPECT_EQ(disk[199]["status"], "expired");
}

TEST_F(AutomationEngineTest, FailedSaveStopsTheEngine)
{
    auto engine = makeEngine();
    const ScheduledJob job = engine->add(3600, kNow.addSecs(60), "p1", "x", "th1", "y");
    // Puts a link in the journal's place after the engine has loaded, so the next save is the
    // first to meet it.
    QFile::remove(dir.file("automations.json"));
    dir.write("elsewhere.json", "{}");
    ASSERT_TRUE(QFile::link(dir.file("elsewhere.json"), dir.file("automations.json")));
    // The call that fails names the cause; from then on the engine keeps the general save fault
    // and gives that to later calls.
    EXPECT_EQ(failureOf([&] { engine->enable(job.id, false); }), AutomationEngine::unsafeJournalText());
    EXPECT_EQ(engine->fault(), AutomationEngine::saveFaultText());
    EXPECT_EQ(failureOf([&] { engine->remove(job.id); }), AutomationEngine::saveFaultText());
    // The job's due time has come, but an engine that cannot save must not start work it could not
    // record.
    now = kNow.addSecs(60);
    tick(*engine);
    EXPECT_EQ(workspace.runs, 0);
    // The save did not write through the link into the file it points to.
    EXPECT_EQ(dir.read("elsewhere.json"), "{}");
}

TEST_F(AutomationEngineTest, JournalThatIsALinkIsNeverRead)
{
    // The target is a valid journal, so the fault can come only from the link itself.
    dir.write("elsewhere.json", journal(Json::array(), Json::array()));
    ASSERT_TRUE(QFile::link(dir.file("elsewhere.json"), dir.file("automations.json")));
    auto engine = makeEngine();
    engine->load();
    EXPECT_EQ(engine->fault(), AutomationEngine::loadFaultText());
}

TEST_F(AutomationEngineTest, StartMakesOneTimerThatTicksAndDisposeStopsIt)
{
    auto engine = makeEngine();
    engine->setTickInterval(std::chrono::milliseconds(5));
    workspace.turnToBind = "turn-1";
    engine->add(3600, kNow.addSecs(60), "p1", "x", "th1", "y");
    // The job is already due when the timer starts, so one of the first ticks runs it.
    now = kNow.addSecs(61);
    engine->start();
    // A second start must not add a timer, or ticks would come twice as often. The timer is a
    // child of the engine, which is how the next line can count it.
    engine->start();
    EXPECT_EQ(engine->findChildren<QTimer *>().size(), 1);
    ASSERT_TRUE(tessary::test::spinUntil([&] { return workspace.runs == 1; }, 5000));
    int notified = 0;
    // Connected after the run has started, so the signals of the start are not counted.
    QObject::connect(engine.get(), &AutomationEngine::changed, [&] { ++notified; });
    engine->dispose();
    EXPECT_FALSE(engine->hasTimer());
    // This would end the bound run and announce the change if the engine were not disposed.
    engine->complete("th1", "turn-1", "completed");
    EXPECT_EQ(notified, 0);
    // Three hours later the hourly job would be due again, so a timer that had survived would have
    // something to do.
    now = kNow.addSecs(3 * 3600);
    tessary::test::spin(30);
    EXPECT_EQ(workspace.runs, 1);
}

TEST(ScheduledJob, ReadConvertsTheNextTimeToUtcAndChecksTypes)
{
    Json entry = jobJson("job-a", "p1", "th1", kNow);
    // 15:00 at three hours ahead of UTC is 12:00 UTC, so the result is kNow plus 250 milliseconds,
    // and the fraction must survive the way back to text.
    entry["next_at"] = "2026-03-01T15:00:00.250+03:00";
    const ScheduledJob job = ScheduledJob::read(entry);
    EXPECT_EQ(job.nextAt, kNow.addMSecs(250));
    EXPECT_EQ(job.toJson()["next_at"], "2026-03-01T12:00:00.250Z");

    // Each pair spoils one field of a valid job. A number in quotes or a fraction such as 3600.5
    // is refused, not converted, and the long texts exceed their limits by one character.
    const std::vector<std::pair<const char *, Json>> broken = {
        {"next_at", "tomorrow"}, {"next_at", 5}, {"enabled", "true"}, {"interval_seconds", 3600.5},
        {"interval_seconds", "3600"}, {"id", ""}, {"title", std::string(121, 'x')}, {"project_id", ""},
        {"thread_id", nullptr}, {"prompt", std::string(4001, 'x')},
    };
    for (const auto &[key, value] : broken) {
        Json bad = jobJson("job-a", "p1", "th1", kNow);
        bad[key] = value;
        EXPECT_THROW(ScheduledJob::read(bad), FormatFailure) << key << " " << value.dump();
    }
    // The longest values allowed: 160 characters for the id, 120 for the title and 4000 for the
    // prompt.
    Json longest = jobJson(QString(160, 'a'), "p1", "th1", kNow);
    longest["title"] = std::string(120, 'x');
    longest["prompt"] = std::string(4000, 'x');
    EXPECT_NO_THROW(ScheduledJob::read(longest));
}
