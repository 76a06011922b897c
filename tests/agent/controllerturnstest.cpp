// Threads and turns of the workspace controller against the scripted fake agent: what is
// sent, in which order and with which rules, how the journal brackets a turn, and what a
// lost or refused start leaves behind.

#include "failureof.h"
#include "controlleragent.h"

#include "agent/chatattachment.h"
#include "agent/visiblehistory.h"
#include "common/failure.h"
#include "tools/automationengine.h"

#include <QFileInfo>

using namespace tessary;
using namespace tessary::test;

namespace {

// Json keeps its keys in the order they were added, so comparing this list checks the order of the
// keys as well as their presence.
std::vector<std::string> keysOf(const Json &object)
{
    std::vector<std::string> keys;
    for (const auto &entry : object.items())
        keys.push_back(entry.key());
    return keys;
}

class TurnsTest : public ControllerAgent
{
};

} // namespace

// The project has no thread yet, so one send has to pass through the whole chain: create the
// thread, store its id, write the journal, ask for the turn and bind the journal to the turn in
// the answer.
TEST_F(TurnsTest, FirstSendStartsTheThreadThenJournalsAndStartsTheTurn)
{
    addProject(QStringLiteral("project-1"));
    controller->model = QStringLiteral("gpt-5.5");
    useJournal();
    const QString snapshot = dir.file(QStringLiteral("journal-at-start.json"));
    // The agent's actions run in order: it copies the journal file first and answers afterwards.
    // The copy therefore shows what was on disk when the request arrived, which could no longer be
    // read once the send is over.
    Json copy = Json::object();
    copy["copy"] = toStd(profile + QStringLiteral("/node-turn.json"));
    copy["to"] = toStd(snapshot);
    startAgent(Json::array({answerRule("thread/start", threadResult("th-1")),
                            agentRule("turn/start", Json::array({copy, writeAction(Json::parse(R"({"id":"$id","result":{"turn":{"id":"turn-1"}}})"))}))}));

    send(QStringLiteral("  Сделай страницу  "));

    const auto starts = requestsOf("thread/start");
    ASSERT_EQ(starts.size(), 1u);
    const Json &thread = starts[0]["params"];
    // The complete list of keys, so an extra one fails as well. No reasoning effort was chosen,
    // and none may appear.
    const std::vector<std::string> threadKeys = {"cwd", "sandbox", "approvalPolicy", "approvalsReviewer",
                                                 "developerInstructions", "model"};
    EXPECT_EQ(keysOf(thread), threadKeys);
    EXPECT_EQ(thread["cwd"], toStd(profile + QStringLiteral("/projects/project-1")));
    EXPECT_EQ(thread["developerInstructions"], toStd(TessaryController::developerInstructions()));
    EXPECT_EQ(thread["model"], "gpt-5.5");

    const auto turns = requestsOf("turn/start");
    ASSERT_EQ(turns.size(), 1u);
    // "CWD" stands for the project's folder, which is known only at run time. It occurs twice, as
    // the working folder and as the only writable root, so the loop below replaces each occurrence
    // before the texts are compared.
    const Json expected = Json::parse(R"({"threadId":"th-1","input":[{"type":"text","text":"Сделай страницу"}],)"
                                      R"("cwd":"CWD","approvalPolicy":"on-request","sandboxPolicy":{"type":"workspaceWrite",)"
                                      R"("writableRoots":["CWD"],"networkAccess":false,"excludeTmpdirEnvVar":true,)"
                                      R"("excludeSlashTmp":true},"model":"gpt-5.5"})");
    std::string text = expected.dump();
    const std::string cwd = toStd(profile + QStringLiteral("/projects/project-1"));
    for (std::size_t at; (at = text.find("CWD")) != std::string::npos;)
        text.replace(at, 3, cwd);
    // Comparing the dumped text fixes the order of the keys too, and shows that the blanks around
    // the typed message were trimmed before it was sent.
    EXPECT_EQ(turns[0]["params"].dump(), text);

    // Written pending before the agent was asked, bound to the turn after its answer.
    QFile atStart(snapshot);
    ASSERT_TRUE(atStart.open(QIODevice::ReadOnly));
    // The turn has no id until the agent answers, so the early entry holds null there. This is the
    // state that a lost start leaves on disk.
    EXPECT_EQ(atStart.readAll(), QByteArray(R"({"schema":1,"pending":true,"thread_id":"th-1","turn_id":null})"));
    EXPECT_EQ(journalBytes(), QByteArray(R"({"schema":1,"pending":true,"thread_id":"th-1","turn_id":"turn-1"})"));

    EXPECT_EQ(controller->project()->threadId, QStringLiteral("th-1"));
    EXPECT_EQ(controller->activeThreadId, QStringLiteral("th-1"));
    EXPECT_EQ(controller->turnId, QStringLiteral("turn-1"));
    // No userMessage item was streamed back, so the message has no item or turn id yet.
    EXPECT_EQ(messages(), Json::parse(R"([{"role":"user","text":"Сделай страницу"}])"));
    EXPECT_EQ(controller->project()->title, QStringLiteral("Сделай страницу"));
    EXPECT_FALSE(controller->uncertain);
    EXPECT_FALSE(controller->detail.has_value());
    // The projects file holds the new thread and message.
    QFile environment(controller->environmentFile());
    ASSERT_TRUE(environment.open(QIODevice::ReadOnly));
    const Json file = Json::parse(environment.readAll().toStdString());
    EXPECT_EQ(file["projects"][0]["threadId"], "th-1");
    EXPECT_EQ(file["projects"][0]["messages"].size(), 1u);
}

