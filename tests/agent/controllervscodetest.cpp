// VS Code chats on the workspace controller, against the scripted fake agent as real child
// processes: the catalogue (through the connected agent and through the offline worker),
// reading one chat, the idle check over session journals, continuing a chat as a project
// with its undo, and the check before every task sent into a continued chat.

#include "agent/offlinehistoryworker.h"
#include "agent/rpcfailure.h"
#include "agent/tessarycontroller.h"
#include "common/failurekinds.h"
#include "common/isotime.h"

#include "controlleragent.h"
#include "failureof.h"
#include "journalfixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

namespace {

// Expected refusal text when a journal does not confirm that its last task ended. The idle check,
// continuing a chat and sending a task must all give exactly this wording, so a change in the
// controller's text breaks tests in three places.
const QString kNotIdle = QStringLiteral("У исходного чата нет подтверждённого завершения задачи");

// Builds a thread as the fake agent returns it: one turn holding a user message and a final
// answer. The journal argument becomes the thread's "path", and turnStatus sets only the turn's
// own status. The two can therefore disagree, which several tests use to see which one decides.
Json vscodeThread(const QString &id, const QString &cwd, const QString &journal, const char *turnStatus = "completed")
{
    Json thread = Json::object();
    thread["id"] = toStd(id);
    thread["cwd"] = toStd(cwd);
    thread["status"] = Json{{"type", "notLoaded"}};
    thread["path"] = toStd(journal);
    thread["name"] = "Сайт кафе";
    Json turn = Json::object();
    turn["id"] = "turn-1";
    turn["status"] = turnStatus;
    turn["items"] = Json::array({Json{{"type", "userMessage"}, {"id", "u1"}, {"content", Json::array({Json{{"type", "text"}, {"text", "Сделай меню"}}})}},
                                 Json{{"type", "agentMessage"}, {"id", "a1"}, {"text", "Меню готово"}, {"phase", "final_answer"}}});
    thread["turns"] = Json::array({turn});
    return thread;
}

class VscodeChatsTest : public ControllerAgent
{
protected:
    void SetUp() override
    {
        ControllerAgent::SetUp();
        // "cafe" lies under root and "elsewhere/shop" does not. Tests that put root into
        // projectRoots rely on this split to tell a folder that is already allowed from one that
        // needs confirmation.
        root = dir.path() + QStringLiteral("/work");
        chatFolder = root + QStringLiteral("/cafe");
        outside = dir.path() + QStringLiteral("/elsewhere/shop");
        QDir().mkpath(chatFolder);
        QDir().mkpath(outside);
        // Set on the controller instance itself, so a test that replaces the controller starts
        // without this value.
        controller->enginePath = kFakeAgent;
    }
    void TearDown() override
    {
        ControllerAgent::TearDown();
        // Offline reads run in child processes that may outlive the call that started them.
        // Waiting up to 10 seconds for the count to reach zero keeps one test's worker from
        // running on into the next test.
        EXPECT_TRUE(spinUntil([] { return OfflineHistoryWorker::running() == 0; }, 10000));
    }

    // A catalogue entry as a refresh builds it, for a chat in `folder`.
    Json entry(const QString &id, const QString &folder, bool canContinue)
    {
        // can_continue is taken from the caller and not worked out from the folder, so each test
        // has to pass the value that fits its roots. project_id must come from vscodeProjectId,
        // because a relayed selection names the chat by that id alone.
        Json chat = Json::object();
        chat["id"] = toStd(id);
        chat["project_id"] = toStd(TessaryController::vscodeProjectId(id));
        chat["directory"] = toStd(folder);
        chat["archived"] = false;
        chat["can_continue"] = canContinue;
        chat["name"] = "Кафе";
        chat["updated_at"] = 1700000000;
        chat["status"] = "unknown";
        chat["status_label"] = "Текущее выполнение в VS Code неизвестно";
        chat["messages"] = Json::array();
        return chat;
    }

    // The chat "chat-1" in `folder`, idle (its journal ends with a completed task).
    Json idleChat(const QString &folder, const char *lastEvent = "task_complete")
    {
        // The path is kept in the fixture so that a test can append events later and change the
        // chat's state on disk while the agent's scripted answer stays the same.
        journalPath = profileHome.journal(QStringLiteral("chat-1"), {taskEvent("task_started"), taskEvent(lastEvent)});
        // The turn stays "completed" whatever lastEvent is. With "task_started" the journal and
        // the thread contradict each other, and a refusal then has to come from the journal.
        return vscodeThread(QStringLiteral("chat-1"), folder, journalPath);
    }

