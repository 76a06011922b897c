/*
 * Drives a TessaryController over a temporary profile and checks how projects are created, opened,
 * selected and previewed, and what state is left when one of these steps is refused. The base
 * fixture gives each test its own profile and project root; the derived one starts a scripted
 * agent process and marks the controller as connected, so conversation calls get an answer. Tests
 * run the asynchronous calls to their end with runSync, read refusals as text through failureOf,
 * and then compare the controller's public fields, often with environment.json on disk. Many
 * states, such as busy or uncertain, are set by hand instead of playing out the events that lead
 * to them.
 */
#include "agent/codexbridge.h"
#include "agent/projectfolders.h"
#include "agent/projectviewsnapshot.h"
#include "agent/rpcfailure.h"
#include "agent/tessarycontroller.h"
#include "common/failure.h"
#include "common/json.h"
#include "agentrules.h"
#include "failureof.h"
#include "runsync.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <gtest/gtest.h>

#include <memory>

using namespace tessary;
using tessary::test::failureOf;
using tessary::test::runSync;
using tessary::test::spinUntil;
using tessary::test::TempDir;

namespace {

// The macro must be a string literal, since it is joined to the rest of the path at compile time.
// The agent program has to exist there before the agent tests run.
const QString kFakeAgent = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/fake-agent/fake-agent");

// A profile folder and a project root beside it, both with their links resolved, and a
// controller on the profile.
class ProjectsTest : public ::testing::Test
{
protected:
    // Makes both folders before the controller exists. The root is only a folder on disk at this
    // point: the controller learns of it when a test calls addRoot.
    void SetUp() override
    {
        QDir().mkpath(profile);
        QDir().mkpath(root);
        controller = std::make_unique<TessaryController>(profile);
        // The connection belongs to this one controller object. A test that puts another
        // controller in its place gets no further counts in notifications.
        QObject::connect(controller.get(), &TessaryController::changed, [this] { ++notifications; });
    }

    // A test may have disposed the controller itself, so the flag is looked at first and dispose
    // is not called a second time.
    void TearDown() override
    {
        if (controller && !controller->disposed)
            controller->dispose();
    }

    // Makes a folder under the root and returns its path. With withIndex it also gets an
    // index.html that carries the folder's name, which is what startPreview asks for.
    QString folder(const QString &name, bool withIndex = false)
    {
        const QString path = root + QLatin1Char('/') + name;
        QDir().mkpath(path);
        if (withIndex)
            writeFile(path + QStringLiteral("/index.html"), "<p>" + name.toUtf8() + "</p>");
        return path;
    }

    // ASSERT_TRUE returns from this helper alone, which is why it must return void; a calling test
    // records the failure but runs on. The bytes reach the disk when the QFile is closed at the
    // end of the scope.
    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // Reads the saved state afresh on each call. A file that cannot be opened gives a null value,
    // so a comparison with an expected value fails, while text that is not JSON makes parse throw.
    Json savedFile() const
    {
        QFile file(profile + QStringLiteral("/environment.json"));
        if (!file.open(QIODevice::ReadOnly))
            return Json();
        return Json::parse(file.readAll().toStdString());
    }

    void addRoot() { runSync(controller->addProjectRoot(root)); }

    // Members are initialised in the order they are declared: base reads dir, and profile and root
    // read base, so this order has to stay. It also means the controller is destroyed before dir.
    TempDir dir;
    // Project ids and directories are compared with paths built from here. If the temporary folder
    // were itself reached through a link, an unresolved base would differ from the resolved path
    // the controller stores.
    QString base = QFileInfo(dir.path()).canonicalFilePath();
    QString profile = base + QStringLiteral("/profile");
    QString root = base + QStringLiteral("/root");
    std::unique_ptr<TessaryController> controller;
    int notifications = 0;
};

// Sends one request and gives the status line, or an empty text when nobody answers.
QByteArray statusLine(const QString &url)
{
    const QUrl address(url);
    QTcpSocket socket;
    QByteArray raw;
    // A reply may arrive in several pieces, so each one is appended as it comes.
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { raw += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, quint16(address.port()));
    // The wait ends on a connection or on a refusal. A timeout ends it with the socket in some
    // other state, so the state is checked once more before anything is sent.
    if (!spinUntil([&] { return socket.state() == QAbstractSocket::ConnectedState
                             || socket.error() == QAbstractSocket::ConnectionRefusedError; }, 5000)
        || socket.state() != QAbstractSocket::ConnectedState)
        return {};
    socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(address.port()) + "\r\n\r\n");
    // The reply counts as complete when the server closes the connection. If it stays open, the
    // wait gives up after five seconds and whatever has arrived is used.
    spinUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 5000);
    // For "HTTP/1.1 200 OK" followed by headers this keeps just the first line. Without a line
    // break indexOf gives -1, and left then returns an empty text.
    return raw.left(raw.indexOf("\r\n"));
}

} // namespace

