// VS Code chats with the pinned real Codex agent, offline against the model stand-in.
//
// The agent records every thread that a client of its "app-server" starts with the source
// kind "vscode", whatever the client calls itself; the client's name is kept as the
// thread's "originator" (the VS Code extension's is "codex_vscode"). So a small client that
// introduces itself as VS Code does here makes exactly the chats the extension makes. A
// thread made by "codex exec" is of the kind "exec" and must never be listed; nor is one the
// studio made itself (its originator is the studio's own client name).

#include "agent/codexbridge.h"
#include "agent/offlinehistoryworker.h"
#include "agent/rpcfailure.h"
#include "agent/tessarycontroller.h"
#include "common/json.h"
#include "modelstandin.h"
#include "offlinecodexhome.h"

#include "failureof.h"
#include "runsync.h"
#include "scopedenv.h"
#include "tempdir.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kCodex = OfflineCodexHome::codexExecutable();

// The agent's app-server as VS Code's extension speaks to it: its own process, its own
// name, one JSON object per line.
class VscodeClient
{
public:
    explicit VscodeClient(const QString &folder)
    {
        QObject::connect(&_process, &QProcess::readyReadStandardOutput, [this] { read(); });
        QObject::connect(&_process, &QProcess::readyReadStandardError, [this] { _process.readAllStandardError(); });
        _process.setWorkingDirectory(folder);
        _process.start(kCodex, {QStringLiteral("app-server"), QStringLiteral("--listen"), QStringLiteral("stdio://")});
        request("initialize", Json{{"clientInfo", Json{{"name", "codex_vscode"}, {"title", "Codex — VS Code"}, {"version", "0.4.0"}}}});
        write(Json{{"method", "initialized"}, {"params", Json::object()}});
    }
    ~VscodeClient() { close(); }

    Json request(const char *method, const Json &params)
    {
        const int id = ++_next;
        write(Json{{"id", id}, {"method", method}, {"params", params}});
        Json answer;
        const bool answered = spinUntil([&] { return take([&](const Json &line) { return line.value("id", Json()) == Json(id) && !line.contains("method"); }, answer); }, 60000);
        if (!answered)
            throw std::runtime_error(std::string("no answer to ") + method);
        if (answer.contains("error"))
            throw std::runtime_error(answer["error"].dump());
        return answer["result"];
    }

    // The next line of `method` from the agent (a notification or a request of its own).
    Json waitFor(const char *method, int ms = 60000)
    {
        Json found;
        if (!spinUntil([&] { return take([&](const Json &line) { return line.value("method", Json()) == method; }, found); }, ms))
            throw std::runtime_error(std::string("no ") + method);
        return found;
    }

    void write(const Json &message) { _process.write(compactJsonBytes(message) + '\n'); }

    QString startThread(const QString &folder)
    {
        const Json started = request("thread/start", Json{{"cwd", toStd(folder)}, {"sandbox", "workspace-write"},
                                                          {"approvalPolicy", "on-request"}, {"approvalsReviewer", "user"}});
        return fromStd(started["thread"]["id"].get<std::string>());
    }

    void turn(const QString &thread, const QString &text, bool waitForEnd = true)
    {
        request("turn/start", Json{{"threadId", toStd(thread)}, {"input", Json::array({Json{{"type", "text"}, {"text", toStd(text)}}})}});
        if (waitForEnd)
            waitFor("turn/completed");
    }

    void close()
    {
        if (_process.state() == QProcess::NotRunning)
            return;
        _process.closeWriteChannel();
        if (!spinUntil([&] { return _process.state() == QProcess::NotRunning; }, 15000)) {
            _process.kill();
            _process.waitForFinished(3000);
        }
    }

private:
    void read()
    {
        _buffer += _process.readAllStandardOutput();
        for (qsizetype end = _buffer.indexOf('\n'); end >= 0; end = _buffer.indexOf('\n')) {
            const Json line = Json::parse(_buffer.left(end).toStdString(), nullptr, false);
            _buffer.remove(0, end + 1);
            if (line.is_object())
                _lines.push_back(line);
        }
    }