    Json resumeAnswer(const Json &thread)
    {
        // Model and effort sit beside the thread, not inside it. The continuation test expects
        // both values to end up on the adopted project.
        Json answer = Json::object();
        answer["thread"] = thread;
        answer["model"] = "gpt-vscode";
        answer["reasoningEffort"] = "high";
        return answer;
    }

    // A selected project with a file, a request and a running preview: the view a failed
    // continuation must give back.
    std::shared_ptr<TessaryProject> previousProject()
    {
        // Leaves recognisable state in each part of the view: a selected project, an active
        // thread, one listed file and one work item. The file list is refreshed after index.html
        // is written, since the undo test later expects exactly that name in it.
        auto item = addProject(QStringLiteral("project-1"));
        item->threadId = QStringLiteral("thread-old");
        controller->activeThreadId = QStringLiteral("thread-old");
        QFile index(controller->projectDirectory() + QStringLiteral("/index.html"));
        index.open(QIODevice::WriteOnly);
        index.write("<h1>ok</h1>");
        index.close();
        runSync(controller->refreshFiles());
        controller->workItems = parseJson(R"([{"id":"w1"}])");
        return item;
    }

    void continueFails(const QString &expected, bool authorize = true)
    {
        // No folder is passed, so these calls test refusals that do not depend on which folder the
        // person confirmed.
        EXPECT_EQ(failureOf(controller->continueVscodeChat(QStringLiteral("chat-1"), authorize, std::nullopt), 30000),
                  expected);
    }

