// The offline history reader: one thread and the VS Code catalogue read in a worker thread
// of their own through a private agent process (the scripted fake agent here), the journal
// scan and the path checks in their order, and the private agent gone before the caller
// hears anything, on success and on failure.

#include "agent/offlinehistoryreader.h"
#include "agent/offlinehistoryworker.h"
#include "agent/sessionjournal.h"
#include "common/json.h"

#include "controlleragent.h"
#include "failureof.h"
#include "journalfixture.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <csignal>

using namespace tessary;
using namespace tessary::test;

namespace {

// User messages get a content list with an image part ahead of the text part, while other types
// get a flat text and a phase. The image part gives the reader something it has to drop, so the
// expected results hold the text part alone.
Json textItem(const char *type, const char *id, const char *text)
{
    Json item = Json::object();
    item["type"] = type;
    item["id"] = id;
    if (std::string(type) == "userMessage") {
        item["content"] = Json::array({Json{{"type", "image"}, {"url", "data:x"}}, Json{{"type", "text"}, {"text", text}}});
    } else {
        item["text"] = text;
        item["phase"] = "final_answer";
    }
    return item;
}

Json turn(const char *id, const char *status, Json items)
{
    return Json{{"id", id}, {"status", status}, {"items", std::move(items)}};
}

// gtest builds a new fixture for each test, so the scenario, the agent log and the journals start
// fresh every time. Within one test the log keeps growing across reads, which is what lets
// agentPids() count agents over several of them.
class OfflineReaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The fake agent is steered through environment variables, which are process-wide. This
        // one must be set before a read starts an agent, and TearDown() clears both so that
        // nothing leaks into the next test.
        qputenv("FAKE_AGENT_LOG", dir.file(QStringLiteral("agent.log")).toUtf8());
    }
    void TearDown() override
    {
        qunsetenv("FAKE_AGENT_SCENARIO");
        qunsetenv("FAKE_AGENT_LOG");
        // The wait comes before the members are destroyed, so a worker still busy does not lose
        // the temporary folder and the profile under its feet. A read that never finishes shows up
        // as a failure here.
        EXPECT_TRUE(spinUntil([] { return OfflineHistoryWorker::running() == 0; }, 10000));
    }

    // Each call replaces the whole rule set under the same file name, so a test can script, read,
    // then script again for the next read.
    void script(const Json &rules)
    {
        dir.write(QStringLiteral("scenario.json"), QByteArray::fromStdString(rules.dump()));
        qputenv("FAKE_AGENT_SCENARIO", dir.file(QStringLiteral("scenario.json")).toUtf8());
    }

    // A thread/read answer naming `path` as its journal.
    void scriptThread(const Json &path, const char *id = "thread-1", Json turns = Json())
    {
        // A null value, the default, asks for the standard two turns; an empty array is not null
        // and would be kept as it is. The commandExecution item sits between two messages so its
        // removal can be seen, and t2 is reported completed so a change to inProgress can only
        // come from the journal.
        if (turns.is_null()) {
            turns = Json::array({turn("t1", "completed",
                                      Json::array({textItem("userMessage", "u1", "Сделай сайт"),
                                                   Json{{"type", "commandExecution"}, {"id", "c1"}},
                                                   textItem("agentMessage", "a1", "Готово")})),
                                 turn("t2", "completed", Json::array({textItem("agentMessage", "a2", "Ещё")}))});
        }
        // The path is a Json value and not a string, so a test can hand the reader a path of the
        // wrong type, such as the number 123.
        Json thread = Json{{"id", id}, {"cwd", "/home/anna/site"}, {"status", Json{{"type", "notLoaded"}}},
                           {"path", path}, {"turns", turns}};
        script(Json::array({answerRule("thread/read", Json{{"thread", thread}})}));
    }

    Json read(const QString &id = QStringLiteral("thread-1"))
    {
        return runSync(OfflineHistoryReader::readNativeVisibleThread(kFakeAgent, dir.path(), id), 30000);
    }

    QString readFailure()
    {
        return failureOf(OfflineHistoryReader::readNativeVisibleThread(kFakeAgent, dir.path(), QStringLiteral("thread-1")), 30000);
    }

    // Every private agent the reads started, by the process id it logged.
    std::vector<pid_t> agentPids() const
    {
        // A log that cannot be opened gives an empty list, so a test that relies on agents having
        // run must check the size as well, or its loop over the ids passes without checking
        // anything.
        std::vector<pid_t> pids;
        QFile log(dir.file(QStringLiteral("agent.log")));
        if (!log.open(QIODevice::ReadOnly))
            return pids;
        while (!log.atEnd()) {
            // With exceptions switched off, a line that is not valid JSON yields a discarded
            // value, which is no object and is skipped.
            const Json record = Json::parse(log.readLine().toStdString(), nullptr, false);
            if (record.is_object() && record.contains("pid"))
                pids.push_back(record["pid"].get<pid_t>());
        }
        return pids;
    }

    std::vector<Json> listRequests() const
    {
        std::vector<Json> found;
        QFile log(dir.file(QStringLiteral("agent.log")));
        log.open(QIODevice::ReadOnly);
        while (!log.atEnd()) {
            const Json record = Json::parse(log.readLine().toStdString(), nullptr, false);
            if (!record.is_object() || !record.contains("received"))
                continue;
            // The request is JSON inside JSON: the log record holds the received line as a string,
            // which needs a second parse before its method and params can be read.
            const Json line = Json::parse(record["received"].get<std::string>(), nullptr, false);
            if (line.value("method", std::string()) == "thread/list")
                found.push_back(line["params"]);
        }
        return found;
    }

    // Holds the scenario and the log, and is also the folder passed to the reader. Journals live
    // apart from it, in the profile.
    TempDir dir;
    AgentProfile profile;
};

