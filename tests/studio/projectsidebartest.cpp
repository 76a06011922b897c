// The hub's project sidebar and welcome panel against the workspace controller on disk and
// the scripted fake agent: new ideas, existing folders, the status row, and the switch
// between conversations that keeps each one's unsent draft.

#include "hubfixture.h"

#include "studio/conversationcolumn.h"
#include "studio/conversationsidebarstate.h"
#include "studio/projectsidebar.h"

#include <QFile>
#include <QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QSignalSpy>

using namespace tessary;
using namespace tessary::test;

namespace {

// Drives the sidebar of a started hub through its own calls and reads the outcome from the
// controller, the composer's text, the open tab and the projects file. Projects, and the selection
// where it matters, are set up before startHub, so that the hub opens on them. Most calls finish
// later in the event loop: a test runs the returned task with runSync, or waits with spinUntil for
// the state it expects. Continuing a VS Code chat and showing its history page are replaced by the
// small functions below, handed in through CoachServices, which record what the hub gave them and
// end when the test says so.
class ProjectSidebarTest : public HubFixture
{
protected:
    Json environment() const
    {
        // The file is read anew at each call and parsed without exceptions. A missing file gives a
        // null value and a half-written one a discarded value; neither is an object, so a polling
        // test simply tries again.
        QFile file(controller->environmentFile());
        if (!file.open(QIODevice::ReadOnly))
            return Json();
        return Json::parse(file.readAll().toStdString(), nullptr, false);
    }

    // The entry carries an id and no vscode_id, which is enough to open a project: the switch then
    // runs without the question asked for a VS Code chat.
    QVariantMap entryFor(const QString &id) const
    {
        QVariantMap entry;
        entry.insert(QStringLiteral("id"), id);
        return entry;
    }
};

// The agent goes on only once the test has made this file.
Json waitFor(const QString &file)
{
    // The step is put ahead of answerWith in a rule's list, so the agent holds back its reply to a
    // request it has already received, and the test can act in between.
    Json action = Json::object();
    action["waitForFile"] = toStd(file);
    action["ms"] = 15000;
    return action;
}

// Takes its arguments by value because a coroutine keeps copies of them in its frame, while a
// reference could outlive the caller's string. It records one line per call, such as "chat-1 @
// /home/ann/site", and ends at once.
QCoro::Task<> continueChat(std::shared_ptr<QStringList> calls, QString vscodeId, QString directory)
{
    calls->append(vscodeId + QStringLiteral(" @ ") + directory);
    co_return;
}

// A history page as the screens above the studio make it: the test reads what it was
// given and closes it with an answer of its own.
struct PageStandIn
{
    // A bare object is enough: the hub passes the page on, and the test compares its address.
    QObject page;
    QVariantMap entry;
    NetworkLink *link = nullptr;
    std::function<QCoro::Task<bool>(QVariantMap)> onContinue;
    // Shared, because the task waiting for the answer holds the promise too. A promise finishes
    // once, so a second page needs a new one put here before it is opened.
    std::shared_ptr<QPromise<bool>> answer = std::make_shared<QPromise<bool>>();

    void close(bool result)
    {
        // The result goes in before finish, since finishing wakes the waiting task, which reads
        // the result right away; one added later would be dropped.
        answer->addResult(result);
        answer->finish();
    }
};

// The pointer is held by value, so the promise lives in this coroutine's frame until the answer
// comes, even if the stand has been given another one meanwhile.
QCoro::Task<bool> pageAnswer(std::shared_ptr<QPromise<bool>> answer)
{
    const bool result = co_await answer->future();
    co_return result;
}

VscodeHistoryPage standInPage(PageStandIn *stand, QVariantMap entry, NetworkLink *link,
                              std::function<QCoro::Task<bool>(QVariantMap)> onContinue)
{
    stand->entry = std::move(entry);
    stand->link = link;
    stand->onContinue = std::move(onContinue);
    // Started before the future is first awaited, so that it counts as running until close gives
    // the answer.
    stand->answer->start();
    // The bind copies the pointer as it is now: this page stays tied to its own promise, and a
    // later change of stand->answer affects the next page alone.
    return VscodeHistoryPage{&stand->page, std::bind(pageAnswer, stand->answer)};
}

} // namespace