// Review wins over full access: with both set the agent still gets a read-only sandbox and has to
// ask for approval. Only full access without review gives "never" and an open sandbox.
TEST_F(TurnsTest, SandboxAndApprovalFollowFullAccessAndReview)
{
    struct Case {
        bool fullAccess;
        bool review;
        const char *approval;
        const char *sandbox;
        const char *phase;
    };
    const std::vector<Case> cases = {
        {false, false, "on-request", R"({"type":"workspaceWrite","writableRoots":["CWD"],"networkAccess":false,"excludeTmpdirEnvVar":true,"excludeSlashTmp":true})", "Codex работает над вашей задачей"},
        {true, false, "never", R"({"type":"dangerFullAccess"})", "Codex работает над вашей задачей"},
        {false, true, "on-request", R"({"type":"readOnly","networkAccess":false})", "Codex проверяет проект"},
        {true, true, "on-request", R"({"type":"readOnly","networkAccess":false})", "Codex проверяет проект"},
    };
    // A folder of the user's own: no developer instructions for its thread.
    const QString root = QFileInfo(dir.path()).canonicalFilePath() + QStringLiteral("/root");
    const QString folder = root + QStringLiteral("/site");
    QDir().mkpath(folder);
    // The folder must lie under one of the allowed project roots to serve as a project of its own.
    controller->projectRoots = QStringList{root};
    addProject(QStringLiteral("folder-1"), folder);
    // Each turn ends at once, so the next send is admitted.
    const Json ended = notification("turn/completed", Json::parse(R"({"threadId":"th-1","turn":{"id":"$idText","status":"completed"}})"));
    // "$idText" is filled in from the request's id, so each of the four turns gets its own id and
    // the streamed end names the same turn as the answer.
    startAgent(Json::array({answerRule("thread/start", threadResult("th-1")),
                            answerRule("turn/start", Json::parse(R"({"turn":{"id":"$idText"}})"), Json::array({writeAction(ended)}))}));

    for (const Case &item : cases) {
        SCOPED_TRACE(std::string(item.approval) + " " + item.sandbox);
        SendOptions options;
        options.fullAccess = item.fullAccess;
        options.review = item.review;
        // The turn ends so soon that its working phase may already be replaced when send()
        // returns. Recording the phase at each notice keeps it, and the first notice is the one
        // checked.
        std::vector<QString> phases;
        auto watch = QObject::connect(controller.get(), &TessaryController::changed, controller.get(),
                                      [&] { phases.push_back(controller->phase); });
        send(QStringLiteral("задача"), options);
        // The slot refers to the local list of phases, so it must be disconnected before this pass
        // of the loop destroys the list.
        QObject::disconnect(watch);
        ASSERT_FALSE(phases.empty());
        EXPECT_EQ(phases.front(), QString::fromUtf8(item.phase));
        // The next case would be refused while busy is still set, so the turn's end has to arrive
        // first.
        ASSERT_TRUE(spinUntil([&] { return !controller->busy; }, 5000));
        const Json params = requestsOf("turn/start").back()["params"];
        EXPECT_EQ(params["approvalPolicy"], item.approval);
        std::string sandbox = item.sandbox;
        // Only the workspaceWrite case names a folder; the other sandboxes have nothing to
        // replace.
        if (const auto at = sandbox.find("CWD"); at != std::string::npos)
            sandbox.replace(at, 3, toStd(folder));
        EXPECT_EQ(params["sandboxPolicy"].dump(), sandbox);
    }
    // The thread was started once and not resumed again while it stayed active.
    ASSERT_EQ(requestsOf("thread/start").size(), 1u);
    EXPECT_TRUE(requestsOf("thread/resume").empty());
    EXPECT_FALSE(requestsOf("thread/start")[0]["params"].contains("developerInstructions"));
    EXPECT_EQ(requestsOf("turn/start").size(), cases.size());
}

TEST_F(TurnsTest, TaskContextReachesTheAgentButNotTheShownMessage)
{
    addProject(QStringLiteral("project-1"), std::nullopt, QStringLiteral("th-1"));
    controller->activeThreadId = QStringLiteral("th-1");
    startAgent(Json::array({answerRule("turn/start", turnResult("turn-1"))}));
    SendOptions options;
    options.taskContext = QStringLiteral("Только index.html");
    send(QStringLiteral("Проверь"), options);
    ASSERT_EQ(requestsOf("turn/start").size(), 1u);
    // The context follows the typed text after a blank line and a heading. The same heading is
    // what a rebuilt conversation uses to cut the context off again.
    EXPECT_EQ(requestsOf("turn/start")[0]["params"]["input"][0]["text"],
              toStd(QStringLiteral("Проверь\n\nУсловия выбранного учебного проекта (от приложения):\nТолько index.html")));
    EXPECT_EQ(messages().back()["text"], "Проверь");
    EXPECT_TRUE(requestsOf("thread/resume").empty());
}