TEST_F(OfflineReaderTest, TheLastTaskStartMarksOnlyTheLastTurnRunningAndOnlyMessagesSurvive)
{
    // The events run started, complete, started. The last one is a start, so the final turn counts
    // as running although an earlier task did complete.
    scriptThread(toStd(profile.journal(QStringLiteral("thread-1"),
                                       {taskEvent("task_started"), taskEvent("task_complete"), taskEvent("task_started")})));
    const Json thread = read();
    // Compared with the scripted answer, the command c1, the image part and the journal path are
    // gone, and t2 has turned from completed to inProgress. t1 keeps its status, since only the
    // last turn may change.
    EXPECT_EQ(thread, parseJson(R"({"id":"thread-1","cwd":"/home/anna/site","status":{"type":"notLoaded"},"turns":[
        {"id":"t1","status":"completed","items":[
            {"id":"u1","type":"userMessage","content":[{"type":"text","text":"Сделай сайт"}]},
            {"id":"a1","type":"agentMessage","text":"Готово","phase":"final_answer"}]},
        {"id":"t2","status":"inProgress","items":[
            {"id":"a2","type":"agentMessage","text":"Ещё","phase":"final_answer"}]}]})"));
}

TEST_F(OfflineReaderTest, AnEndingAfterTheStartOrNoTaskEventLeavesTheAgentsStatuses)
{
    // Three journals that must not mark a running turn: a start followed by an abort, a start
    // followed by a completion, and no lines at all. In each case t2 keeps the completed status
    // from the agent's answer.
    for (const QList<QByteArray> &lines : {QList<QByteArray>{taskEvent("task_started"), taskEvent("turn_aborted")},
                                           QList<QByteArray>{taskEvent("task_started"), taskEvent("task_complete")},
                                           QList<QByteArray>{}}) {
        scriptThread(toStd(profile.journal(QStringLiteral("thread-1"), lines)));
        const Json thread = read();
        EXPECT_EQ(thread["turns"][1]["status"], "completed");
    }
}

TEST_F(OfflineReaderTest, OnlyLinesNamingATaskEventAreParsedAndABrokenOneFailsTheRead)
{
    // A damaged line that names no task event is never parsed: the read still succeeds.
    scriptThread(toStd(profile.journal(QStringLiteral("thread-1"), {"{not json at all\n", taskEvent("task_started")})));
    EXPECT_EQ(read()["turns"][1]["status"], "inProgress");

    // The broken line contains the word task_started, so it is picked out for parsing and fails
    // the whole read; the valid task_complete before it does not rescue the result.
    scriptThread(toStd(profile.journal(QStringLiteral("thread-1"),
                                       {taskEvent("task_complete"), "{\"text\":\"task_started\" broken\n"})));
    EXPECT_TRUE(readFailure().contains(QStringLiteral("не в формате JSON"))) << readFailure().toStdString();

    // The bytes ff and fe can never occur in UTF-8. The task word beside them is what gets the
    // line looked at, and the failure then names the encoding and not the JSON.
    scriptThread(toStd(profile.journal(QStringLiteral("thread-1"), {QByteArray("\xff\xfe task_started\n")})));
    EXPECT_TRUE(readFailure().contains(QStringLiteral("UTF-8")));
}