TEST_F(ProjectsTest, CreateProjectChecksTheNameAndSelectsTheNewProject)
{
    // One character over the limit of 80. The next check covers the other end: three spaces are
    // trimmed away and leave a length of 0.
    EXPECT_EQ(failureOf(controller->createProject(QString(81, QLatin1Char('a')))),
              QStringLiteral("Название: от 1 до 80 символов"));
    EXPECT_EQ(failureOf(controller->createProject(QStringLiteral("   "))), QStringLiteral("Название: от 1 до 80 символов"));
    EXPECT_TRUE(controller->projects.isEmpty());

    // Eighty Cyrillic letters take 160 bytes in UTF-8, so acceptance shows that the limit counts
    // characters. With the two blanks on each side the argument has 84, so trimming must come
    // before the count.
    const QString name(80, QChar(0x0416));
    runSync(controller->createProject(QStringLiteral("  ") + name + QStringLiteral(" \t"), QStringLiteral("lesson-1")));
    ASSERT_EQ(controller->projects.size(), 1);
    const auto created = controller->projects.first();
    EXPECT_EQ(created->name, name);
    EXPECT_EQ(created->exampleName, QStringLiteral("lesson-1"));
    // A project made by name stores no directory of its own; its folder is found from its id,
    // under "projects" in the profile.
    EXPECT_FALSE(created->directory);
    EXPECT_TRUE(created->id.startsWith(QLatin1String("project-")));
    EXPECT_EQ(controller->selectedId, created->id);
    EXPECT_TRUE(QFileInfo(profile + QStringLiteral("/projects/") + created->id).isDir());
    EXPECT_FALSE(controller->switchingProject);
    // The new selection is already on disk when the call has finished, without a separate save.
    EXPECT_EQ(savedFile()["selectedId"], toStd(created->id));

    // The second project must get an id of its own even though it is created right after the
    // first.
    runSync(controller->createProject(QStringLiteral("Второй")));
    ASSERT_EQ(controller->projects.size(), 2);
    EXPECT_NE(controller->projects[1]->id, created->id);

    // The refusal has to come before the project is added, so the count stays at 2.
    controller->busy = true;
    EXPECT_EQ(failureOf(controller->createProject(QStringLiteral("Третий"))),
              QStringLiteral("Сначала остановите текущую задачу"));
    EXPECT_EQ(controller->projects.size(), 2);
}

TEST_F(ProjectsTest, OpeningAFolderDirectlyAndThroughALinkGivesOneProject)
{
    // The root must be allowed first, because openDirectory refuses a folder outside the allowed
    // roots.
    addRoot();
    const QString site = folder(QStringLiteral("site"));
    writeFile(site + QStringLiteral("/index.html"), "x");
    // The link lies beside the root, not in it. It can be opened only because the controller
    // judges the folder it leads to, and both openings then come to the same id.
    ASSERT_TRUE(QFile::link(site, base + QStringLiteral("/alias")));

    runSync(controller->openDirectory(site));
    runSync(controller->openDirectory(base + QStringLiteral("/alias")));
    ASSERT_EQ(controller->projects.size(), 1);
    const auto opened = controller->projects.first();
    // The id is the folder's path in UTF-8 written as hex, so "/x" would give "folder-2f78". The
    // same path gives the same id in each run, which lets a folder be matched to its saved
    // project.
    EXPECT_EQ(opened->id, QStringLiteral("folder-") + QString::fromLatin1(site.toUtf8().toHex()));
    EXPECT_EQ(opened->id, TessaryController::directoryId(site));
    EXPECT_EQ(opened->name, QStringLiteral("site"));
    EXPECT_EQ(opened->directory, site);
    EXPECT_EQ(controller->selectedId, opened->id);
    EXPECT_EQ(controller->files, QStringList{QStringLiteral("index.html")});

    // An existing project keeps its own name when its folder is opened again.
    opened->name = QStringLiteral("Мой сайт");
    runSync(controller->openDirectory(site));
    EXPECT_EQ(controller->projects.first()->name, QStringLiteral("Мой сайт"));
}