TEST_F(ProjectSidebarTest, ABlankNameMakesNothingAndARealOneIsListedInTheProjectsFile)
{
    CoachHome &home = startHub();
    ProjectSidebar &sidebar = *home.sidebar();
    // Tab 1 and a draft are set first because a project that is made moves the hub to tab 0 and
    // empties the composer. A refusal is then visible as both staying as they were.
    home.setTab(1);
    home.composer()->setText(QStringLiteral("черновик"));

    EXPECT_FALSE(ProjectSidebar::acceptableName(QStringLiteral("   ")));
    sidebar.newProject(QStringLiteral("   "));
    // Nothing is expected to change, so there is no condition to wait for; the short spin lets a
    // wrongly started creation show itself.
    spin(10);
    EXPECT_TRUE(controller->projects.isEmpty());
    EXPECT_EQ(home.tab(), 1);
    EXPECT_EQ(home.composer()->text(), QStringLiteral("черновик"));

    EXPECT_TRUE(ProjectSidebar::acceptableName(QStringLiteral("  Расписание команды ")));
    sidebar.newProject(QStringLiteral("  Расписание команды "));
    // newProject returns before the project exists, so the selection and the return to tab 0 are
    // awaited together. The selected id must be set before project() is read.
    ASSERT_TRUE(spinUntil([&] { return controller->selectedId.has_value() && home.tab() == 0; }, 10000));
    EXPECT_EQ(controller->project()->name, QStringLiteral("Расписание команды"));
    EXPECT_TRUE(home.composer()->text().isEmpty());
    // The file is awaited separately from the selection. Until it holds the list, the missing key
    // reads as null with size 0 and the wait goes on; size 1 makes the index below valid.
    ASSERT_TRUE(spinUntil([&] { return environment().is_object() && environment()["projects"].size() == 1; }, 10000));
    EXPECT_EQ(environment()["projects"][0]["name"], "Расписание команды");
    EXPECT_EQ(environment()["projects"][0]["id"], toStd(*controller->selectedId));

    const QVariantList listed = sidebar.conversations();
    ASSERT_EQ(listed.size(), 1);
    const QVariantMap entry = listed[0].toMap();
    EXPECT_EQ(entry.value(QStringLiteral("title")).toString(), QStringLiteral("Расписание команды"));
    // A project made from a name alone has no folder and no thread in its entry: the values are
    // unset, not empty strings.
    EXPECT_FALSE(entry.value(QStringLiteral("directory")).isValid());
    EXPECT_FALSE(entry.value(QStringLiteral("thread_id")).isValid());
    EXPECT_EQ(sidebar.currentId(), QVariant(*controller->selectedId));
}

TEST_F(ProjectSidebarTest, ARefusedProjectIsASnackBarAndChangesNothing)
{
    CoachHome &home = startHub();
    home.setTab(1);
    home.composer()->setText(QStringLiteral("черновик"));
    // 81 characters, one past the limit of 80 that the message names. Unlike a blank name, which
    // acceptableName turns down, the refusal arrives later as a snack bar.
    home.sidebar()->newProject(QString(81, QLatin1Char('x')));
    ASSERT_TRUE(spinUntil([&] { return !snacks.isEmpty(); }, 5000));
    EXPECT_EQ(snacks, QStringList({QStringLiteral("Название: от 1 до 80 символов")}));
    EXPECT_EQ(home.tab(), 1);
    EXPECT_EQ(home.composer()->text(), QStringLiteral("черновик"));
}

TEST_F(ProjectSidebarTest, AnExistingFolderIsAttachedAndAMissingOneRefused)
{
    CoachHome &home = startHub();
    ProjectSidebar &sidebar = *home.sidebar();
    home.setTab(1);
    sidebar.openExistingDirectory(dir.file(QStringLiteral("nowhere")));
    ASSERT_TRUE(spinUntil([&] { return !snacks.isEmpty(); }, 5000));
    EXPECT_EQ(snacks, QStringList({QStringLiteral("Укажите существующую папку")}));
    EXPECT_EQ(home.tab(), 1);

    // Only spaces: ignored.
    sidebar.openExistingDirectory(QStringLiteral("   "));
    const QString site = dir.file(QStringLiteral("work/site"));
    QDir().mkpath(site);
    home.composer()->setText(QStringLiteral("старое"));
    // The outer spaces are to be trimmed before the folder is looked up; the path with them would
    // name no existing folder.
    sidebar.openExistingDirectory(QStringLiteral("  ") + site + QStringLiteral(" "));
    ASSERT_TRUE(spinUntil([&] { return home.tab() == 0; }, 10000));
    // Still the one message from the missing folder: neither the call with spaces nor the real
    // folder added another.
    EXPECT_EQ(snacks.size(), 1);
    // Compared in canonical form, because a temporary folder may be reached through a symbolic
    // link and the controller keeps the resolved path.
    EXPECT_EQ(controller->project()->directory, QFileInfo(site).canonicalFilePath());
    EXPECT_TRUE(controller->projectRoots.contains(QFileInfo(site).canonicalFilePath()));
    EXPECT_TRUE(home.composer()->text().isEmpty());
}

