// The task road end to end against the pinned real Codex agent, offline: a fresh
// CODEX_HOME points the agent at our model stand-in on 127.0.0.1, and the workspace
// controller runs a turn from its send to "turn/completed" with the journal wired.

#include "agent/codexbridge.h"
#include "agent/nativeturnguard.h"
#include "agent/tessarycontroller.h"
#include "common/json.h"
#include "modelstandin.h"
#include "offlinecodexhome.h"

#include "runsync.h"
#include "scopedenv.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <csignal>

using namespace tessary;
using tessary::test::ModelStandin;
using tessary::test::runSync;
using tessary::test::spinUntil;

namespace {

const QString kCodex = tessary::test::OfflineCodexHome::codexExecutable();
const QByteArray kSettled = R"({"schema":1,"pending":false})";

class RealAgentTurnTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFileInfo(kCodex).isExecutable())
            << "the pinned Codex agent is missing at " << kCodex.toStdString()
            << "; run `make deps` (scripts/install-deps.sh) to install it";
        ASSERT_TRUE(standin.listen());
        home.write(QStringLiteral("config.toml"), tessary::test::OfflineCodexHome::config(standin.port()));
        // The bridge hands the agent this process's environment.
        qputenv("CODEX_HOME", home.path().toUtf8());
        qunsetenv("OPENAI_API_KEY");
        qunsetenv("CODEX_API_KEY");

        profile = data.path() + QStringLiteral("/studio");
        QDir().mkpath(profile);
        controller = std::make_unique<TessaryController>(profile);
        journal = std::make_shared<NativeTurnGuard>(profile);
        controller->useJournal(journal);
        auto item = std::make_shared<TessaryProject>();
        item->id = QStringLiteral("project-1");
        item->name = QStringLiteral("Сайт");
        controller->projects.append(item);
        controller->selectedId = QStringLiteral("project-1");
        folder = controller->projectDirectory();
        QDir().mkpath(folder);
        // Whatever the model is asked, the journal is read at that moment: the turn runs.
        standin.onRequest = [this](const ModelStandin::Json &) { journalDuringTurn.append(journalBytes()); };

        runSync(controller->bridge->start(kCodex, folder), 60000);
        agentPid = controller->bridge->processId();
        controller->connected = true;
        controller->authenticated = true;
    }

    void TearDown() override
    {
        if (controller)
            controller->dispose();
        controller.reset();
        // The agent writes into its home until it has ended; only then can the folders go.
        // The launcher may end before the agent's own process has let go of its files.
        if (agentPid > 0)
            spinUntil([&] { return ::kill(pid_t(agentPid), 0) != 0; }, 10000);
        for (const QString &path : {home.path(), data.path()}) {
            spinUntil([&] { return QDir(path).removeRecursively(); }, 10000);
            QDir().mkpath(path);
        }
        qunsetenv("CODEX_HOME");
    }

    QByteArray journalBytes() const
    {
        QFile file(profile + QStringLiteral("/node-turn.json"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // A loaded two-core machine may take many seconds to start the agent's shell for a
    // command: the waits are long, and cost nothing when the turn is quick.
    bool turnEnded(int ms = 90000)
    {
        return spinUntil([&] { return !controller->busy && controller->phase != QStringLiteral("Codex работает над вашей задачей"); }, ms);
    }

    QByteArray pendingJournal() const
    {
        Json record = Json::object();
        record["schema"] = 1;
        record["pending"] = true;
        record["thread_id"] = toStd(controller->project()->threadId.value_or(QString()));
        record["turn_id"] = toStd(controller->turnId.value_or(QString()));
        return compactJsonBytes(record);
    }

    Json lastAssistant() const
    {
        const Json &messages = controller->project()->messages;
        for (auto entry = messages.rbegin(); entry != messages.rend(); ++entry) {
            if ((*entry)["role"] == "assistant")
                return *entry;
        }
        return Json();
    }

    tessary::test::TempDir home;
    tessary::test::TempDir data;
    // The agent runs each command in a login shell: this machine's own login files (a
    // version manager waiting for its lock, say) must not hold a command past the
    // model's wait, so the agent sees a home of its own.
    tessary::test::TempDir shellHome;
    tessary::test::ScopedEnv privateHome{"HOME", shellHome.path().toUtf8()};
    ModelStandin standin;
    QString profile;
    QString folder;
    std::unique_ptr<TessaryController> controller;
    std::shared_ptr<NativeTurnGuard> journal;
    QList<QByteArray> journalDuringTurn;
    qint64 agentPid = 0;
};

} // namespace

TEST_F(RealAgentTurnTest, AnInstructionStreamsBackAsConversationMessages)
{
    standin.enqueue(ModelStandin::streamedText(QStringList{QStringLiteral("Привет"), QStringLiteral(", "),
                                                           QStringLiteral("я "), QStringLiteral("ответ стенда.")}));
    // Partial texts seen while the answer streams.
    QStringList partial;
    const auto watch = QObject::connect(controller.get(), &TessaryController::changed, controller.get(), [&] {
        const Json answer = lastAssistant();
        if (answer.is_object() && answer.value("streaming", false))
            partial.append(QString::fromStdString(answer.value("text", std::string())));
    });

    runSync(controller->send(QStringLiteral("Скажи привет")), 60000);
    EXPECT_FALSE(controller->detail.has_value()) << controller->detail.value_or(QString()).toStdString();
    ASSERT_TRUE(controller->turnId.has_value());
    const bool ended = turnEnded();
    QObject::disconnect(watch);
    ASSERT_TRUE(ended);

    // Pending while the model was asked; bound to the turn unless the model's request was
    // served before the start's answer was read.
    ASSERT_EQ(journalDuringTurn.size(), 1);
    const QByteArray unbound = pendingJournal().replace('"' + controller->turnId->toUtf8() + '"', "null");
    EXPECT_TRUE(journalDuringTurn[0] == pendingJournal() || journalDuringTurn[0] == unbound) << journalDuringTurn[0].toStdString();
    EXPECT_EQ(journalBytes(), kSettled);
    EXPECT_FALSE(controller->uncertain);
    EXPECT_EQ(controller->phase, QStringLiteral("Codex закончил. Ответ — в разговоре"));

    const Json &messages = controller->project()->messages;
    ASSERT_EQ(messages.size(), 2u) << messages.dump();
    EXPECT_EQ(messages[0]["role"], "user");
    EXPECT_EQ(messages[0]["text"], "Скажи привет");
    EXPECT_TRUE(messages[0].contains("itemId")); // bound to the agent's own record of it
    EXPECT_EQ(messages[0]["native_turn_id"], toStd(*controller->turnId));
    EXPECT_EQ(messages[1]["text"], "Привет, я ответ стенда.");
    EXPECT_EQ(messages[1]["streaming"], false);
    EXPECT_EQ(messages[1]["phase"], "final_answer");
    EXPECT_FALSE(partial.isEmpty());
    for (const QString &text : partial)
        EXPECT_TRUE(QStringLiteral("Привет, я ответ стенда.").startsWith(text)) << text.toStdString();
    EXPECT_EQ(controller->lastResultText, QStringLiteral("Привет, я ответ стенда."));
    EXPECT_EQ(controller->completedResults, 1);

    // The instruction reached the model.
    ASSERT_EQ(standin.requests().size(), 1);
    EXPECT_NE(standin.requests()[0].dump().find("Скажи привет"), std::string::npos);
}

TEST_F(RealAgentTurnTest, ACommandApprovalIsAnsweredAndTheCommandRuns)
{
    standin.enqueue(ModelStandin::shellCommand(QStringLiteral("printf 'готово' > out.txt"), QStringLiteral("Нужно записать файл")));
    standin.enqueue(ModelStandin::streamedText(QStringList{QStringLiteral("Файл записан.")}));

    runSync(controller->send(QStringLiteral("Запиши файл")), 60000);
    ASSERT_TRUE(spinUntil([&] { return controller->requests.size() == 1; }, 90000)) << controller->phase.toStdString();
    const Json request = controller->requests[0];
    EXPECT_EQ(request["method"], "item/commandExecution/requestApproval");
    EXPECT_EQ(request["params"]["reason"], "Нужно записать файл");
    EXPECT_EQ(controller->phase, QStringLiteral("Codex ждёт вашего ответа"));
    EXPECT_EQ(journalBytes(), pendingJournal());
    EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/out.txt")));

    controller->answer(request, Json::parse(R"({"decision":"accept"})"));
    ASSERT_TRUE(turnEnded());

    QFile written(folder + QStringLiteral("/out.txt"));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(written.readAll()), QStringLiteral("готово"));
    ASSERT_FALSE(controller->workItems.empty());
    const Json command = controller->workItems.back();
    EXPECT_EQ(command["type"], "commandExecution");
    EXPECT_EQ(command["id"], request["params"]["itemId"]);
    EXPECT_EQ(command["status"], "completed");
    EXPECT_EQ(lastAssistant()["text"], "Файл записан.");
    EXPECT_TRUE(controller->requests.empty());
    EXPECT_EQ(controller->phase, QStringLiteral("Codex закончил. Посмотрите результат"));
    EXPECT_EQ(journalBytes(), kSettled);
    // The command's output went back to the model in its second request.
    ASSERT_EQ(standin.requests().size(), 2);
    EXPECT_NE(standin.requests()[1].dump().find("function_call_output"), std::string::npos);
}

TEST_F(RealAgentTurnTest, AModelFailureEndsTheTurnAsFailedAndSettlesTheJournal)
{
    standin.enqueue(ModelStandin::httpError(500));
    runSync(controller->send(QStringLiteral("Сделай что-нибудь")), 60000);
    ASSERT_TRUE(turnEnded());
    EXPECT_EQ(controller->phase, QStringLiteral("Codex не смог завершить задачу"));
    ASSERT_TRUE(controller->detail.has_value());
    EXPECT_FALSE(controller->detail->isEmpty());
    EXPECT_EQ(journalBytes(), kSettled);
    EXPECT_FALSE(controller->uncertain);
    EXPECT_EQ(controller->completedResults, 0);
}