TEST_F(ProjectsTest, OpenDirectoryRefusals)
{
    addRoot();
    // This folder exists, so the refusal comes from its place outside the allowed root and not
    // from its absence.
    const QString outside = base + QStringLiteral("/outside");
    QDir().mkpath(outside);
    EXPECT_EQ(failureOf(controller->openDirectory(outside)),
              QStringLiteral("Папка недоступна или больше не разрешена на компьютере"));
    // Under the allowed root but not on disk: this ends in a file system failure, a different type
    // from the plain refusal above.
    EXPECT_THROW(runSync(controller->openDirectory(root + QStringLiteral("/missing"))), FileSystemFailure);
    EXPECT_TRUE(controller->projects.isEmpty());

    // The folder opened here exists and is allowed, which leaves the running switch as the one
    // reason to refuse.
    controller->switchingProject = true;
    EXPECT_EQ(failureOf(controller->openDirectory(folder(QStringLiteral("site")))),
              QStringLiteral("Дождитесь завершения задачи"));
}

TEST_F(ProjectsTest, SelectProjectWhileUncertainRefusesOnlyWithAHeldTurn)
{
    // Creating a project selects it, so after these two calls the second is selected and a switch
    // to the first is a real change.
    runSync(controller->createProject(QStringLiteral("Первый")));
    runSync(controller->createProject(QStringLiteral("Второй")));
    const QString first = controller->projects[0]->id;
    const QString second = controller->projects[1]->id;

    controller->uncertain = true;
    controller->turnId = QStringLiteral("turn-7");
    // A refused switch must leave everything as it was: the selection, the turn id and the
    // uncertain flag. The turn id is what a later reconnect needs to settle the turn.
    EXPECT_EQ(failureOf(controller->selectProject(first)), QStringLiteral("Дождитесь завершения текущей задачи"));
    EXPECT_EQ(controller->selectedId, second);
    EXPECT_EQ(controller->turnId, QStringLiteral("turn-7"));
    EXPECT_TRUE(controller->uncertain);
    // The remote entry point has to keep to the same rule and give the same message.
    EXPECT_EQ(failureOf(controller->selectRemoteProject(first)), QStringLiteral("Дождитесь завершения текущей задачи"));
    EXPECT_EQ(controller->selectedId, second);

    // Uncertain without a turn id leaves nothing to settle, so the switch goes through and clears
    // the flag.
    controller->turnId = std::nullopt;
    runSync(controller->selectProject(first));
    EXPECT_EQ(controller->selectedId, first);
    EXPECT_FALSE(controller->uncertain);
}

TEST_F(ProjectsTest, SelectProjectRefusalsAndTheQuietNoChange)
{
    runSync(controller->createProject(QStringLiteral("Первый")));
    const QString id = controller->projects[0]->id;
    EXPECT_EQ(failureOf(controller->selectProject(QStringLiteral("project-404"))), QStringLiteral("Проект не найден"));
    controller->busy = true;
    // Busy refuses even the project that is already selected, so this check comes before the one
    // for an unchanged selection.
    EXPECT_EQ(failureOf(controller->selectProject(id)), QStringLiteral("Дождитесь завершения текущей задачи"));
    controller->busy = false;

    // Taken after creation, which sends notifications of its own, so that just the repeated
    // selection is measured.
    const int before = notifications;
    // Notes that creating the project had already left a saved file before the repeated selection.
    const QByteArray saved = QFile(profile + QStringLiteral("/environment.json")).exists() ? QByteArray("yes") : "";
    runSync(controller->selectProject(id));
    EXPECT_EQ(notifications, before);
    EXPECT_EQ(saved, "yes");
}