TEST_F(ProjectSidebarTest, EachConversationKeepsItsOwnDraft)
{
    addProject(QStringLiteral("project-a"));
    addProject(QStringLiteral("project-b"));
    controller->selectedId = QStringLiteral("project-a");
    CoachHome &home = startHub();
    ProjectSidebar &sidebar = *home.sidebar();
    home.composer()->setText(QStringLiteral("текст для A"));
    home.setTab(1);

    // Leaving A stores its text under A, and B, which has no draft yet, opens empty. Going back to
    // A and again to B must then show "текст для A" and "текст для B" in turn.
    EXPECT_TRUE(runSync(sidebar.openSidebarChat(entryFor(QStringLiteral("project-b"))), 10000));
    EXPECT_EQ(controller->selectedId, QStringLiteral("project-b"));
    EXPECT_EQ(home.tab(), 0);
    EXPECT_TRUE(home.composer()->text().isEmpty());
    home.composer()->setText(QStringLiteral("текст для B"));

    EXPECT_TRUE(runSync(sidebar.openSidebarChat(entryFor(QStringLiteral("project-a"))), 10000));
    EXPECT_EQ(home.composer()->text(), QStringLiteral("текст для A"));
    EXPECT_TRUE(runSync(sidebar.openSidebarChat(entryFor(QStringLiteral("project-b"))), 10000));
    EXPECT_EQ(home.composer()->text(), QStringLiteral("текст для B"));

    // A busy controller refuses the switch and keeps everything.
    controller->busy = true;
    // The flag is set without notifyListeners, so the sidebar has to ask the controller at the
    // moment of the call and not rely on an earlier notice.
    EXPECT_FALSE(sidebar.switchingEnabled());
    EXPECT_FALSE(runSync(sidebar.openSidebarChat(entryFor(QStringLiteral("project-a"))), 10000));
    EXPECT_EQ(controller->selectedId, QStringLiteral("project-b"));
    EXPECT_EQ(home.composer()->text(), QStringLiteral("текст для B"));
}

// A switch to a chat whose thread the agent opens slowly: what the person types meanwhile
// is theirs and stays in the field; the chat they left keeps the text it had.
TEST_F(ProjectSidebarTest, TextTypedWhileTheSwitchRunsStaysInTheField)
{
    const QString go = dir.file(QStringLiteral("resume-now"));
    startAgent(Json::array({agentRule("thread/resume", Json::array({waitFor(go), answerWith(threadResult("th-b"))})),
                            answerRule("thread/start", threadResult("th-a"))}));
    // The thread id is what makes this switch slow: opening project-b sends thread/resume, whose
    // reply waits for the file. project-a has no thread and so meets the thread/start rule.
    addProject(QStringLiteral("project-b"), std::nullopt, QStringLiteral("th-b"));
    addProject(QStringLiteral("project-a"));
    CoachHome &home = startHub();
    // This stored draft would normally fill the field once B opens; the test shows that text typed
    // during the switch takes precedence over it.
    home.storeDraft(QStringLiteral("project-b"), QStringLiteral("старый черновик B"));
    home.composer()->setText(QStringLiteral("текст для A"));

    QCoro::Task<bool> switching = home.sidebar()->openSidebarChat(entryFor(QStringLiteral("project-b")));
    // Once the request has reached the agent, the switch is certainly under way and cannot end
    // before the file appears. Typing earlier could fall before the switch and prove nothing.
    ASSERT_TRUE(spinUntil([&] { return !requestsOf("thread/resume").empty(); }, 10000));
    EXPECT_TRUE(controller->switchingProject);
    home.composer()->setText(QStringLiteral("текст для A и для B"));
    dir.write(QStringLiteral("resume-now"), "go");
    EXPECT_TRUE(runSync(std::move(switching), 15000));

    EXPECT_EQ(controller->selectedId, QStringLiteral("project-b"));
    // The field held "текст для A" when the switch began and was changed during it, so the new
    // text stays with B, while A's draft is the text from the start of the switch.
    EXPECT_EQ(home.composer()->text(), QStringLiteral("текст для A и для B"));
    EXPECT_EQ(home.draft(QStringLiteral("project-a")), QStringLiteral("текст для A"));

    // An untouched field still shows the draft of the chat opened.
    EXPECT_TRUE(runSync(home.sidebar()->openSidebarChat(entryFor(QStringLiteral("project-a"))), 15000));
    EXPECT_EQ(home.composer()->text(), QStringLiteral("текст для A"));
}