TEST_F(OfflineReaderTest, TheJournalPathIsCheckedInItsOrder)
{
    const QString good = profile.journal(QStringLiteral("thread-1"), {taskEvent("task_complete")});
    // Another thread's answer is refused before its path is looked at.
    scriptThread(Json(123), "thread-2");
    EXPECT_EQ(readFailure(), QStringLiteral("Изменился исходный разговор"));

    // The same unusable path as above, now under the right thread id, so the failure moves on from
    // the thread to the journal.
    scriptThread(Json(123));
    EXPECT_EQ(readFailure(), QStringLiteral("Исходный журнал истории недоступен"));
    // The file name carries thread-9 while thread-1 is being read.
    scriptThread(toStd(profile.path() + QStringLiteral("/sessions/rollout-thread-9.jsonl")));
    EXPECT_EQ(readFailure(), QStringLiteral("Исходный журнал истории недоступен"));

    // The link lies inside sessions, has thread-1 in its name and leads to the good journal, so
    // being a link is the only thing left to refuse it for.
    const QString linkedFile = profile.path() + QStringLiteral("/sessions/link-thread-1.jsonl");
    QFile::link(good, linkedFile);
    scriptThread(toStd(linkedFile));
    EXPECT_EQ(readFailure(), QStringLiteral("Исходный журнал истории недоступен"));

    // The folder sessions_old begins with the same letters as sessions. A plain comparison of path
    // prefixes would let it in, so the check has to respect folder boundaries.
    const QString sibling = profile.journal(QStringLiteral("thread-1"), {taskEvent("task_started")}, QStringLiteral("sessions_old"));
    scriptThread(toStd(sibling));
    EXPECT_EQ(readFailure(), QStringLiteral("Исходный журнал вне профиля Codex"));

    // A linked folder on the way is fine when the journal resolves into the profile.
    const QString linkedFolder = profile.path() + QStringLiteral("/sessions/linked");
    QFile::link(profile.path() + QStringLiteral("/sessions/2026"), linkedFolder);
    scriptThread(toStd(linkedFolder + QStringLiteral("/12/14/") + QFileInfo(good).fileName()));
    EXPECT_EQ(read()["id"], "thread-1");

    // The archive folder counts as part of the profile too. This journal ends in a start while the
    // first one ends in a completion, so inProgress proves that the archived file was the one
    // scanned.
    const QString archived = profile.journal(QStringLiteral("thread-1"), {taskEvent("task_started")}, QStringLiteral("archived_sessions/2026"));
    scriptThread(toStd(archived));
    EXPECT_EQ(read()["turns"][1]["status"], "inProgress");
}

TEST_F(OfflineReaderTest, ThePrivateAgentIsGoneBeforeTheCallerHearsOnSuccessAndOnFailure)
{
    scriptThread(toStd(profile.journal(QStringLiteral("thread-1"), {taskEvent("task_complete")})));
    read();
    scriptThread(Json(5));
    EXPECT_EQ(readFailure(), QStringLiteral("Исходный журнал истории недоступен"));
    const std::vector<pid_t> pids = agentPids();
    // Two reads, one good and one failed, must have logged exactly two agents. Without this check
    // an empty list would make the loop below pass.
    ASSERT_EQ(pids.size(), 2u);
    // Signal 0 sends nothing and only asks whether the process exists. A child that has ended but
    // has not been waited for still exists, so the reader must also have reaped its agent.
    for (const pid_t pid : pids)
        EXPECT_NE(::kill(pid, 0), 0) << "agent " << pid << " outlived its read";
}

TEST_F(OfflineReaderTest, TheReadRunsInAThreadOfItsOwnWhileTheEventLoopGoesOn)
{
    const QString journal = profile.journal(QStringLiteral("thread-1"), {taskEvent("task_complete")});
    Json thread = Json{{"id", "thread-1"}, {"cwd", "/p"}, {"status", "idle"}, {"path", toStd(journal)}, {"turns", Json::array()}};
    script(Json::array({agentRule("thread/read", Json::array({Json{{"sleep", 700}}, answerWith(Json{{"thread", thread}})}))}));
    // On Linux this folder has one entry per thread of the process, which gives the baseline
    // before the read starts its worker.
    const int threadsBefore = int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
    int ticks = 0;
    int mostThreads = 0;
    QTimer timer;
    // The callback runs on the test's own thread, so it fires only while the event loop turns
    // during the read. It samples the thread count on each tick because the worker may be gone by
    // the time the read returns.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++ticks;
        mostThreads = std::max(mostThreads, int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()));
    });
    timer.start(20);
    EXPECT_EQ(read()["id"], "thread-1");
    // More than 20 ticks of 20 ms means the loop stayed alive for over 400 ms; the delay scripted
    // before the answer keeps the read going long enough for that.
    EXPECT_GT(ticks, 20);
    EXPECT_GT(mostThreads, threadsBefore);
}