TEST_F(ProjectsTest, AFailedSwitchKeepsThePreviousProject)
{
    runSync(controller->createProject(QStringLiteral("Первый")));
    const QString first = controller->projects[0]->id;
    // A managed project whose folder cannot be made again: "projects" became a file.
    controller->projects.append(std::make_shared<TessaryProject>(
        TessaryProject{.id = QStringLiteral("project-2"), .name = QStringLiteral("Второй")}));
    // Once a plain file holds the name "projects", no folder can be made below it, whatever rights
    // the test runs with. The first project's folder goes too, but it stays in the controller's
    // list.
    QDir(profile + QStringLiteral("/projects")).removeRecursively();
    writeFile(profile + QStringLiteral("/projects"), "not a folder");
    // Set by hand, so that the check below can see it being cleared by the switch.
    controller->activeThreadId = QStringLiteral("thread-1");

    EXPECT_THROW(runSync(controller->selectProject(QStringLiteral("project-2"))), FileSystemFailure);
    EXPECT_EQ(controller->selectedId, first);
    // The selection goes back to the first project, but the thread of the old view does not. The
    // switching flag must be down again, or later calls would be refused as if the switch were
    // still running.
    EXPECT_FALSE(controller->activeThreadId);
    EXPECT_FALSE(controller->switchingProject);
}

TEST_F(ProjectsTest, SnapshotIsRestoredOnlyOnTheSameConnection)
{
    // Restoring asks for a live connection, so the snapshot is taken from a connected state.
    controller->connected = true;
    controller->activeThreadId = QStringLiteral("thread-a");
    controller->turnId = QStringLiteral("turn-a");
    controller->detail = QStringLiteral("заметка");
    controller->phase = QStringLiteral("Работаем");
    controller->files = QStringList{QStringLiteral("a.txt")};
    controller->workItems = Json::array({Json::object({{"id", "w1"}})});
    controller->requests = Json::array({Json::object({{"id", 5}})});
    // The snapshot holds values of its own: the fields are emptied after this line, and the
    // restore below still finds them.
    const ProjectViewSnapshot snapshot = ProjectViewSnapshot::take(*controller);

    // Empties each field that is compared after the restore, so that a match there can come from
    // the snapshot alone.
    auto clear = [this] {
        controller->activeThreadId.reset();
        controller->turnId.reset();
        controller->detail.reset();
        controller->phase = QStringLiteral("другое");
        controller->files.clear();
        controller->workItems = Json::array();
        controller->requests = Json::array();
    };
    clear();
    // A different generation stands for another connection. The refused restore must write
    // nothing, which the empty thread id shows.
    ++controller->generation;
    EXPECT_FALSE(snapshot.restore(*controller));
    EXPECT_FALSE(controller->activeThreadId);
    --controller->generation;
    // The generation matches again, but a lost connection is enough by itself to refuse.
    controller->connected = false;
    EXPECT_FALSE(snapshot.restore(*controller));
    controller->connected = true;

    // The same snapshot still works after two refusals: they do not use it up.
    EXPECT_TRUE(snapshot.restore(*controller));
    EXPECT_EQ(controller->activeThreadId, QStringLiteral("thread-a"));
    EXPECT_EQ(controller->turnId, QStringLiteral("turn-a"));
    EXPECT_EQ(controller->detail, QStringLiteral("заметка"));
    EXPECT_EQ(controller->phase, QStringLiteral("Работаем"));
    EXPECT_EQ(controller->files, QStringList{QStringLiteral("a.txt")});
    EXPECT_EQ(controller->workItems.size(), 1u);
    EXPECT_EQ(controller->requests[0]["id"], 5);
}