    // Holds the session journals that the scripted threads point to. Tests also rearrange its
    // sessions directory to check how a journal is located.
    AgentProfile profileHome;
    QString root;
    QString chatFolder;
    QString outside;
    QString journalPath;
};

TEST_F(VscodeChatsTest, TheConnectedRefreshBuildsTheCatalogueAndReadsChatsWithoutAPreview)
{
    controller->projectRoots = {root};
    auto bound = addProject(QStringLiteral("project-bound"));
    bound->threadId = QStringLiteral("chat-bound");
    const QString boundFolder = controller->projectDirectory();
    QString longName;
    // This character takes two UTF-16 units, so 200 copies give a QString of length 400. The
    // expected cut at 240 units keeps 120 whole characters and does not split a surrogate pair.
    for (int i = 0; i < 200; ++i)
        longName += QString::fromUtf8("𝄞");
    // The journal ends with an open task while the thread built below says its turn is completed.
    // The catalogue is expected to report "inProgress", so the journal outweighs the turn's
    // status.
    const QString readJournal = profileHome.journal(QStringLiteral("chat-read"), {taskEvent("task_started")});
    Json readable = vscodeThread(QStringLiteral("chat-read"), outside, readJournal);
    // Seven more replies make nine items with the original two. The catalogue keeps the last
    // eight, so the user's message drops out and "Меню готово" becomes the first. Each added text
    // has 2000 characters and is expected back cut to 1500.
    for (int i = 0; i < 7; ++i)
        readable["turns"][0]["items"].push_back(Json{{"type", "agentMessage"}, {"id", "more" + std::to_string(i)},
                                                      {"text", std::string(2000, 'x')}});
    const Json current = Json{{"data", Json::array({
                                           Json{{"id", "chat-in-root"}, {"cwd", toStd(chatFolder)}, {"name", toStd(longName)}, {"preview", "p"}, {"updatedAt", 11}, {"originator", "codex_vscode"}},
                                           // A conversation this program started itself: not a VS Code chat.
                                           Json{{"id", "chat-own"}, {"cwd", toStd(chatFolder)}, {"preview", "own"}, {"updatedAt", 11}, {"originator", "ai_tessary"}},
                                           Json{{"id", "chat-read"}, {"cwd", toStd(outside)}, {"preview", nullptr}, {"updatedAt", 12}},
                                           Json{{"id", "chat-no-folder"}, {"preview", ""}, {"updatedAt", 13}},
                                           Json{{"id", "chat-bound"}, {"cwd", toStd(boundFolder)}, {"preview", "b"}, {"updatedAt", 14}}})},
                              {"nextCursor", nullptr}};
    // "chat-in-root" is repeated here with another folder. The entry from the current listing must
    // win, so the chat keeps its name and stays unarchived. Five current entries less the
    // program's own one, plus "chat-old", make the five chats expected below.
    const Json archived = Json{{"data", Json::array({Json{{"id", "chat-in-root"}, {"cwd", "/gone"}, {"preview", "dup"}},
                                                     Json{{"id", "chat-old"}, {"cwd", toStd(outside)}, {"preview", "old"}, {"name", nullptr}}})},
                               {"nextCursor", nullptr}};
    // The two listing rules differ only in their answers, so their order matters: the controller
    // asks for current chats first and for archived ones second.
    startAgent(Json::array({answerRule("thread/list", current, Json::array(), false),
                            answerRule("thread/list", archived, Json::array(), false),
                            answerRule("thread/read", Json{{"thread", readable}})}));
    // The request log mixes the calls of both agent processes, so it cannot show which of them
    // asked. The id counter of the controller's own bridge can, by how far it moves during the
    // refresh.
    const qint64 asked = controller->bridge->nextId();
    runSync(controller->refreshVscodeChats(), 30000);

    const Json &chats = controller->vscodeChats;
    // Stops the test here on a wrong count, because the checks below index straight into the
    // array.
    ASSERT_EQ(chats.size(), 5u) << chats.dump();
    EXPECT_EQ(chats[0]["name"].get<std::string>(), longName.left(240).toStdString());
    EXPECT_EQ(chats[0]["can_continue"], true);
    EXPECT_EQ(chats[0]["archived"], false);
    EXPECT_EQ(chats[0]["project_id"], toStd(TessaryController::vscodeProjectId(QStringLiteral("chat-in-root"))));
    EXPECT_EQ(chats[1]["can_continue"], false);
    // The listing gave a null preview and no name, so the default title is used. The name inside
    // the thread that was read, "Сайт кафе", does not replace it.
    EXPECT_EQ(chats[1]["name"], "Чат VS Code");
    EXPECT_EQ(chats[1]["last_turn_status"], "inProgress");
    ASSERT_EQ(chats[1]["messages"].size(), 8u);
    EXPECT_EQ(chats[1]["messages"][0], parseJson(R"({"role":"assistant","text":"Меню готово","phase":"final_answer"})"));
    EXPECT_EQ(chats[1]["messages"][7]["text"].get<std::string>().size(), 1500u);
    EXPECT_EQ(chats[2]["directory"], "");
    EXPECT_EQ(chats[2]["can_continue"], false);
    EXPECT_EQ(chats[2]["name"], "");
    EXPECT_EQ(chats[3]["can_continue"], true);
    EXPECT_EQ(chats[4]["archived"], true);
    // A null name counts as missing and the preview takes its place.
    EXPECT_EQ(chats[4]["name"], "old");
    // Comparing the serialised text also fails on an extra or missing field. This entry was listed
    // but its conversation was not read into the catalogue, so it has an empty message list and no
    // last_turn_status.
    EXPECT_EQ(compactJson(chats[3]), compactJson(Json{{"id", "chat-bound"}, {"project_id", toStd(TessaryController::vscodeProjectId(QStringLiteral("chat-bound")))},
                                                     {"directory", toStd(boundFolder)}, {"archived", false}, {"can_continue", true},
                                                     {"name", "b"}, {"updated_at", 14}, {"status", "unknown"},
                                                     {"status_label", "Текущее выполнение в VS Code неизвестно"}, {"messages", Json::array()}}));
    EXPECT_EQ(controller->vscodeError, std::nullopt);
    ASSERT_TRUE(controller->vscodeCheckedAt.has_value());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$")).match(*controller->vscodeCheckedAt).hasMatch());
    const auto lists = requestsOf("thread/list");
    ASSERT_EQ(lists.size(), 2u);
    // A text comparison fixes the order of the keys as well as their values.
    EXPECT_EQ(compactJson(lists[0]["params"]), R"({"limit":100,"sourceKinds":["vscode"],"archived":false})");
    // The chat was read by a private agent: the studio's own agent got the two listings and
    // the selected project's title read (without turns), nothing more.
    EXPECT_EQ(controller->bridge->nextId(), asked + 3);
    // The title read is not awaited by the refresh and may reach the log after it has returned, so
    // the test waits for the second entry before looking at either.
    ASSERT_TRUE(spinUntil([&] { return requestsOf("thread/read").size() == 2; }, 5000));
    const auto reads = requestsOf("thread/read");
    EXPECT_EQ(reads[0]["params"]["threadId"], "chat-read");   // by the private agent
    EXPECT_EQ(reads[1]["params"], parseJson(R"({"threadId":"chat-bound","includeTurns":false})"));
}

TEST_F(VscodeChatsTest, OneRefreshAtATimeAndAStaleOneIsDropped)
{
    // The delay keeps the first refresh in flight while the second call is made. The same answer
    // serves both listings, and the repeated id "a" must collapse into one chat.
    const Json slow = Json::array({Json{{"sleep", 300}}, answerWith(Json{{"data", Json::array({Json{{"id", "a"}, {"preview", "x"}}})}, {"nextCursor", nullptr}})});
    startAgent(Json::array({agentRule("thread/list", slow, true)}));
    // A QCoro task starts running when it is called, not when it is awaited. The first refresh is
    // therefore already under way when the next line asks for another.
    QCoro::Task<> first = controller->refreshVscodeChats();
    runSync(controller->refreshVscodeChats(), 5000);   // returns at once
    EXPECT_TRUE(controller->vscodeLoading());
    runSync(std::move(first), 10000);
    EXPECT_EQ(controller->vscodeChats.size(), 1u);
    // One refresh makes two listings, current and archived. A second refresh running alongside
    // would have made four.
    EXPECT_EQ(requestsOf("thread/list").size(), 2u);

    QCoro::Task<> dropped = controller->refreshVscodeChats();
    // Disconnecting while the listing is still delayed makes that refresh stale. Its answer must
    // not refill the list, and the loading flag must still be cleared.
    controller->disconnectAgent();
    runSync(std::move(dropped), 10000);
    EXPECT_TRUE(controller->vscodeChats.empty());
    EXPECT_FALSE(controller->vscodeLoading());
}

TEST_F(VscodeChatsTest, WithoutTheAgentTheWorkerListsAndAFailedRefreshKeepsTheList)
{
    // The scenario goes through a file and the environment instead of startAgent, so the
    // controller stays disconnected and has to use the offline worker. The child process inherits
    // the variable.
    dir.write(QStringLiteral("scenario.json"), QByteArray::fromStdString(Json::array({
        answerRule("thread/list", Json{{"data", Json::array({Json{{"id", "offline-1"}, {"cwd", toStd(outside)}, {"preview", "hi"}}})}, {"nextCursor", nullptr}})}).dump()));
    qputenv("FAKE_AGENT_SCENARIO", dir.file(QStringLiteral("scenario.json")).toUtf8());
    runSync(controller->refreshVscodeChats(), 30000);
    ASSERT_EQ(controller->vscodeChats.size(), 1u);
    EXPECT_EQ(controller->vscodeChats[0]["id"], "offline-1");
    // Shows that the list came from the worker and that the refresh did not start the controller's
    // own agent as a side effect.
    EXPECT_FALSE(controller->bridge->isStarted());
    const auto checked = controller->vscodeCheckedAt;

    // No reader anywhere: the list and its time stay, the error shows.
    controller->enginePath.reset();
    // Clearing the configured path is not enough on a machine with an engine installed, so PATH,
    // HOME and the runtime directory are pointed into the test directory too.
    ScopedEnv path("PATH", dir.path().toUtf8());
    ScopedEnv home("HOME", dir.path().toUtf8());
    ScopedEnv runtime("TESSARY_CODEX_RUNTIME_DIR", dir.file(QStringLiteral("none")).toUtf8());
    runSync(controller->refreshVscodeChats(), 30000);
    EXPECT_EQ(controller->vscodeError, QStringLiteral("Не удалось обновить чаты VS Code"));
    EXPECT_EQ(controller->vscodeChats.size(), 1u);
    EXPECT_EQ(controller->vscodeCheckedAt, checked);
}

TEST_F(VscodeChatsTest, ReadingAChatChecksItsIdBeforeAnyWorkerAndItsFolderAfter)
{
    controller->vscodeChats = Json::array({entry(QStringLiteral("chat-1"), chatFolder, true)});
    // Three ids that must be refused with the same text: one of 161 letters, one containing a dot,
    // and a well-formed one that is not in the catalogue.
    for (const QString &id : {QString(161, QLatin1Char('a')), QStringLiteral("chat.1"), QStringLiteral("unknown")})
        EXPECT_EQ(failureOf(controller->readVscodeThread(id), 10000), QStringLiteral("Исходный чат недоступен"));
    EXPECT_FALSE(dir.exists(QStringLiteral("agent.log")));

    qputenv("FAKE_AGENT_LOG", dir.file(QStringLiteral("agent.log")).toUtf8());
    const Json thread = idleChat(outside);
    dir.write(QStringLiteral("scenario.json"), QByteArray::fromStdString(Json::array({answerRule("thread/read", Json{{"thread", thread}})}).dump()));
    qputenv("FAKE_AGENT_SCENARIO", dir.file(QStringLiteral("scenario.json")).toUtf8());
    // The catalogue entry still names chatFolder while the agent reports the chat in outside. The
    // folder can only be compared once the thread has been read, so this refusal comes after the
    // worker has run.
    EXPECT_EQ(failureOf(controller->readVscodeThread(QStringLiteral("chat-1")), 30000),
              QStringLiteral("Изменились аккаунт или исходный разговор"));
    // Bringing the entry into line with the thread is the only change, and the same read now
    // succeeds.
    controller->vscodeChats[0]["directory"] = toStd(outside);
    EXPECT_EQ(runSync(controller->readVscodeThread(QStringLiteral("chat-1")), 30000)["turns"][0]["status"], "completed");
}

TEST_F(VscodeChatsTest, TheIdleCheckReadsTheJournalAndItsPlace)
{
    const QString id = QStringLiteral("chat-1");
    // Turns the static check into a text: an empty string means the thread passed, anything else
    // is the reason for refusal.
    const auto check = [](const Json &thread) { return failureOf([&] { TessaryController::_requireVscodeIdle(thread); }); };
    Json thread = vscodeThread(id, chatFolder, profileHome.journal(id, {taskEvent("task_complete")}));
    // With no turns at all, a journal ending in a completed task is enough to count as idle.
    thread["turns"] = Json::array();
    EXPECT_EQ(check(thread), QString());
    // The last event decides. An earlier completion does not help once a new task has started,
    // even though the turn restored below says "completed".
    thread["path"] = toStd(profileHome.journal(id, {taskEvent("task_complete"), taskEvent("task_started")}));
    thread["turns"] = vscodeThread(id, chatFolder, {})["turns"];
    EXPECT_EQ(check(thread), kNotIdle);
    // A journal without task events says nothing either way, so the completed turn is accepted as
    // confirmation. Once the turns are emptied too, nothing confirms the end and the check
    // refuses.
    thread["path"] = toStd(profileHome.journal(id, {}));
    EXPECT_EQ(check(thread), QString());
    thread["turns"] = Json::array();
    EXPECT_EQ(check(thread), kNotIdle);

    // A turn in progress gives the "busy in another window" text, which differs from the text for
    // a missing confirmation.
    Json busy = vscodeThread(id, chatFolder, journalPath, "inProgress");
    EXPECT_EQ(check(busy), QStringLiteral("Этот чат выполняет задачу в другом окне. Дождитесь завершения"));
    busy = vscodeThread(id, chatFolder, profileHome.journal(id, {taskEvent("task_complete")}));
    // An active thread is refused even though both its turn and its journal say the task is
    // complete.
    busy["status"] = Json{{"type", "active"}};
    EXPECT_EQ(check(busy), QStringLiteral("Этот чат выполняет задачу в другом окне. Дождитесь завершения"));
    // The thread is still marked active here, yet the text changes, so the direct input flag is
    // checked before the status.
    busy["canAcceptDirectInput"] = false;
    EXPECT_EQ(check(busy), QStringLiteral("Этот служебный чат не принимает прямые поручения"));

    // Found by listing when the thread names no path; links are not followed.
    Json unnamed = vscodeThread(id, chatFolder, {});
    unnamed.erase("path");
    EXPECT_EQ(check(unnamed), QString());
    // A second journal for the same id under another date makes the search ambiguous. The check
    // refuses instead of picking one of the two.
    profileHome.journal(id, {taskEvent("task_complete")}, QStringLiteral("sessions/2026/12/15"));
    EXPECT_EQ(check(unnamed), QStringLiteral("Найдены две исходные сессии"));
    // The sessions directory is emptied and created again, so the linked folder below is the only
    // way to reach a journal. A missing directory gives a different error, which is checked at the
    // end of this test.
    QDir(profileHome.sessions()).removeRecursively();
    QDir().mkpath(profileHome.sessions());
    const QString elsewhere = profileHome.journal(id, {taskEvent("task_complete")}, QStringLiteral("outside"));
    QFile::link(QFileInfo(elsewhere).path(), profileHome.sessions() + QStringLiteral("/linked"));
    EXPECT_EQ(check(unnamed), QStringLiteral("Исходная сессия недоступна; новый чат вместо неё не создаётся"));
    // The same search has just failed with the "session unavailable" text. Getting the id error
    // now shows that the id is checked before any journal is looked for.
    unnamed["id"] = "bad/id";
    EXPECT_EQ(check(unnamed), QStringLiteral("Некорректный ID исходного чата"));

    // Here the thread names its path directly, and that path is a link inside sessions to a
    // journal outside it. A link is refused as a named path just as it is in the search.
    Json linked = vscodeThread(id, chatFolder, profileHome.sessions() + QStringLiteral("/link-chat-1.jsonl"));
    QFile::link(elsewhere, profileHome.sessions() + QStringLiteral("/link-chat-1.jsonl"));
    EXPECT_EQ(check(linked), QStringLiteral("Исходная сессия недоступна; новый чат вместо неё не создаётся"));
    // A real, completed journal is still refused when it lies in archived_sessions, because the
    // path has to be inside sessions.
    Json archived = vscodeThread(id, chatFolder, profileHome.journal(id, {taskEvent("task_complete")}, QStringLiteral("archived_sessions")));
    EXPECT_EQ(check(archived), QStringLiteral("Исходная сессия недоступна; новый чат вместо неё не создаётся"));
    QDir(profileHome.sessions()).removeRecursively();
    EXPECT_EQ(check(archived), QStringLiteral("Не удалось проверить исходную сессию Codex"));
}

TEST_F(VscodeChatsTest, ContinuingAdoptsTheChatInItsFolderAndResumesItsThread)
{
    previousProject();
    const Json thread = idleChat(outside);
    controller->vscodeChats = Json::array({entry(QStringLiteral("chat-1"), outside, false)});
    startAgent(Json::array({answerRule("thread/read", Json{{"thread", thread}}),
                            answerRule("thread/resume", resumeAnswer(thread))}));
    // The folder is not confirmed, so the call is refused and the earlier project stays selected.
    continueFails(QStringLiteral("Подтвердите папку этого чата на компьютере"), false);
    EXPECT_EQ(controller->selectedId, QStringLiteral("project-1"));

    runSync(controller->continueVscodeChat(QStringLiteral("chat-1"), true, outside), 30000);
    const QString projectId = TessaryController::vscodeProjectId(QStringLiteral("chat-1"));
    EXPECT_EQ(controller->selectedId, projectId);
    const auto adopted = controller->project();
    ASSERT_TRUE(adopted);
    // The project's name comes from the catalogue entry and its title from the thread. The two
    // texts differ in the fixtures so that a mix-up would show.
    EXPECT_EQ(adopted->name, QStringLiteral("Кафе"));
    EXPECT_EQ(adopted->directory, outside);
    EXPECT_EQ(adopted->threadId, QStringLiteral("chat-1"));
    EXPECT_EQ(adopted->title, QStringLiteral("Сайт кафе"));
    EXPECT_EQ(adopted->model, QStringLiteral("gpt-vscode"));
    EXPECT_EQ(adopted->effort, QStringLiteral("high"));
    EXPECT_EQ(controller->activeThreadId, QStringLiteral("chat-1"));
    // Confirming the folder adds it to the allowed roots, which is also why the chat's
    // can_continue turns from false to true below.
    EXPECT_TRUE(controller->projectRoots.contains(outside));
    EXPECT_EQ(controller->phase, QStringLiteral("Чат VS Code открыт. Можно продолжать"));
    EXPECT_FALSE(controller->switchingProject);
    EXPECT_EQ(controller->vscodeChats[0]["can_continue"], true);
    EXPECT_EQ(messages()[1]["text"], "Меню готово");
    EXPECT_TRUE(dir.read(QStringLiteral("studio/environment.json")).contains(projectId.toUtf8()));
    const auto resumes = requestsOf("thread/resume");
    ASSERT_EQ(resumes.size(), 1u);
    EXPECT_EQ(resumes[0]["params"]["threadId"], "chat-1");
    // The resume request names no model. The model set on the project is the one the agent
    // reported in its answer.
    EXPECT_FALSE(resumes[0]["params"].contains("model"));

    // Continuing it again selects the bound project without asking the agent.
    runSync(controller->selectProject(QStringLiteral("project-1")), 10000);
    // The log is cumulative, so the count is taken just before the call and only the growth is
    // compared.
    const std::size_t reads = requestsOf("thread/read").size();
    runSync(controller->continueVscodeChat(QStringLiteral("chat-1")), 30000);
    EXPECT_EQ(controller->selectedId, projectId);
    EXPECT_EQ(requestsOf("thread/read").size(), reads + 1);   // only the switch's own check before its resume
    // Bound, but to another folder than the one the person confirmed: read and refused.
    runSync(controller->selectProject(QStringLiteral("project-1")), 10000);
    // The chat is bound to outside but chatFolder is passed as the confirmed folder. The shortcut
    // for bound chats must not hide that mismatch, and the selection must stay where it was.
    EXPECT_EQ(failureOf(controller->continueVscodeChat(QStringLiteral("chat-1"), true, chatFolder), 30000),
              QStringLiteral("Исходная папка чата изменилась. Обновите список"));
    EXPECT_EQ(controller->selectedId, QStringLiteral("project-1"));
}

TEST_F(VscodeChatsTest, AFailedContinuationIsUndoneAndThePreviousViewComesBack)
{
    previousProject();
    // Started before the attempt so that its address, port included, can be compared after the
    // undo.
    const QString url = runSync(controller->startPreview(), 10000);
    const Json thread = idleChat(outside);
    controller->vscodeChats = Json::array({entry(QStringLiteral("chat-1"), outside, false)});
    startAgent(Json::array({answerRule("thread/read", Json{{"thread", thread}}),
                            errorRule("thread/resume", "thread chat-1 already has an active writer")}));
    // An authorised continuation adds the chat's folder to the roots, so the undo has to take it
    // out again along with the adopted project.
    const QStringList roots = controller->projectRoots;
    // The agent's "active writer" error is replaced by the controller's own text. The second half
    // of this test shows another error passed on word for word.
    continueFails(ThreadWriterConflict::text());
    EXPECT_EQ(controller->selectedId, QStringLiteral("project-1"));
    EXPECT_EQ(controller->activeThreadId, QStringLiteral("thread-old"));
    EXPECT_EQ(controller->projects.size(), 1);
    EXPECT_EQ(controller->projectRoots, roots);
    EXPECT_EQ(controller->files, QStringList{QStringLiteral("index.html")});
    EXPECT_EQ(controller->workItems, parseJson(R"([{"id":"w1"}])"));
    EXPECT_FALSE(controller->switchingProject);
    EXPECT_FALSE(controller->busy);
    // The preview is back on its port.
    EXPECT_EQ(controller->previewUrl(), url);

    // Any failure after the switch gives the view back, not only a writer conflict.
    controller->dispose();
    controller = std::make_unique<TessaryController>(profile);
    controller->enginePath = kFakeAgent;
    previousProject();
    controller->vscodeChats = Json::array({entry(QStringLiteral("chat-1"), outside, false)});
    startAgent(Json::array({answerRule("thread/read", Json{{"thread", thread}}),
                            errorRule("thread/resume", "no rollout found for thread id chat-1")}));
    continueFails(QStringLiteral("no rollout found for thread id chat-1"));
    EXPECT_EQ(controller->files, QStringList{QStringLiteral("index.html")});
    EXPECT_EQ(controller->selectedId, QStringLiteral("project-1"));
}

TEST_F(VscodeChatsTest, ContinuingIsRefusedForABusyFolderOrUnconfirmedChat)
{
    controller->vscodeChats = Json::array({entry(QStringLiteral("chat-1"), outside, false)});
    // With no agent connected the refusal comes at once, although the chat is in the catalogue and
    // its folder is authorised.
    EXPECT_EQ(failureOf(controller->continueVscodeChat(QStringLiteral("chat-1"), true)),
              QStringLiteral("Сначала подключите свободного помощника и завершите текущую задачу"));
    // Only the journal shows the open task; the thread's turn still reads "completed".
    Json thread = idleChat(outside, "task_started");
    startAgent(Json::array({answerRule("thread/read", Json{{"thread", thread}})}));
    continueFails(kNotIdle);
    EXPECT_EQ(failureOf(controller->continueVscodeChat(QStringLiteral("chat-2"), true)),
              QStringLiteral("Чат не найден в локальном каталоге VS Code"));
    // A refusal must leave nothing behind: no switch in progress, no adopted project and no newly
    // allowed folder.
    EXPECT_FALSE(controller->switchingProject);
    EXPECT_TRUE(controller->projects.isEmpty());
    EXPECT_TRUE(controller->projectRoots.isEmpty());
}

TEST_F(VscodeChatsTest, ARelayedSelectionContinuesOnlyInsideTheRoots)
{
    controller->projectRoots = {root};
    const Json inside = idleChat(chatFolder);
    controller->vscodeChats = Json::array({entry(QStringLiteral("chat-1"), chatFolder, true)});
    startAgent(Json::array({answerRule("thread/read", Json{{"thread", inside}}),
                            answerRule("thread/resume", resumeAnswer(inside))}));
    // A relayed selection passes only the project id and has no way to confirm a folder. It works
    // here because chatFolder is already under root, and the roots stay as they were.
    runSync(controller->selectRemoteProject(TessaryController::vscodeProjectId(QStringLiteral("chat-1"))), 30000);
    EXPECT_EQ(controller->project()->threadId, QStringLiteral("chat-1"));
    EXPECT_EQ(controller->projectRoots, QStringList{root});

    controller->dispose();
    controller = std::make_unique<TessaryController>(profile);
    controller->vscodeChats = Json::array({entry(QStringLiteral("chat-1"), outside, false)});
    const Json away = idleChat(outside);
    startAgent(Json::array({answerRule("thread/read", Json{{"thread", away}})}));
    // Outside the roots, the relayed selection meets the same refusal as an unconfirmed
    // continuation on the computer.
    EXPECT_EQ(failureOf(controller->selectRemoteProject(TessaryController::vscodeProjectId(QStringLiteral("chat-1"))), 30000),
              QStringLiteral("Подтвердите папку этого чата на компьютере"));
}

TEST_F(VscodeChatsTest, EveryTaskIntoAContinuedChatAsksItsJournalFirst)
{
    const Json thread = idleChat(outside);
    controller->vscodeChats = Json::array({entry(QStringLiteral("chat-1"), outside, false)});
    startAgent(Json::array({answerRule("thread/read", Json{{"thread", thread}}),
                            answerRule("thread/resume", resumeAnswer(thread)),
                            answerRule("turn/start", turnResult("turn-2"))}));
    runSync(controller->continueVscodeChat(QStringLiteral("chat-1"), true, outside), 30000);

    // VS Code took the chat up again: its journal shows a task that has not ended.
    QFile journal(journalPath);
    // Only the file changes. The scripted thread/read answer still shows a completed turn, so the
    // check has to read the journal again before each send.
    journal.open(QIODevice::Append);
    journal.write(taskEvent("task_started"));
    journal.close();
    send(QStringLiteral("Добавь страницу контактов"));
    // A refused task is reported through detail and phase, and the empty turn/start log confirms
    // that it did not reach the agent.
    EXPECT_EQ(controller->detail, kNotIdle);
    EXPECT_EQ(controller->phase, QStringLiteral("Задача не началась"));
    EXPECT_TRUE(requestsOf("turn/start").empty());

    journal.open(QIODevice::Append);
    journal.write(taskEvent("task_complete"));
    journal.close();
    // Once the journal ends with a completion, the same message goes through without continuing
    // the chat again. Exactly one turn/start shows that the refused attempt was not queued and
    // sent later.
    send(QStringLiteral("Добавь страницу контактов"));
    ASSERT_EQ(requestsOf("turn/start").size(), 1u);
    EXPECT_EQ(requestsOf("turn/start")[0]["params"]["threadId"], "chat-1");
}

TEST_F(VscodeChatsTest, AReadyConnectStartsTheCatalogueAndItsTimer)
{
    // Shrinks the controller's time unit to 20 ms so that the periodic refresh fires several times
    // within the test's waits. It has to be set before connecting, which starts the timer.
    controller->connectionTimeUnit = std::chrono::milliseconds(20);
    dir.write(QStringLiteral("scenario.json"), QByteArray::fromStdString(Json::array({
        answerRule("account/read", parseJson(R"({"account":null,"requiresOpenaiAuth":false})")),
        answerRule("model/list", parseJson(R"({"data":[],"nextCursor":null})")),
        answerRule("thread/list", parseJson(R"({"data":[{"id":"x","preview":"p"}],"nextCursor":null})"))}).dump()));
    qputenv("FAKE_AGENT_SCENARIO", dir.file(QStringLiteral("scenario.json")).toUtf8());
    qputenv("FAKE_AGENT_LOG", dir.file(QStringLiteral("agent.log")).toUtf8());
    runSync(controller->connectAgent(kFakeAgent), 30000);
    ASSERT_TRUE(controller->connected);
    // Each refresh sends two listings, so six requests mean three refreshes: the one started by
    // connecting and at least two from the timer.
    EXPECT_TRUE(spinUntil([&] { return requestsOf("thread/list").size() >= 6; }, 5000));
    EXPECT_EQ(controller->vscodeChats.size(), 1u);
    controller->disconnectAgent();
    EXPECT_TRUE(controller->vscodeChats.empty());
    const std::size_t asked = requestsOf("thread/list").size();
    // Half a second is 25 of the shortened units, which gives a timer left running after the
    // disconnect time to show up as extra listings.
    spin(500);
    EXPECT_EQ(requestsOf("thread/list").size(), asked);
}

} // namespace