TEST_F(OfflineReaderTest, QuittingWaitsForARunningReadAndItsAgent)
{
    const QString journal = profile.journal(QStringLiteral("thread-1"), {taskEvent("task_complete")});
    Json thread = Json{{"id", "thread-1"}, {"cwd", "/p"}, {"status", "idle"}, {"path", toStd(journal)}, {"turns", Json::array()}};
    script(Json::array({agentRule("thread/read", Json::array({Json{{"sleep", 500}}, answerWith(Json{{"thread", thread}})}))}));
    // The task starts running at the call, not when it is awaited, so the worker is counted on the
    // next line before the event loop has turned. Keeping the task lets its result be collected at
    // the end.
    QCoro::Task<Json> reading = OfflineHistoryReader::readNativeVisibleThread(kFakeAgent, dir.path(), QStringLiteral("thread-1"));
    EXPECT_EQ(OfflineHistoryWorker::running(), 1);
    // As the program quits: its event loop no longer runs, the wait is all there is.
    OfflineHistoryWorker::waitForAll(std::chrono::seconds(10));
    // The count has to fall to zero without any turn of the event loop, since nothing here has run
    // one.
    EXPECT_EQ(OfflineHistoryWorker::running(), 0);
    for (const pid_t pid : agentPids())
        EXPECT_NE(::kill(pid, 0), 0);
    // Once the loop runs again the caller still gets its answer: waiting for the worker does not
    // discard the result.
    EXPECT_EQ(runSync(std::move(reading), 10000)["id"], "thread-1");
}

TEST_F(OfflineReaderTest, TheCatalogueListsBothPassesOnceWithItsCursorsAndDefaults)
{
    // Only a and b are usable here. The entry with a numeric id and the bare string are to be
    // skipped without failing the page.
    const Json current1 = parseJson(R"({"data":[
        {"id":"a","cwd":"/w/a","name":"Первый","preview":"p","updatedAt":10},
        {"id":7,"cwd":"/w/number"},
        "not a thread",
        {"id":"b","updatedAt":11}],"nextCursor":"c1"})");
    const Json current2 = parseJson(R"({"data":[{"id":"c","cwd":5,"preview":null,"name":null,"updatedAt":12}],"nextCursor":null})");
    const Json archived = parseJson(R"({"data":[{"id":"a","cwd":"/w/a-archived"},{"id":"d","cwd":"/w/d","preview":"old"}],"nextCursor":null})");
    // The rules stand in the order of the expected requests: first current page, second current
    // page, then the archived pass.
    script(Json::array({answerRule("thread/list", current1, Json::array(), false),
                        answerRule("thread/list", current2, Json::array(), false),
                        answerRule("thread/list", archived, Json::array(), false)}));
    const Json list = runSync(OfflineHistoryReader::readNativeHistoryCatalog(kFakeAgent, dir.path(), QString()), 30000);
    // Thread a comes up in both passes and keeps its first, unarchived form with /w/a. Missing or
    // null fields get defaults: an empty cwd and preview, a null name and updatedAt. The numeric
    // cwd 5 becomes the text "5".
    EXPECT_EQ(list, parseJson(R"([
        {"id":"a","cwd":"/w/a","name":"Первый","preview":"p","updatedAt":10,"_archived":false},
        {"id":"b","cwd":"","name":null,"preview":"","updatedAt":11,"_archived":false},
        {"id":"c","cwd":"5","name":null,"preview":"","updatedAt":12,"_archived":false},
        {"id":"d","cwd":"/w/d","name":null,"preview":"old","updatedAt":null,"_archived":true}])"));
    const std::vector<Json> asked = listRequests();
    // A null cursor ends a pass, so two current pages and one archived page make three requests.
    // The archived pass must start without the cursor c1 of the pass before it. The comparison is
    // on text, so the order of the keys counts too.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(compactJson(asked[0]), R"({"limit":100,"sourceKinds":["vscode"],"archived":false})");
    EXPECT_EQ(compactJson(asked[1]), R"({"limit":100,"sourceKinds":["vscode"],"archived":false,"cursor":"c1"})");
    EXPECT_EQ(compactJson(asked[2]), R"({"limit":100,"sourceKinds":["vscode"],"archived":true})");
}