// Each case breaks exactly one condition for a send. A refusal must be silent: no changed notice,
// no new phase, no message and no request to the agent.
TEST_F(TurnsTest, GuardsRefuseWithoutAnyChange)
{
    addProject(QStringLiteral("project-1"), std::nullopt, QStringLiteral("th-1"));
    startAgent(Json::array());
    // The text has a usable default, so only the case about blanks has to give its own.
    struct Case {
        const char *name;
        std::function<void()> set;
        QString text = QStringLiteral("задача");
    };
    const std::vector<Case> cases = {
        {"busy", [&] { controller->busy = true; }},
        {"connecting", [&] { controller->connecting = true; }},
        {"uncertain", [&] { controller->uncertain = true; }},
        {"pending journal", [&] { controller->hasUnconfirmedTurn = [] { return true; }; }},
        {"switching", [&] { controller->switchingProject = true; }},
        {"not connected", [&] { controller->connected = false; }},
        {"signed out", [&] { controller->authenticated = false; }},
        {"no project", [&] { controller->selectedId.reset(); }},
        {"only blanks", [] {}, QStringLiteral("   \n ")},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        // All the conditions are put back to the admitting state before one is broken. Without
        // this the first case's busy flag would refuse the later ones, and they would pass for the
        // wrong reason.
        controller->busy = controller->connecting = controller->uncertain = controller->switchingProject = false;
        controller->connected = controller->authenticated = true;
        controller->hasUnconfirmedTurn = nullptr;
        controller->selectedId = QStringLiteral("project-1");
        // A text that the controller itself does not use, so that any write to the phase shows.
        controller->phase = QStringLiteral("как было");
        item.set();
        int notified = 0;
        auto watch = QObject::connect(controller.get(), &TessaryController::changed, controller.get(), [&] { ++notified; });
        send(item.text);
        QObject::disconnect(watch);
        EXPECT_EQ(notified, 0);
        EXPECT_EQ(controller->phase, QStringLiteral("как было"));
        // Read from the project list rather than through the selection, because one case clears
        // the selection.
        EXPECT_TRUE(controller->projects.first()->messages.empty());
    }
    // A request that slipped through would need time to reach the agent and be recorded, so the
    // absence is checked after a pause.
    tessary::test::spin(100);
    EXPECT_TRUE(requestsOf("turn/start").empty());
    EXPECT_TRUE(requestsOf("thread/resume").empty());
}

TEST_F(TurnsTest, TimedOutStartStaysUncertainAndIsNeverSentAgain)
{
    addProject(QStringLiteral("project-1"));
    useJournal();
    // The agent takes the start and never answers it.
    startAgent(Json::array({answerRule("thread/start", threadResult("th-1")), agentRule("turn/start", Json::array(), true)}));
    // Set only after the agent is connected, so that the connection is not held to the short
    // limit. Within the send, the silent turn/start is what runs into it.
    controller->bridge->setRequestTimeout(std::chrono::milliseconds(400));

    send(QStringLiteral("задача"));

    // A timeout proves neither that the turn began nor that it did not. So busy and uncertain both
    // stay set, and the journal stays pending without a turn id.
    EXPECT_TRUE(controller->uncertain);
    EXPECT_TRUE(controller->busy);
    EXPECT_EQ(controller->phase, QStringLiteral("Codex работает над вашей задачей"));
    EXPECT_EQ(controller->detail, TessaryController::startUncertainText());
    EXPECT_FALSE(controller->turnId.has_value());
    EXPECT_EQ(journalBytes(), QByteArray(R"({"schema":1,"pending":true,"thread_id":"th-1","turn_id":null})"));

    // A retry of the same instruction is refused by the guards, even once busy is cleared.
    send(QStringLiteral("задача"));
    // The flags are cleared one after the other to show that each remaining guard is enough. The
    // first retry meets busy and uncertain, the second only uncertain, and the third only the
    // pending journal.
    controller->busy = false;
    send(QStringLiteral("задача"));
    controller->uncertain = false;
    send(QStringLiteral("задача"));
    tessary::test::spin(100);
    EXPECT_EQ(requestsOf("turn/start").size(), 1u);
    // The refused retries did not add their text to the conversation either.
    EXPECT_EQ(messages().size(), 1u);
}