TEST_F(ProjectsTest, SelectRemoteProject)
{
    addRoot();
    const QString site = folder(QStringLiteral("site"));
    // Lists the folders under the root, which makes site selectable by id although no project has
    // been opened for it.
    runSync(controller->refreshDirectoryProjects());
    const QString folderId = TessaryController::directoryId(site);

    // The prefix of an unknown id decides the message: a "vscode-" id asks for the chat list to be
    // refreshed, a "folder-" id says that the folder is no longer available.
    EXPECT_EQ(failureOf(controller->selectRemoteProject(QStringLiteral("vscode-abc"))),
              QStringLiteral("Обновите каталог чатов на компьютере"));
    EXPECT_EQ(failureOf(controller->selectRemoteProject(QStringLiteral("folder-00"))),
              QStringLiteral("Папка больше не доступна"));
    // Selecting a listed folder turns it into a project, the only one in the list.
    runSync(controller->selectRemoteProject(folderId));
    EXPECT_EQ(controller->selectedId, folderId);
    EXPECT_EQ(controller->projects.size(), 1);

    controller->busy = true;
    EXPECT_EQ(failureOf(controller->selectRemoteProject(folderId)), QStringLiteral("Компьютер занят"));
}

TEST_F(ProjectsTest, PreviewKeepsItsPortAcrossRestartsAndClosesOnSwitch)
{
    EXPECT_EQ(failureOf(controller->startPreview()), QStringLiteral("Сначала создайте проект"));
    addRoot();
    const QString one = folder(QStringLiteral("one"));
    const QString two = folder(QStringLiteral("two"), true);
    runSync(controller->openDirectory(one));
    // The folder is open but holds no index.html yet, so no server is started. The file written
    // next makes the same call succeed.
    EXPECT_EQ(failureOf(controller->startPreview()),
              QStringLiteral("В проекте ещё нет index.html. Попросите Codex создать веб-приложение."));
    writeFile(one + QStringLiteral("/index.html"), "<p>one</p>");

    const QString url = runSync(controller->startPreview());
    // The port is read back from the address, so the test depends on no fixed number.
    const quint16 port = quint16(QUrl(url).port());
    EXPECT_EQ(url, QStringLiteral("http://127.0.0.1:%1/").arg(port));
    EXPECT_EQ(controller->previewUrl(), url);
    EXPECT_EQ(controller->getPreviewUrl().toString(), url);
    // A second start while the preview runs returns the same address and opens no second server on
    // another port.
    EXPECT_EQ(runSync(controller->startPreview()), url);
    EXPECT_EQ(controller->project()->previewPort, port);
    // The port has to reach the file as well as memory, because the restart below can know it from
    // nowhere else.
    EXPECT_EQ(savedFile()["projects"][0]["previewPort"], port);
    EXPECT_EQ(statusLine(url), "HTTP/1.1 200 OK");

    // Opening another project closes the running preview. The empty status line shows that nobody
    // listens on the old port any more.
    runSync(controller->openDirectory(two));
    EXPECT_FALSE(controller->previewUrl());
    EXPECT_TRUE(statusLine(url).isEmpty());

    // A restart of the program: the first project's preview comes back on its own port.
    controller->dispose();
    // The new controller is built before the old one is destroyed, so the dispose above is what
    // ends the old controller's work in time.
    controller = std::make_unique<TessaryController>(profile);
    runSync(controller->load(true, false));
    // The second project was selected last, so the first has to be selected again before its
    // preview can start.
    runSync(controller->selectProject(TessaryController::directoryId(one)));
    EXPECT_EQ(runSync(controller->startPreview()), url);
    controller->dispose();
    EXPECT_TRUE(statusLine(url).isEmpty());
}

TEST_F(ProjectsTest, PreviewOnATakenPortRefusesAndKeepsThePort)
{
    addRoot();
    const QString site = folder(QStringLiteral("site"), true);
    runSync(controller->openDirectory(site));
    QTcpServer other;
    // Port 0 lets the system pick a free one, and the server holds it until the end of the test.
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, 0));
    controller->project()->previewPort = other.serverPort();

    EXPECT_EQ(failureOf(controller->startPreview()),
              QStringLiteral("Адрес проекта занят. Закройте другую копию Тессари и повторите. "
                             "Адрес не меняем, чтобы сохранить доступ к данным браузера."));
    // Browsers keep local data per origin, and the port is part of the origin. Moving to a free
    // port would cut the project off from its stored data, so the call fails and the stored port
    // stays.
    EXPECT_EQ(controller->project()->previewPort, other.serverPort());
    EXPECT_FALSE(controller->previewUrl());
}