    template<typename F>
    bool take(F matches, Json &found)
    {
        for (auto line = _lines.begin(); line != _lines.end(); ++line) {
            if (matches(*line)) {
                found = *line;
                _lines.erase(_lines.begin(), line + 1);
                return true;
            }
        }
        return false;
    }

    QProcess _process;
    QByteArray _buffer;
    std::vector<Json> _lines;
    int _next = 0;
};

class RealVscodeChatsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFileInfo(kCodex).isExecutable()) << "run `make deps` to install the pinned Codex agent";
        ASSERT_TRUE(standin.listen());
        home.write(QStringLiteral("config.toml"), OfflineCodexHome::config(standin.port()));
        qputenv("CODEX_HOME", home.path().toUtf8());
        qunsetenv("OPENAI_API_KEY");
        qunsetenv("CODEX_API_KEY");
        root = data.path() + QStringLiteral("/work");
        cafe = root + QStringLiteral("/cafe");
        shop = root + QStringLiteral("/shop");
        QDir().mkpath(cafe);
        QDir().mkpath(shop);
        profile = data.path() + QStringLiteral("/studio");
        QDir().mkpath(profile);
    }

    void TearDown() override
    {
        if (controller)
            controller->dispose();
        controller.reset();
        spinUntil([] { return OfflineHistoryWorker::running() == 0; }, 10000);
        spin(500);
        for (const QString &path : {home.path(), data.path()})
            spinUntil([&] { return QDir(path).removeRecursively(); }, 10000);
        QDir().mkpath(home.path());
        QDir().mkpath(data.path());
        qunsetenv("CODEX_HOME");
    }

    // Each session journal's first record: thread id → its "session_meta" payload.
    std::map<QString, Json> sessionMetas() const
    {
        std::map<QString, Json> found;
        QDirIterator files(home.path() + QStringLiteral("/sessions"), {QStringLiteral("*.jsonl")}, QDir::Files,
                           QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            file.open(QIODevice::ReadOnly);
            const Json first = Json::parse(file.readLine().toStdString(), nullptr, false);
            if (first.is_object() && first.value("type", Json()) == "session_meta")
                found[fromStd(first["payload"]["id"].get<std::string>())] = first["payload"];
        }
        return found;
    }

    Json chatEntry(const QString &id) const
    {
        for (const Json &chat : controller->vscodeChats) {
            if (chat["id"] == Json(toStd(id)))
                return chat;
        }
        return Json();
    }

    TempDir home;
    TempDir data;
    // The agent runs each command in a login shell: this machine's own login files (a
    // version manager waiting for its lock, say) must not hold a command past the
    // model's wait, so the agent sees a home of its own.
    tessary::test::TempDir shellHome;
    tessary::test::ScopedEnv privateHome{"HOME", shellHome.path().toUtf8()};
    ModelStandin standin;
    QString root, cafe, shop, profile;
    std::unique_ptr<TessaryController> controller;
};