TEST_F(TurnsTest, AStartTheAgentRefusesSettlesTheJournalAndTheNextSendGoes)
{
    addProject(QStringLiteral("project-1"));
    useJournal();
    // The two turn/start rules serve one request each, in this order: the first send gets the
    // error and the second gets turn-2.
    startAgent(Json::array({answerRule("thread/start", threadResult("th-1")),
                            errorRule("turn/start", "model gpt-x is not available"),
                            answerRule("turn/start", turnResult("turn-2"))}));

    send(QStringLiteral("первая"));

    EXPECT_EQ(controller->phase, QStringLiteral("Задача не началась"));
    ASSERT_TRUE(controller->detail.has_value());
    // Only part of the text is checked, as the detail may hold more than the agent's own words.
    EXPECT_TRUE(controller->detail->contains(QStringLiteral("model gpt-x is not available")));
    EXPECT_FALSE(controller->busy);
    EXPECT_FALSE(controller->uncertain);
    // The refusal proves the turn never began: the journal is settled, not left pending.
    EXPECT_EQ(journalBytes(), QByteArray(R"({"schema":1,"pending":false})"));
    EXPECT_FALSE(controller->hasUnconfirmedTurn());

    send(QStringLiteral("вторая"));
    EXPECT_EQ(requestsOf("turn/start").size(), 2u);
    EXPECT_EQ(controller->turnId, QStringLiteral("turn-2"));
    EXPECT_EQ(journalBytes(), QByteArray(R"({"schema":1,"pending":true,"thread_id":"th-1","turn_id":"turn-2"})"));
}

// Unlike a refusal, a lost connection settles nothing. Unlike a timeout, it releases busy, so the
// pending journal is what still blocks a second start.
TEST_F(TurnsTest, AnAgentLostDuringTheStartLeavesTheTurnPending)
{
    // No answer at all is no proof: the agent may have begun the turn before it went.
    addProject(QStringLiteral("project-1"));
    useJournal();
    // Instead of answering turn/start the agent process exits, which closes the connection while
    // the request is open.
    startAgent(Json::array({answerRule("thread/start", threadResult("th-1")),
                            agentRule("turn/start", Json::array({Json::parse(R"({"exit":3})")}))}));

    send(QStringLiteral("задача"));

    EXPECT_FALSE(controller->busy);
    EXPECT_EQ(journalBytes(), QByteArray(R"({"schema":1,"pending":true,"thread_id":"th-1","turn_id":null})"));
    EXPECT_TRUE(controller->hasUnconfirmedTurn());
}

TEST_F(TurnsTest, ASecondSendDuringTheFirstStartIsRefused)
{
    addProject(QStringLiteral("project-1"));
    // No journal: only the send's own guard keeps the second one out once the thread step
    // has let busy go false.
    const Json slow = Json::parse(R"({"sleep":400})");
    // The answer is held back for 400 ms, which keeps the first start open long enough to try the
    // others.
    startAgent(Json::array({answerRule("thread/start", threadResult("th-1")),
                            agentRule("turn/start", Json::array({slow, writeAction(Json::parse(R"({"id":"$id","result":{"turn":{"id":"turn-1"}}})"))}), true)}));
    // The send is started but not waited for. The returned task must be kept and finished by
    // runSync below, after the attempts made in between.
    auto first = controller->send(QStringLiteral("первая"));
    // Waiting until the agent has the request places the second send after the thread step and
    // inside the open start.
    ASSERT_TRUE(spinUntil([&] { return !requestsOf("turn/start").empty(); }, 10000));
    EXPECT_FALSE(controller->busy); // the thread step found no running turn
    // Neither a second send nor a scheduled run gets in meanwhile.
    ScheduledJob job;
    job.projectId = QStringLiteral("project-1");
    job.threadId = QStringLiteral("th-1");
    EXPECT_FALSE(controller->canRun(job));
    send(QStringLiteral("вторая"));
    runSync(std::move(first), 10000);
    EXPECT_EQ(requestsOf("turn/start").size(), 1u);
    EXPECT_EQ(messages(), Json::parse(R"([{"role":"user","text":"первая"}])"));
    EXPECT_EQ(controller->turnId, QStringLiteral("turn-1"));
    // The same job is admitted once the send is over, so it was the open start that refused it
    // before and not its project or thread.
    EXPECT_TRUE(controller->canRun(job));
}

TEST_F(TurnsTest, AResumedThreadWhoseRecordIsGone)
{
    // A project without confirmed messages silently gets a new thread, also on the send
    // that has just added its first user message.
    addProject(QStringLiteral("empty"), std::nullopt, QStringLiteral("gone"));
    // The refused resume is followed by one thread/start, whose id replaces "gone" in the project,
    // and the send then goes on with its turn without telling the user.
    startAgent(Json::array({errorRule("thread/resume", "no rollout found for thread id gone"),
                            answerRule("thread/start", threadResult("th-new")), answerRule("turn/start", turnResult("turn-1"))}));
    send(QStringLiteral("задача"));
    EXPECT_EQ(controller->project()->threadId, QStringLiteral("th-new"));
    ASSERT_EQ(requestsOf("thread/resume").size(), 1u);
    EXPECT_EQ(requestsOf("thread/resume")[0]["params"]["threadId"], "gone");
    ASSERT_EQ(requestsOf("thread/start").size(), 1u);
    // The new thread is asked for from scratch, with no trace of the lost id in the request.
    EXPECT_FALSE(requestsOf("thread/start")[0]["params"].contains("threadId"));
    EXPECT_EQ(requestsOf("turn/start").size(), 1u);
}