TEST_F(ProjectsTest, FirstConversationNeedsAConnectedIdleAgent)
{
    EXPECT_EQ(failureOf(controller->prepareInitialConversation()),
              QStringLiteral("Помощник ещё не готов к новому разговору"));
    // A connection is not enough: while the outcome of a turn is uncertain, the answer is the same
    // refusal.
    controller->connected = true;
    controller->uncertain = true;
    EXPECT_EQ(failureOf(controller->prepareInitialConversation()),
              QStringLiteral("Помощник ещё не готов к новому разговору"));
}

// The first conversation and the title against the scripted stand-in agent.
class AgentProjectsTest : public ProjectsTest
{
protected:
    // Writes the rules to a file and starts the agent on them. The variables are set before the
    // start because a child process receives its environment when it is launched. The bridge is
    // started directly, not through connectAgent, so the connected and signed-in flags are set
    // here by hand; without them the controller would act as if offline.
    void startAgent(const Json &rules)
    {
        const QString scenario = base + QStringLiteral("/scenario.json");
        writeFile(scenario, QByteArray::fromStdString(rules.dump()));
        qputenv("FAKE_AGENT_SCENARIO", scenario.toUtf8());
        qunsetenv("FAKE_AGENT_LOG");
        runSync(controller->bridge->start(kFakeAgent, base), 15000);
        controller->connected = true;
        controller->authenticated = true;
    }

    static Json signedIn()
    {
        return answer("account/read", Json::parse(R"({"account":{"type":"chatgpt","email":"a@example.org"}})"));
    }

    // A thread/start reply for a new thread: the given id and an empty list of turns.
    static Json threadStarted(const char *id)
    {
        Json thread = Json::object();
        thread["id"] = id;
        thread["turns"] = Json::array();
        Json result = Json::object();
        result["thread"] = thread;
        return answer("thread/start", result);
    }

    // Makes the agent answer one method with an error that carries this message; the switch test
    // tells its cases apart by that text.
    static Json refused(const char *method, const char *message)
    {
        return test::rule(method, Json::array({test::refuseWith(message, -32000)}));
    }

    static Json answer(const char *method, const Json &result)
    {
        return test::rule(method, Json::array({test::answerWith(result)}));
    }
};

TEST_F(AgentProjectsTest, FirstConversationChoosesAVisibleModelAndMakesAProject)
{
    // The model that is both hidden and marked as default is the trap, and the controller starts
    // with it as its choice. The visible default must win over it and over "plain", which comes
    // first among the visible ones.
    const Json models = Json::parse(R"({"data":[
        {"model":"hidden-one","hidden":true,"isDefault":true},
        {"model":"plain"},
        {"model":"chosen","isDefault":true}]})");
    startAgent(Json::array({signedIn(), answer("model/list", models), threadStarted("t-new")}));
    controller->model = QStringLiteral("hidden-one");

    runSync(controller->prepareInitialConversation(), 15000);
    EXPECT_EQ(controller->model, QStringLiteral("chosen"));
    // The full list is kept, the hidden model included; hiding affects the choice and not what is
    // stored.
    EXPECT_EQ(controller->models.size(), 3u);
    ASSERT_EQ(controller->projects.size(), 1);
    EXPECT_EQ(controller->projects[0]->name, QStringLiteral("Моя тессари"));
    EXPECT_EQ(controller->selectedId, controller->projects[0]->id);
    EXPECT_EQ(controller->phase, QStringLiteral("Codex подключён. Можно разговаривать"));
    EXPECT_EQ(controller->activeThreadId, QStringLiteral("t-new"));
    // The thread is recorded in the project as well as in the active view, so a later selection
    // can resume it.
    EXPECT_EQ(controller->projects[0]->threadId, QStringLiteral("t-new"));
    EXPECT_EQ(savedFile()["model"], "chosen");
}