TEST_F(ProjectSidebarTest, AVscodeChatOpensOnlyAfterTheQuestionIsAnsweredYes)
{
    addProject(QStringLiteral("project-a"));
    auto calls = std::make_shared<QStringList>();
    CoachServices given = services();
    given.continueVscodeChat = std::bind(continueChat, calls, std::placeholders::_1, std::placeholders::_2);
    CoachHome &home = startHub(given);
    ProjectSidebar &sidebar = *home.sidebar();
    home.composer()->setText(QStringLiteral("недописано"));
    home.setTab(1);
    QVariantMap chat;
    // The entry has two ids. The continuation receives vscode_id, as "chat-1 @ /home/ann/site"
    // below shows, not the list's own "ide:chat-1".
    chat.insert(QStringLiteral("id"), QStringLiteral("ide:chat-1"));
    chat.insert(QStringLiteral("vscode_id"), QStringLiteral("chat-1"));
    chat.insert(QStringLiteral("directory"), QStringLiteral("/home/ann/site"));

    std::vector<bool> ends;
    // openChat returns nothing to wait on, so the end of an attempt is learned from this signal. A
    // refused question ends with false, an accepted one with true, and the list keeps both in
    // order.
    QObject::connect(&sidebar, &ProjectSidebar::switched, [&](bool done) { ends.push_back(done); });
    sidebar.openChat(chat);
    ASSERT_FALSE(sidebar.vscodeQuestion().isEmpty());
    EXPECT_EQ(sidebar.vscodeQuestion().value(QStringLiteral("title")).toString(), QStringLiteral("Открыть исходный чат?"));
    EXPECT_EQ(sidebar.vscodeQuestion().value(QStringLiteral("text")).toString(),
              QStringLiteral("Тессари продолжит прежний разговор и сможет работать в папке:\n/home/ann/site"));
    sidebar.answerVscodeQuestion(false);
    ASSERT_TRUE(spinUntil([&] { return ends.size() == 1; }, 5000));
    ASSERT_EQ(ends, std::vector<bool>({false}));
    EXPECT_TRUE(calls->isEmpty());
    EXPECT_EQ(home.tab(), 1);
    EXPECT_EQ(home.composer()->text(), QStringLiteral("недописано"));

    sidebar.openChat(chat);
    sidebar.answerVscodeQuestion(true);
    ASSERT_TRUE(spinUntil([&] { return ends.size() == 2; }, 5000));
    ASSERT_EQ(ends, std::vector<bool>({false, true}));
    EXPECT_EQ(*calls, QStringList({QStringLiteral("chat-1 @ /home/ann/site")}));
    EXPECT_EQ(home.tab(), 0);
    EXPECT_TRUE(sidebar.vscodeQuestion().isEmpty());
}

TEST_F(ProjectSidebarTest, WithoutAGivenContinuationTheHubAsksTheControllerWithTheConfirmedFolder)
{
    addProject(QStringLiteral("project-a"));
    Json entry = Json::object();
    entry["id"] = "chat-1";
    entry["directory"] = "/home/ann/site";
    // The controller lists the chat under the same id and folder that the person confirms, so the
    // failure awaited below is about the agent and not about an unknown chat.
    controller->vscodeChats = Json::array({entry});
    CoachHome &home = startHub(services());
    ProjectSidebar &sidebar = *home.sidebar();
    QStringList failures;
    QObject::connect(&sidebar, &ProjectSidebar::openFailed, [&](const QString &text) { failures.append(text); });
    QVariantMap chat;
    chat.insert(QStringLiteral("vscode_id"), QStringLiteral("chat-1"));
    chat.insert(QStringLiteral("directory"), QStringLiteral("/home/ann/site"));
    sidebar.openChat(chat);
    sidebar.answerVscodeQuestion(true);
    // The controller's own continuation ran: no agent is connected here, and it says so.
    ASSERT_TRUE(spinUntil([&] { return !failures.isEmpty(); }, 5000));
    EXPECT_EQ(failures.front(), QStringLiteral("Сначала подключите свободного помощника и завершите текущую задачу"));
    // A continuation that fails leaves the earlier project selected.
    EXPECT_EQ(controller->selectedId, QStringLiteral("project-a"));
}