TEST_F(TurnsTest, AResumedThreadWhoseRecordIsGoneKeepsAConversation)
{
    auto item = addProject(QStringLiteral("talked"), std::nullopt, QStringLiteral("gone"));
    // The item id marks this message as one the agent has confirmed. That is the difference from
    // the test before: a new thread would silently drop what was said, so the send has to fail
    // instead.
    item->messages.push_back(Json::parse(R"({"role":"user","text":"раньше","itemId":"u0"})"));
    // thread/start has an answer ready although it must not be asked for. A wrong replacement
    // would thus succeed and be caught by the checks below.
    startAgent(Json::array({errorRule("thread/resume", "no rollout found for thread id gone"),
                            answerRule("thread/start", threadResult("th-new"))}));
    send(QStringLiteral("задача"));
    EXPECT_EQ(controller->phase, QStringLiteral("Задача не началась"));
    ASSERT_TRUE(controller->detail.has_value());
    EXPECT_TRUE(controller->detail->contains(QStringLiteral("no rollout found")));
    EXPECT_FALSE(controller->busy);
    // The project keeps its old thread id, so the link to the conversation is not lost with the
    // failed send.
    EXPECT_EQ(controller->project()->threadId, QStringLiteral("gone"));
    EXPECT_TRUE(requestsOf("thread/start").empty());
    EXPECT_TRUE(requestsOf("turn/start").empty());
}

TEST_F(TurnsTest, AStartRefusedByAPendingJournalDoesNotReachTheAgent)
{
    addProject(QStringLiteral("project-1"), std::nullopt, QStringLiteral("th-1"));
    controller->activeThreadId = QStringLiteral("th-1");
    // The journal on disk belongs to another thread, th-0, and must be there before the journal is
    // opened. A pending turn blocks a new one whatever thread it is in.
    dir.write(QStringLiteral("studio/node-turn.json"), R"({"schema":1,"pending":true,"thread_id":"th-0","turn_id":null})");
    useJournal();
    controller->hasUnconfirmedTurn = nullptr; // let the send reach its journal step
    startAgent(Json::array({answerRule("turn/start", turnResult("turn-1"))}));
    send(QStringLiteral("задача"));
    EXPECT_EQ(controller->phase, QStringLiteral("Задача не началась"));
    // The text comes from the turn guard itself, which shows that the refusal was made in the
    // journal step and not earlier.
    EXPECT_EQ(controller->detail, NativeTurnGuard::pendingText());
    EXPECT_FALSE(controller->busy);
    tessary::test::spin(100);
    EXPECT_TRUE(requestsOf("turn/start").empty());
}

// The agent's record of the thread is turned back into messages. Four items give three messages,
// since reasoning is not shown, and what only the stored message knew is merged in.
TEST_F(TurnsTest, RebuildFromTheThreadsTurns)
{
    auto item = addProject(QStringLiteral("project-1"), std::nullopt, QStringLiteral("th-1"));
    // The id is computed from t1, the item type and a1, just as for the agent's record below, so
    // the stored message and the rebuilt one share it.
    const QString archive = visibleMessageId(QStringLiteral("t1"), Json("agentMessage"), QStringLiteral("a1"));
    item->messages = Json::array();
    // The stored text differs from the agent's on purpose, and only the stored copy has a phase.
    // The rebuilt message must take "Готово" from the agent and final_answer from here.
    Json stored = Json::parse(R"({"role":"assistant","itemId":"a1","text":"старое","phase":"final_answer"})");
    stored["archive_item_id"] = toStd(archive);
    item->messages.push_back(stored);
    const Json turns = Json::parse(R"([
        {"id":"t1","status":"completed","items":[
            {"type":"userMessage","id":"u1","content":[{"type":"text","text":"Сделай"},{"type":"image","url":"x"},
                {"type":"text","text":"сайт\n\nУсловия выбранного учебного проекта (от приложения):\nсекрет"}]},
            {"type":"reasoning","id":"r1"},
            {"type":"agentMessage","id":"a1","text":"Готово"}]},
        {"id":"t2","status":"inProgress","items":[{"type":"agentMessage","id":"a2","phase":"commentary"}]}])");
    startAgent(Json::array({answerRule("thread/resume", threadResult("th-1", turns))}));

    // True means that the thread has a turn still running, here t2. The test after this one gets
    // false for a thread whose only turn has ended.
    EXPECT_TRUE(runSync(controller->_ensureThread(), 10000));

    const Json rebuilt = messages();
    ASSERT_EQ(rebuilt.size(), 3u);
    EXPECT_EQ(rebuilt[0]["role"], "user");
    // The text parts are joined with a line break, the image is skipped, and the text from the
    // context heading on is cut. "Сделай" and "сайт" remain, and the task context does not show up
    // in the conversation.
    EXPECT_EQ(rebuilt[0]["text"], "Сделай\nсайт");
    EXPECT_EQ(rebuilt[0]["archive_item_id"], toStd(visibleMessageId(QStringLiteral("t1"), Json("userMessage"), QStringLiteral("u1"))));
    EXPECT_EQ(keysOf(rebuilt[1]), (std::vector<std::string>{"role", "itemId", "native_turn_id", "archive_item_id", "text", "phase", "streaming"}));
    EXPECT_EQ(rebuilt[1]["text"], "Готово");
    EXPECT_EQ(rebuilt[1]["phase"], "final_answer"); // kept from the stored message
    EXPECT_EQ(rebuilt[1]["streaming"], false);
    // The running turn's item has no text yet. It still becomes a message, with an empty string,
    // so later pieces have something to append to.
    EXPECT_EQ(rebuilt[2]["text"], "");
    EXPECT_EQ(rebuilt[2]["phase"], "commentary");
    EXPECT_TRUE(controller->busy);
    EXPECT_EQ(controller->turnId, QStringLiteral("t2"));
    EXPECT_EQ(controller->phase, QStringLiteral("Codex продолжает предыдущую задачу"));
    const Json params = requestsOf("thread/resume")[0]["params"];
    EXPECT_EQ(params["threadId"], "th-1");
    // A resume passes the thread id after its other settings, and the order of keys is part of
    // what is checked.
    EXPECT_EQ(keysOf(params).back(), "threadId");
}