TEST_F(AgentProjectsTest, FirstConversationWithoutVisibleModelsFails)
{
    // The only model is hidden, so there is nothing to choose. The failure has to come before a
    // project is made, which the empty list confirms.
    startAgent(Json::array({signedIn(), answer("model/list", Json::parse(R"({"data":[{"model":"x","hidden":true}]})"))}));
    EXPECT_EQ(failureOf(controller->prepareInitialConversation()),
              QStringLiteral("Для аккаунта пока нет доступных моделей"));
    EXPECT_TRUE(controller->projects.isEmpty());
}

TEST_F(AgentProjectsTest, FirstConversationNeedsASignedInAccount)
{
    startAgent(Json::array({answer("account/read", Json::parse(R"({"account":null,"requiresOpenaiAuth":true})"))}));
    EXPECT_EQ(failureOf(controller->prepareInitialConversation()), QStringLiteral("Сначала войдите в аккаунт AI"));
    // startAgent had set this flag, so a false value here comes from the account reply.
    EXPECT_FALSE(controller->authenticated);
    EXPECT_TRUE(controller->projects.isEmpty());
}

TEST_F(AgentProjectsTest, TitleComesFromTheAgentsThread)
{
    startAgent(Json::array({threadStarted("t-1"),
                            answer("thread/read", Json::parse(R"({"thread":{"id":"t-1","name":"Сайт о котах"}})"))}));
    // With the connection up, creating a project also starts its thread, and the title request
    // below needs that id.
    runSync(controller->createProject(QStringLiteral("Первый")));
    EXPECT_EQ(controller->project()->threadId, QStringLiteral("t-1"));

    runSync(controller->refreshCurrentTitle(), 15000);
    EXPECT_EQ(controller->project()->title, QStringLiteral("Сайт о котах"));
    EXPECT_EQ(savedFile()["projects"][0]["title"], "Сайт о котах");
}

// A switch that the agent refuses: the previous project stays selected, and only when
// another window writes the thread does the previous view come back.
TEST_F(AgentProjectsTest, RefusedSwitchRevertsAndRestoresTheViewOnlyForAWriterConflict)
{
    struct Case { const char *message; bool restored; };
    const Case cases[] = {
        {"thread t-b already has an active writer", true},
        {"something else went wrong", false},
    };
    for (const Case &c : cases) {
        // Each round gets a fresh controller on its own profile, "profile1" for the conflict and
        // "profile0" for the other error, so no saved project passes from one to the next.
        controller->dispose();
        controller = std::make_unique<TessaryController>(profile + QString::number(int(c.restored)));
        startAgent(Json::array({threadStarted("t-a"), refused("thread/resume", c.message)}));
        runSync(controller->createProject(QStringLiteral("Первый")), 15000);
        const QString first = *controller->selectedId;
        ASSERT_EQ(controller->activeThreadId, QStringLiteral("t-a"));
        // Values that only the old view has. Each round shows whether they come back or are
        // cleared.
        controller->files = QStringList{QStringLiteral("seen.txt")};
        controller->detail = QStringLiteral("заметка");
        controller->workItems = Json::array({Json::object({{"id", "w"}})});
        // The second project already has a thread id, so the switch asks to resume it and meets
        // the scripted refusal instead of starting a new thread.
        controller->projects.append(std::make_shared<TessaryProject>(TessaryProject{
            .id = QStringLiteral("project-2"), .name = QStringLiteral("Второй"), .threadId = QStringLiteral("t-b")}));

        QString text;
        try {
            runSync(controller->selectProject(QStringLiteral("project-2")), 15000);
        } catch (const Failure &failure) {
            text = failure.message();
        }
        // A writer conflict is replaced by the program's own text, while another message from the
        // agent reaches the caller unchanged.
        EXPECT_EQ(text, c.restored ? ThreadWriterConflict::text() : QString::fromUtf8(c.message));
        EXPECT_EQ(controller->selectedId, first);
        EXPECT_FALSE(controller->switchingProject);
        if (c.restored) {
            EXPECT_EQ(controller->activeThreadId, QStringLiteral("t-a"));
            EXPECT_EQ(controller->files, QStringList{QStringLiteral("seen.txt")});
            EXPECT_EQ(controller->detail, QStringLiteral("заметка"));
            EXPECT_EQ(controller->workItems.size(), 1u);
        } else {
            // After another kind of failure the selection still goes back, but the view stays
            // empty.
            EXPECT_FALSE(controller->activeThreadId);
            EXPECT_TRUE(controller->files.isEmpty());
            EXPECT_TRUE(controller->workItems.empty());
        }
    }
}