TEST_F(OfflineReaderTest, BadCataloguePagesFailAndTheExcludedFolderIsLeftOut)
{
    // Every page names the same next cursor. Following it would never end, so a cursor that
    // repeats has to fail the catalogue.
    script(Json::array({answerRule("thread/list", parseJson(R"({"data":[],"nextCursor":"same"})"))}));
    EXPECT_EQ(failureOf(OfflineHistoryReader::readNativeHistoryCatalog(kFakeAgent, dir.path(), QString()), 30000),
              QStringLiteral("Неверная страница каталога"));
    // Here data is an object where a list is expected, which gives a different failure from a bad
    // cursor.
    script(Json::array({answerRule("thread/list", parseJson(R"({"data":{"id":"x"}})"))}));
    EXPECT_EQ(failureOf(OfflineHistoryReader::readNativeHistoryCatalog(kFakeAgent, dir.path(), QString()), 30000),
              QStringLiteral("Каталог Codex недоступен"));

    // With /srv/private excluded, the folder itself and /srv/private/x drop out.
    // /srv/private-notes only shares the leading letters and must stay.
    const Json listed = parseJson(R"({"data":[{"id":"in","cwd":"/srv/private"},{"id":"below","cwd":"/srv/private/x"},
        {"id":"sibling","cwd":"/srv/private-notes"},{"id":"other","cwd":"/home/a"}],"nextCursor":null})");
    script(Json::array({answerRule("thread/list", listed, Json::array(), false),
                        answerRule("thread/list", parseJson(R"({"data":[],"nextCursor":null})"))}));
    const Json kept = runSync(OfflineHistoryReader::readNativeHistoryCatalog(kFakeAgent, dir.path(), QStringLiteral("/srv/private")), 30000);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0]["id"], "sibling");
    EXPECT_EQ(kept[1]["id"], "other");
    for (const pid_t pid : agentPids())
        EXPECT_NE(::kill(pid, 0), 0);
}

TEST(SessionJournal, TheAgentProfileFolderAndTheLastEventOfAFullParse)
{
    // An environment built this way starts empty and does not copy the one of the process, so no
    // variable means no folder. The variables are then added without removing earlier ones, so
    // each step shows the new one winning: HOME over USERPROFILE, CODEX_HOME over both. CODEX_HOME
    // is used as it is, without .codex added.
    QProcessEnvironment environment;
    EXPECT_EQ(SessionJournal::agentProfileFolder(environment), std::nullopt);
    environment.insert(QStringLiteral("USERPROFILE"), QStringLiteral("/u"));
    EXPECT_EQ(SessionJournal::agentProfileFolder(environment), QStringLiteral("/u/.codex"));
    environment.insert(QStringLiteral("HOME"), QStringLiteral("/h"));
    EXPECT_EQ(SessionJournal::agentProfileFolder(environment), QStringLiteral("/h/.codex"));
    environment.insert(QStringLiteral("CODEX_HOME"), QStringLiteral("/c"));
    EXPECT_EQ(SessionJournal::agentProfileFolder(environment), QStringLiteral("/c"));

    TempDir dir;
    dir.write(QStringLiteral("j.jsonl"), taskEvent("task_started") + "{broken\n" + taskEvent("task_complete"));
    // The same file is read both ways: with false the broken middle line is passed over and the
    // last event found, with true that line fails the scan although it names no task event.
    EXPECT_EQ(SessionJournal::lastTaskEvent(dir.file(QStringLiteral("j.jsonl")), false), QStringLiteral("task_complete"));
    EXPECT_FALSE(failureOf([&] { SessionJournal::lastTaskEvent(dir.file(QStringLiteral("j.jsonl")), true); }).isEmpty());
    // A task word inside a message is not an event.
    dir.write(QStringLiteral("k.jsonl"), taskEvent("task_complete") + journalLine("response_item", Json{{"text", "task_started"}}));
    EXPECT_EQ(SessionJournal::lastTaskEvent(dir.file(QStringLiteral("k.jsonl")), true), QStringLiteral("task_complete"));
    // Opening a pipe for reading normally blocks until a writer appears, and none ever does here.
    // The file type must be refused without such a wait, or the test would hang.
    ASSERT_EQ(::mkfifo(dir.file(QStringLiteral("fifo.jsonl")).toUtf8().constData(), 0600), 0);
    EXPECT_TRUE(failureOf([&] { SessionJournal::lastTaskEvent(dir.file(QStringLiteral("fifo.jsonl")), true); })
                    .contains(QStringLiteral("не является обычным файлом")));
}

} // namespace