TEST_F(TurnsTest, AFinishedTurnFoundOnResumeSettlesTheJournal)
{
    addProject(QStringLiteral("project-1"), std::nullopt, QStringLiteral("th-1"));
    // The file has to be written before the journal is opened. Together with the turn id and the
    // uncertain flag below it gives the state after a lost connection during turn t1.
    dir.write(QStringLiteral("studio/node-turn.json"), R"({"schema":1,"pending":true,"thread_id":"th-1","turn_id":"t1"})");
    useJournal();
    controller->turnId = QStringLiteral("t1");
    controller->uncertain = true;
    const Json turns = Json::parse(R"([{"id":"t1","status":"interrupted","items":[]}])");
    startAgent(Json::array({answerRule("thread/resume", threadResult("th-1", turns))}));
    // The agent's record shows that t1 was interrupted. That counts as an end like any other, so
    // the journal, the turn id and the doubt are all cleared without a turn event.
    EXPECT_FALSE(runSync(controller->_ensureThread(), 10000));
    EXPECT_EQ(journalBytes(), QByteArray(R"({"schema":1,"pending":false})"));
    EXPECT_FALSE(controller->turnId.has_value());
    EXPECT_FALSE(controller->uncertain);
    EXPECT_FALSE(controller->busy);
}

TEST_F(TurnsTest, AnswerPassesOnlyAllowedDecisions)
{
    addProject(QStringLiteral("project-1"), std::nullopt, QStringLiteral("th-1"));
    startAgent(Json::array());
    const Json approval = Json::parse(R"({"id":0,"method":"item/commandExecution/requestApproval","params":{"threadId":"th-1"}})");
    const Json question = Json::parse(R"({"id":1,"method":"item/tool/requestUserInput","params":{"threadId":"th-1"}})");
    // The queue is filled by hand, so the checks do not depend on the agent asking first.
    controller->requests = Json::array({approval, question});
    // Each result breaks one rule: a decision that is not allowed, an extra key, a decision that
    // is not a string, the shape meant for questions, and a bare string instead of an object.
    const std::vector<Json> refused = {
        Json::parse(R"({"decision":"acceptForSession"})"), Json::parse(R"({"decision":"accept","extra":1})"),
        Json::parse(R"({"decision":true})"), Json::parse(R"({"answers":{}})"), Json::parse(R"("accept")")};
    for (const Json &result : refused) {
        SCOPED_TRACE(result.dump());
        EXPECT_THROW(controller->answer(approval, result), Failure);
    }
    // The answers to a question must be strings, so the number 1 is refused even though the shape
    // around it is right.
    EXPECT_THROW(controller->answer(question, Json::parse(R"({"answers":{"q1":{"answers":[1]}}})")), Failure);
    // A refused result must not use up the request: both stay in the queue and can still be
    // answered.
    EXPECT_EQ(controller->requests.size(), 2u);

    controller->answer(approval, Json::parse(R"({"decision":"decline"})"));
    controller->answer(question, Json::parse(R"({"answers":{"q1":{"answers":["Да"]}}})"));
    EXPECT_TRUE(controller->requests.empty());
    EXPECT_EQ(controller->phase, QStringLiteral("Ответ отправлен Codex"));
    // A second answer to the same request is sent again.
    controller->answer(approval, Json::parse(R"({"decision":"accept"})"));
    // Exactly three responses for three accepted calls. The six refused results before them sent
    // nothing, or they would stand first in this list.
    ASSERT_TRUE(spinUntil([&] { return responses().size() == 3; }, 5000));
    const auto sent = responses();
    EXPECT_EQ(sent[0].dump(), R"({"id":0,"result":{"decision":"decline"}})");
    EXPECT_EQ(sent[1].dump(), R"({"id":1,"result":{"answers":{"q1":{"answers":["Да"]}}}})");
    EXPECT_EQ(sent[2].dump(), R"({"id":0,"result":{"decision":"accept"}})");
}