TEST_F(RealVscodeChatsTest, ChatsMadeByAVscodeClientAreListedReadContinuedAndTakeAFurtherTask)
{
    // VS Code: a chat in the café's folder with two finished turns and a name, and an
    // archived one in the shop's folder.
    auto vscode = std::make_unique<VscodeClient>(cafe);
    const QString chat = vscode->startThread(cafe);
    vscode->turn(chat, QStringLiteral("Сделай меню"));
    vscode->turn(chat, QStringLiteral("Добавь цены"));
    vscode->request("thread/name/set", Json{{"threadId", toStd(chat)}, {"name", "Кафе"}});
    const QString archived = vscode->startThread(shop);
    vscode->turn(archived, QStringLiteral("Витрина"));
    vscode->request("thread/archive", Json{{"threadId", toStd(archived)}});
    // The agent's command line makes a chat of another kind.
    QProcess exec;
    exec.setWorkingDirectory(cafe);
    exec.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&exec, &QProcess::readyRead, [&exec] { exec.readAll(); });
    exec.start(kCodex, {QStringLiteral("exec"), QStringLiteral("--skip-git-repo-check"), QStringLiteral("Проверь ссылки")});
    exec.closeWriteChannel();   // it would read more of the instruction from its input
    ASSERT_TRUE(spinUntil([&] { return exec.state() == QProcess::NotRunning; }, 60000));

    const std::map<QString, Json> metas = sessionMetas();
    ASSERT_TRUE(metas.count(chat));
    EXPECT_EQ(metas.at(chat)["source"], "vscode");
    EXPECT_EQ(metas.at(chat)["originator"], "codex_vscode");
    QString execThread;
    for (const auto &[id, meta] : metas) {
        if (meta["source"] == "exec")
            execThread = id;
    }
    ASSERT_FALSE(execThread.isEmpty()) << "codex exec wrote no journal";

    // The studio: its own agent connected, with a project of its own selected.
    controller = std::make_unique<TessaryController>(profile);
    // The catalogue is asked for by the test alone: the periodic refresh (every ten
    // seconds) would use the studio's agent while a slow read is checked for leaving it
    // alone, and an explicit refresh asked for while it runs would return its older list.
    controller->connectionTimeUnit = std::chrono::hours(1);
    controller->projectRoots = {root};
    auto own = std::make_shared<TessaryProject>();
    own->id = QStringLiteral("project-1");
    own->name = QStringLiteral("Заметки");
    controller->projects.append(own);
    controller->selectedId = own->id;
    QDir().mkpath(controller->projectDirectory());
    QFile note(controller->projectDirectory() + QStringLiteral("/notes.txt"));
    note.open(QIODevice::WriteOnly);
    note.write("x");
    note.close();
    runSync(controller->refreshFiles());
    runSync(controller->connectAgent(kCodex), 60000);
    ASSERT_TRUE(controller->connected && controller->authenticated) << controller->detail.value_or(QString()).toStdString();
    ASSERT_TRUE(spinUntil([&] { return controller->vscodeCheckedAt.has_value() && !controller->vscodeLoading(); }, 30000));
    const qint64 studioAgent = controller->bridge->processId();

    // The studio's own conversation: the agent records it as "vscode" too, under the
    // studio's client name, and it is not one of the person's VS Code chats.
    standin.enqueue(ModelStandin::streamedText({QStringLiteral("Заметка записана.")}));
    ASSERT_TRUE(runSync(controller->send(QStringLiteral("Запиши заметку")), 60000));
    ASSERT_TRUE(spinUntil([&] { return !controller->busy && controller->lastResultText.has_value(); }, 60000));
    const QString ownThread = own->threadId.value_or(QString());
    ASSERT_FALSE(ownThread.isEmpty());
    const std::map<QString, Json> ownMetas = sessionMetas();
    ASSERT_TRUE(ownMetas.count(ownThread));
    EXPECT_EQ(ownMetas.at(ownThread)["source"], "vscode");
    EXPECT_EQ(ownMetas.at(ownThread)["originator"], "ai_tessary");
    runSync(controller->refreshVscodeChats(), 60000);
    EXPECT_FALSE(chatEntry(ownThread).is_object()) << controller->vscodeChats.dump();
    EXPECT_EQ(controller->bridge->processId(), studioAgent);

    const Json listed = chatEntry(chat);
    ASSERT_TRUE(listed.is_object()) << controller->vscodeChats.dump();
    EXPECT_EQ(listed["name"], "Кафе");
    EXPECT_EQ(listed["directory"], toStd(cafe));
    EXPECT_EQ(listed["archived"], false);
    EXPECT_EQ(listed["can_continue"], true);
    EXPECT_TRUE(listed["updated_at"].is_number());
    EXPECT_EQ(listed["project_id"], toStd(TessaryController::vscodeProjectId(chat)));
    ASSERT_TRUE(chatEntry(archived).is_object());
    EXPECT_EQ(chatEntry(archived)["archived"], true);
    EXPECT_FALSE(chatEntry(execThread).is_object());

    // VS Code takes the chat up again: a command that waits for the person's approval.
    standin.enqueue(ModelStandin::shellCommand(QStringLiteral("echo prices > prices.txt"), QStringLiteral("Записать цены")));
    vscode->turn(chat, QStringLiteral("Запиши цены в файл"), false);
    const Json approval = vscode->waitFor("item/commandExecution/requestApproval");

    // Read through the offline worker: a fresh agent reports the running turn as
    // interrupted; the journal says it was started and has not ended.
    const qint64 asked = controller->bridge->nextId();
    const Json read = runSync(controller->readVscodeThread(chat), 60000);
    ASSERT_EQ(read["turns"].size(), 3u) << read.dump();
    EXPECT_EQ(read["turns"][0]["status"], "completed");
    EXPECT_EQ(read["turns"][2]["status"], "inProgress");
    EXPECT_EQ(read["turns"][0]["items"][0]["content"][0]["text"], "Сделай меню");
    EXPECT_EQ(read["cwd"], toStd(cafe));
    // The studio's own agent was neither used nor disturbed.
    EXPECT_EQ(controller->bridge->nextId(), asked);
    EXPECT_EQ(controller->bridge->processId(), studioAgent);
    EXPECT_TRUE(controller->connected);
    EXPECT_EQ(OfflineHistoryWorker::running(), 0);

    EXPECT_EQ(failureOf(controller->continueVscodeChat(chat, true, cafe), 60000),
              QStringLiteral("У исходного чата нет подтверждённого завершения задачи"));
    EXPECT_EQ(controller->selectedId, QStringLiteral("project-1"));

    // VS Code finishes (the person declines the command) but still holds the chat open:
    // the studio's agent may not write into it, and the previous project comes back whole.
    vscode->write(Json{{"id", approval["id"]}, {"result", Json{{"decision", "decline"}}}});
    vscode->waitFor("turn/completed");
    EXPECT_EQ(failureOf(controller->continueVscodeChat(chat, true, cafe), 60000), ThreadWriterConflict::text());
    EXPECT_EQ(controller->selectedId, QStringLiteral("project-1"));
    EXPECT_EQ(controller->activeThreadId, ownThread);
    EXPECT_EQ(controller->files, QStringList{QStringLiteral("notes.txt")});
    EXPECT_EQ(controller->projects.size(), 1);
    EXPECT_EQ(controller->projectRoots, QStringList{root});

    // VS Code is closed: the chat continues here as a project.
    vscode.reset();
    runSync(controller->continueVscodeChat(chat, true, cafe), 60000);
    EXPECT_EQ(controller->selectedId, TessaryController::vscodeProjectId(chat));
    EXPECT_EQ(controller->phase, QStringLiteral("Чат VS Code открыт. Можно продолжать"));
    EXPECT_EQ(controller->project()->directory, cafe);
    EXPECT_EQ(controller->activeThreadId, chat);
    EXPECT_EQ(controller->project()->messages[0]["text"], "Сделай меню");
    EXPECT_EQ(chatEntry(chat)["can_continue"], true);

    // And a further task goes into the same thread.
    standin.enqueue(ModelStandin::streamedText({QStringLiteral("Контакты добавлены.")}));
    ASSERT_TRUE(runSync(controller->send(QStringLiteral("Добавь страницу контактов")), 60000));
    ASSERT_TRUE(spinUntil([&] { return !controller->busy && controller->lastResultText == QStringLiteral("Контакты добавлены."); }, 60000))
        << controller->detail.value_or(QString()).toStdString();
    EXPECT_EQ(controller->lastResultText, QStringLiteral("Контакты добавлены."));
    EXPECT_EQ(controller->project()->threadId, chat);
    const Json after = runSync(controller->readVscodeThread(chat), 60000);
    ASSERT_EQ(after["turns"].size(), 4u);
    EXPECT_EQ(after["turns"][3]["status"], "completed");
    EXPECT_EQ(after["turns"][3]["items"][0]["content"][0]["text"].get<std::string>().rfind("Добавь страницу контактов", 0), 0u);

    // Taken up here, the chat is still VS Code's: it stays in the list.
    runSync(controller->refreshVscodeChats(), 60000);
    EXPECT_TRUE(chatEntry(chat).is_object()) << controller->vscodeChats.dump();
    EXPECT_FALSE(chatEntry(ownThread).is_object());
}

} // namespace