TEST_F(ProjectSidebarTest, TheStatusRowAndTheButtonsFollowTheController)
{
    addProject(QStringLiteral("project-a"));
    CoachHome &home = startHub();
    ProjectSidebar &sidebar = *home.sidebar();
    ConversationColumn &column = *home.conversation();
    EXPECT_FALSE(sidebar.showDisconnect());
    EXPECT_TRUE(sidebar.newProjectEnabled());
    EXPECT_TRUE(column.showWelcome());

    startAgent(Json::array());
    EXPECT_TRUE(sidebar.statusLinked());
    EXPECT_EQ(sidebar.statusText(), QStringLiteral("Codex на связи"));
    EXPECT_TRUE(sidebar.showDisconnect());

    controller->busy = true;
    EXPECT_FALSE(sidebar.newProjectEnabled());
    EXPECT_FALSE(sidebar.welcomeNewEnabled());
    EXPECT_FALSE(sidebar.attachFolderEnabled());
    EXPECT_FALSE(sidebar.disconnectEnabled());
    // Called directly, past the disabled button: the method itself has to refuse while the agent
    // works, and the link stays up.
    sidebar.disconnectAgent();
    EXPECT_TRUE(controller->connected);
    controller->busy = false;
    // The flags are tried one at a time because they block different things. Busy stops new
    // projects, folders and disconnecting; switchingProject stops folders and chat switches but
    // leaves new projects open; connecting stops chat switches and leaves folders open.
    controller->switchingProject = true;
    EXPECT_TRUE(sidebar.newProjectEnabled());
    EXPECT_FALSE(sidebar.attachFolderEnabled());
    EXPECT_FALSE(sidebar.switchingEnabled());
    controller->switchingProject = false;
    controller->connecting = true;
    EXPECT_TRUE(sidebar.attachFolderEnabled());
    EXPECT_FALSE(sidebar.switchingEnabled());
    controller->connecting = false;

    sidebar.disconnectAgent();
    EXPECT_FALSE(controller->connected);
    EXPECT_FALSE(sidebar.statusLinked());
    EXPECT_EQ(sidebar.statusText(), QStringLiteral("Связь не установлена"));
    EXPECT_EQ(controller->phase, QStringLiteral("Связь закрыта. Проект остаётся на компьютере"));

    sidebar.chooseLearning();
    EXPECT_EQ(home.tab(), 1);
    sidebar.openSettings();
    EXPECT_EQ(sections, QList<int>({0}));
}

TEST_F(ProjectSidebarTest, TheChatListFollowsTheControllerAndItsOpenSwitches)
{
    addProject(QStringLiteral("project-a"));
    addProject(QStringLiteral("project-b"));
    controller->selectedId = QStringLiteral("project-a");
    CoachHome &home = startHub();
    ConversationSidebarState &chats = *home.sidebar()->chats();
    ASSERT_EQ(chats.entries().size(), 2);
    EXPECT_EQ(chats.entries()[1].toMap().value(QStringLiteral("id")), QStringLiteral("project-b"));
    EXPECT_EQ(chats.currentId(), QStringLiteral("project-a"));
    EXPECT_TRUE(chats.switchingEnabled());
    // The catalogue can always be refreshed; without a history page there is nothing to read.
    EXPECT_TRUE(chats.canRefresh());
    EXPECT_FALSE(chats.canReadHistory());

    // The spy is attached before the switch starts, so that its signal cannot be missed.
    QSignalSpy done(&chats, &ConversationSidebarState::done);
    home.composer()->setText(QStringLiteral("текст для A"));
    chats.open(entryFor(QStringLiteral("project-b")));
    ASSERT_TRUE(spinUntil([&] { return done.size() == 1; }, 10000)) << "a switch closes the narrow window's drawer";
    EXPECT_EQ(controller->selectedId, QStringLiteral("project-b"));
    EXPECT_EQ(chats.currentId(), QStringLiteral("project-b"));
    EXPECT_TRUE(home.composer()->text().isEmpty());

    // While the agent works, or connects, the list refuses to switch.
    for (bool *state : {&controller->busy, &controller->connecting}) {
        *state = true;
        controller->notifyListeners();
        EXPECT_FALSE(chats.switchingEnabled());
        *state = false;
    }
    // The loop clears each flag without a notice, so this one tells the list that both are down
    // again.
    controller->notifyListeners();
    EXPECT_TRUE(chats.switchingEnabled());
}