TEST_F(TurnsTest, InterruptAsksTheAgentToStopTheTurn)
{
    addProject(QStringLiteral("project-1"), std::nullopt, QStringLiteral("th-1"));
    startAgent(Json::array({answerRule("turn/interrupt", Json::object())}));
    controller->turnId = QStringLiteral("turn-7");
    runSync(controller->interrupt(), 10000);
    ASSERT_EQ(requestsOf("turn/interrupt").size(), 1u);
    EXPECT_EQ(requestsOf("turn/interrupt")[0]["params"].dump(), R"({"threadId":"th-1","turnId":"turn-7"})");
    EXPECT_EQ(controller->phase, QStringLiteral("Останавливаем задачу…"));
    // The call only asks for a stop. The turn id stays until the agent reports the turn's end, so
    // a late end can still be matched to it.
    EXPECT_EQ(controller->turnId, QStringLiteral("turn-7"));

    // Without a turn there is nothing to stop but the agent itself.
    controller->turnId.reset();
    runSync(controller->interrupt(), 10000);
    // With no turn to name, no second turn/interrupt can be sent; the agent process is stopped and
    // the controller counts as disconnected.
    EXPECT_FALSE(controller->bridge->isStarted());
    EXPECT_FALSE(controller->connected);
}

TEST_F(TurnsTest, ModelPreferences)
{
    // m-hidden is in the list but marked hidden, so it must be refused just like an unknown model.
    // m1 offers only low and high, which makes "max" invalid.
    controller->models = Json::parse(R"([{"model":"m-hidden","hidden":true,"supportedReasoningEfforts":[]},
        {"model":"m1","supportedReasoningEfforts":[{"reasoningEffort":"low"},{"reasoningEffort":"high"}]}])");
    EXPECT_EQ(failureOf(controller->setModelPreferences(QStringLiteral("m-hidden"), std::nullopt)),
              QStringLiteral("Модель недоступна на этом компьютере"));
    EXPECT_EQ(failureOf(controller->setModelPreferences(QStringLiteral("m1"), QStringLiteral("max"))),
              QStringLiteral("Уровень рассуждения недоступен для модели"));
    // Without a project only the default model changes.
    runSync(controller->setModelPreferences(QStringLiteral("m1"), QStringLiteral("high")), 5000);
    EXPECT_EQ(controller->model, QStringLiteral("m1"));
    auto item = addProject(QStringLiteral("project-1"));
    // An effort set beforehand shows that passing none clears the project's choice instead of
    // leaving "low" in place.
    item->effort = QStringLiteral("low");
    runSync(controller->setModelPreferences(QStringLiteral("m1"), std::nullopt), 5000);
    EXPECT_EQ(item->model, QStringLiteral("m1"));
    EXPECT_FALSE(item->effort.has_value());
    // The model is valid here, so the refusal can only come from the running task.
    controller->busy = true;
    EXPECT_EQ(failureOf(controller->setModelPreferences(QStringLiteral("m1"), std::nullopt)),
              QStringLiteral("Дождитесь завершения задачи"));
}

TEST_F(TurnsTest, AScheduledRunIsAdmittedBoundAndCompleted)
{
    addProject(QStringLiteral("project-1"), std::nullopt, QStringLiteral("th-1"));
    controller->activeThreadId = QStringLiteral("th-1");
    useJournal();
    const Json ended = notification("turn/completed", Json::parse(R"({"threadId":"th-1","turn":{"id":"turn-1","status":"completed"}})"));
    startAgent(Json::array({answerRule("turn/start", turnResult("turn-1"), Json::array({writeAction(ended)}))}));
    AutomationEngine *engine = controller->automations();
    // The clock's value is shared between the test and the engine's function, so the test can move
    // time forward while the engine keeps a valid pointer.
    auto now = std::make_shared<QDateTime>(QDateTime::currentDateTimeUtc());
    engine->setClock([now] { return *now; });
    // The job is due in 60 seconds. The clock is then moved by 120, which leaves it one minute
    // overdue when tick() looks at it, with no real waiting.
    engine->add(std::nullopt, now->addSecs(60), QStringLiteral("project-1"), QStringLiteral("Проверь сайт"),
                QStringLiteral("th-1"), QStringLiteral("Проверка"));
    *now = now->addSecs(120);

    runSync(engine->tick(), 15000);
    // The run counts as completed only when the turn's end has arrived, and that may come after
    // tick() has returned.
    ASSERT_TRUE(spinUntil([&] { return !engine->runs().isEmpty() && engine->runs().first().status() == QStringLiteral("completed"); }, 10000));

    const ScheduledRun run = engine->runs().first();
    EXPECT_EQ(run.turnId(), QStringLiteral("turn-1"));
    ASSERT_EQ(requestsOf("turn/start").size(), 1u);
    const Json params = requestsOf("turn/start")[0]["params"];
    EXPECT_EQ(params["approvalPolicy"], "on-request");
    // A scheduled run goes out with the same limits as a review, read-only and without network,
    // since nobody may be there to watch it.
    EXPECT_EQ(params["sandboxPolicy"].dump(), R"({"type":"readOnly","networkAccess":false})");
    EXPECT_EQ(params["input"][0]["text"], "Проверь сайт");
    EXPECT_EQ(journalBytes(), QByteArray(R"({"schema":1,"pending":false})"));
}