TEST_F(AgentProjectsTest, SelectingTheActiveProjectAgainChangesNothing)
{
    startAgent(Json::array({threadStarted("t-a")}));
    runSync(controller->createProject(QStringLiteral("Первый")), 15000);
    ASSERT_EQ(controller->activeThreadId, QStringLiteral("t-a"));
    // Put in by hand: the project's folder holds no such file, so a fresh listing would drop it.
    controller->files = QStringList{QStringLiteral("kept.txt")};
    const int before = notifications;
    runSync(controller->selectProject(*controller->selectedId), 15000);
    EXPECT_EQ(notifications, before);
    EXPECT_EQ(controller->files, QStringList{QStringLiteral("kept.txt")});
}

// The agent was lost mid-turn: the switch is refused while the turn id is held, and the
// reconnect settles the journal with that very turn id; afterwards the switch goes.
TEST_F(AgentProjectsTest, HeldTurnSettlesOnReconnectAndThenTheSwitchGoes)
{
    runSync(controller->createProject(QStringLiteral("Первый")));
    runSync(controller->createProject(QStringLiteral("Второй")));
    const QString first = controller->projects[0]->id;
    const QString second = controller->projects[1]->id;
    runSync(controller->selectProject(first));
    // The projects were created offline and have no threads. The first gets one here, so that the
    // reconnect has something to resume.
    controller->projects[0]->threadId = QStringLiteral("t-a");

    bool journalPending = true;
    std::vector<std::pair<QString, QString>> settled;
    // These two callbacks play the journal: a turn is pending until it is reported complete, and
    // each report is kept for the checks below.
    controller->hasUnconfirmedTurn = [&] { return journalPending; };
    controller->onTurnCompleted = [&](QString threadId, QString turn) {
        settled.emplace_back(threadId, turn);
        journalPending = false;
    };
    controller->uncertain = true;
    controller->turnId = QStringLiteral("turn-1");
    EXPECT_EQ(failureOf(controller->selectProject(second)), QStringLiteral("Дождитесь завершения текущей задачи"));

    // The resumed thread names the held turn as completed, which lets the controller settle it.
    const Json resumed = Json::parse(R"({"thread":{"id":"t-a","turns":[{"id":"turn-1","status":"completed","items":[]}]}})");
    const Json rules = Json::array({signedIn(), answer("model/list", Json::parse(R"({"data":[{"model":"m"}]})")),
                                    answer("thread/resume", resumed), threadStarted("t-b")});
    const QString scenario = base + QStringLiteral("/scenario.json");
    // Written here and not through startAgent, because that would mark the controller connected by
    // hand, and connectAgent has to reach that state itself.
    writeFile(scenario, QByteArray::fromStdString(rules.dump()));
    qputenv("FAKE_AGENT_SCENARIO", scenario.toUtf8());
    runSync(controller->connectAgent(kFakeAgent), 15000);
    ASSERT_TRUE(controller->connected);

    // Exactly one report, with the thread and the turn id held since before the loss. A second one
    // would settle the same turn twice.
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0], std::make_pair(QStringLiteral("t-a"), QStringLiteral("turn-1")));
    EXPECT_FALSE(controller->turnId);
    EXPECT_FALSE(controller->uncertain);
    // The second project has no thread yet, so the switch starts one and takes the id from the
    // last rule.
    runSync(controller->selectProject(second), 15000);
    EXPECT_EQ(controller->selectedId, second);
    EXPECT_EQ(controller->activeThreadId, QStringLiteral("t-b"));
}