TEST_F(ProjectSidebarTest, TheRefreshListsTheVscodeChatsAndTheirHistoryPageContinuesOneEvenWhileSwitchingIsOff)
{
    addProject(QStringLiteral("project-a"));
    controller->selectedId = QStringLiteral("project-a");
    const QString site = dir.path() + QStringLiteral("/work/site");
    QDir().mkpath(site);
    auto calls = std::make_shared<QStringList>();
    PageStandIn stand;
    CoachServices given = services();
    given.continueVscodeChat = std::bind(continueChat, calls, std::placeholders::_1, std::placeholders::_2);
    // Giving this service is what makes canReadHistory true; in the test before, without it, the
    // same call is false. The stand is captured by reference, so the test sees what the hub passed
    // in.
    given.vscodeHistory = [&stand](QVariantMap entry, NetworkLink *link, auto onContinue, QObject *) {
        return standInPage(&stand, std::move(entry), link, std::move(onContinue));
    };
    CoachHome &home = startHub(given);
    ConversationSidebarState &chats = *home.sidebar()->chats();
    ASSERT_TRUE(chats.canReadHistory());

    // The null nextCursor makes this single page the whole catalogue. With project-a that gives
    // two entries, the chat second, labelled by its name.
    const Json listed = Json{{"data", Json::array({Json{{"id", "chat-1"}, {"cwd", toStd(site)}, {"name", "Сайт кафе"},
                                                         {"updatedAt", 1700000000}, {"originator", "codex_vscode"}}})},
                             {"nextCursor", nullptr}};
    startAgent(Json::array({answerRule("thread/list", listed)}));
    chats.refresh();
    // Both conditions are needed: the entries may appear while the refresh is still finishing, and
    // the later checks of busy must not see the refresh.
    ASSERT_TRUE(spinUntil([&] { return chats.entries().size() == 2 && !chats.busy(); }, 15000));
    const QVariantMap chat = chats.entries()[1].toMap();
    EXPECT_EQ(chat.value(QStringLiteral("vscode_id")), QStringLiteral("chat-1"));
    EXPECT_EQ(chat.value(QStringLiteral("label")), QStringLiteral("Сайт кафе"));
    EXPECT_EQ(chats.failure(), QString());

    // Reading is allowed while the agent works; the page is the window's until it closes.
    controller->busy = true;
    controller->notifyListeners();
    ASSERT_FALSE(chats.switchingEnabled());
    QSignalSpy opened(home.sidebar(), &ProjectSidebar::historyOpened);
    QSignalSpy done(&chats, &ConversationSidebarState::done);
    chats.readHistory(chat);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0][0].value<QObject *>(), &stand.page);
    EXPECT_EQ(stand.entry, chat);
    EXPECT_EQ(stand.link, home.network());
    EXPECT_TRUE(chats.busy());

    // Its continue button switches as the list's own open does: refused while the agent
    // works, then after the person confirms the chat's folder.
    EXPECT_FALSE(runSync(stand.onContinue(chat), 5000));
    controller->busy = false;
    controller->notifyListeners();
    // Kept as a running task and not passed to runSync yet, because it stops at the folder
    // question and would wait there until the time ran out with no one to answer.
    QCoro::Task<bool> continuing = stand.onContinue(chat);
    ASSERT_TRUE(spinUntil([&] { return !home.sidebar()->vscodeQuestion().isEmpty(); }, 5000));
    home.sidebar()->answerVscodeQuestion(true);
    EXPECT_TRUE(runSync(std::move(continuing), 5000));
    EXPECT_EQ(*calls, QStringList({QStringLiteral("chat-1 @ ") + site}));

    // The page closes itself after a continue: the list is done (the drawer closes).
    EXPECT_EQ(done.size(), 0);
    stand.close(true);
    ASSERT_TRUE(spinUntil([&] { return done.size() == 1 && !chats.busy(); }, 5000));

    // A page closed without continuing leaves the list as it was.
    stand.answer = std::make_shared<QPromise<bool>>();
    // The new promise had to be in place before this call, which starts it and binds the page to
    // it. The old one is finished with true and would answer at once.
    chats.readHistory(chat);
    ASSERT_EQ(opened.size(), 2);
    stand.close(false);
    ASSERT_TRUE(spinUntil([&] { return !chats.busy(); }, 5000));
    // The one signal is from the page closed with true; closing with false ends the busy state and
    // adds none.
    EXPECT_EQ(done.size(), 1);
    EXPECT_EQ(chats.failure(), QString());
}