TEST_F(TurnsTest, AScheduledRunThatIsNoLongerAdmittedOrFindsATurnRunning)
{
    // threadActive decides how far the send gets. An active thread skips the resume, so the
    // unknown run is refused at admission; an inactive one is resumed first, and the running turn
    // t0 is found before that.
    struct Case {
        const char *name;
        bool threadActive;
        const char *detail;
        bool uncertain;
    };
    const std::vector<Case> cases = {
        {"not admitted", true, "Расписание не разрешает запуск в изменившемся чате", false},
        {"turn running", false, "В выбранном чате уже выполняется задание", true},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        // Both cases need an untouched journal and an idle controller, which the case before would
        // not leave behind.
        TearDown();
        SetUp();
        addProject(QStringLiteral("project-1"), std::nullopt, QStringLiteral("th-1"));
        if (item.threadActive)
            controller->activeThreadId = QStringLiteral("th-1");
        useJournal();
        const Json running = Json::parse(R"([{"id":"t0","status":"inProgress","items":[]}])");
        startAgent(Json::array({answerRule("thread/resume", threadResult("th-1", running)), answerRule("turn/start", turnResult("turn-1"))}));
        SendOptions options;
        options.review = true;
        // The engine never created this run, so it cannot admit it. The turn/start rule has an
        // answer ready, and a send that slipped through would therefore be seen.
        options.automationRunId = QStringLiteral("run-unknown");
        send(QStringLiteral("Проверь"), options);
        EXPECT_EQ(controller->phase, QStringLiteral("Задача не началась"));
        EXPECT_EQ(controller->detail, QString::fromUtf8(item.detail));
        // Finding a foreign turn in the thread leaves the state in doubt, while a refused
        // admission is a clear result and does not.
        EXPECT_EQ(controller->uncertain, item.uncertain);
        EXPECT_FALSE(controller->busy);
        tessary::test::spin(100);
        EXPECT_TRUE(requestsOf("turn/start").empty());
        EXPECT_TRUE(journalBytes().isEmpty()); // nothing was begun
    }
}

TEST_F(TurnsTest, AttachmentsReachThePromptAndImagesTheInput)
{
    addProject(QStringLiteral("project-1"), std::nullopt, QStringLiteral("th-1"));
    controller->activeThreadId = QStringLiteral("th-1");
    const Json ended = notification("turn/completed", Json::parse(R"({"threadId":"th-1","turn":{"id":"$idText","status":"completed"}})"));
    // Every turn ends by itself, because the second send below would otherwise be refused as busy.
    startAgent(Json::array({answerRule("turn/start", Json::parse(R"({"turn":{"id":"$idText"}})"), Json::array({writeAction(ended)}))}));
    // One image and one text file, to show the difference: both are named in the prompt, but only
    // the image also becomes an input of its own.
    const Json attachments = Json::parse(R"([{"name":"фото.png","path":"/files/фото.png","id":null,"sender_id":null,"job_id":null},
        {"name":"план.txt","path":"/files/план.txt","id":null,"sender_id":null,"job_id":null}])");
    SendOptions options;
    options.attachments = attachments;
    send(QStringLiteral("Посмотри"), options);
    ASSERT_TRUE(spinUntil([&] { return !controller->busy; }, 5000));
    // Only blanks with an attachment still go, with the prompt's own opening sentence.
    SendOptions only;
    only.attachments = Json::array({attachments[1]});
    send(QStringLiteral("   "), only);

    // The expected prompts are built with the same function the send uses, so this test checks
    // which files and text go into them and not their full wording.
    QList<ChatAttachment> list;
    for (const Json &entry : attachments)
        list.append(ChatAttachment::fromJson(entry));
    const auto turns = requestsOf("turn/start");
    ASSERT_EQ(turns.size(), 2u);
    const Json input = turns[0]["params"]["input"];
    // Two entries are the prompt and the image; the text file adds none, which is why the second
    // turn has only one.
    ASSERT_EQ(input.size(), 2u);
    EXPECT_EQ(input[0]["text"], toStd(attachmentPrompt(QStringLiteral("Посмотри"), list)));
    EXPECT_EQ(input[1].dump(), R"({"type":"localImage","path":"/files/фото.png"})");
    EXPECT_EQ(turns[1]["params"]["input"].size(), 1u);
    EXPECT_EQ(turns[1]["params"]["input"][0]["text"], toStd(attachmentPrompt(QString(), QList<ChatAttachment>{list[1]})));
    EXPECT_TRUE(QString::fromStdString(turns[1]["params"]["input"][0]["text"].get<std::string>()).startsWith(QStringLiteral("Посмотри приложенные файлы.")));
    // The shown message lists only the file names under the typed text, not their paths or the
    // prompt. With nothing typed, the text before the line break is empty, so the second message
    // begins with the break.
    EXPECT_EQ(messages()[0]["text"], "Посмотри\n📎 фото.png, план.txt");
    EXPECT_EQ(messages()[1]["text"], "\n📎 план.txt");
}
