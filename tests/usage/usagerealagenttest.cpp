// One real turn counted end to end: the pinned Codex agent, offline against our model
// stand-in, runs a task in the studio's workspace controller; the host link's ledger makes
// one row whose counts are what the agent reported, the audit confirms them from the
// journal the agent wrote for the thread, and the row reaches the stand-in relay once per
// revision. A restart of the ledger uploads nothing again.
#include "modelstandin.h"
#include "offlinecodexhome.h"
#include "usagefixture.h"

#include <QFileInfo>
#include <csignal>
#include <set>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kCodex = OfflineCodexHome::codexExecutable();

class UsageRealAgentTest : public UsageFixture
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFileInfo(kCodex).isExecutable())
            << "the pinned Codex agent is missing at " << kCodex.toStdString()
            << "; run `make deps` (scripts/install-deps.sh) to install it";
        ASSERT_TRUE(model.listen());
        agentHome.write(QStringLiteral("config.toml"), OfflineCodexHome::config(model.port()));
        // The bridge hands the agent this process's environment; the audit reads the same home.
        qputenv("CODEX_HOME", agentHome.path().toUtf8());
        qunsetenv("OPENAI_API_KEY");
        qunsetenv("CODEX_API_KEY");
        open();
        auto &project = *controller->projects.first();
        project.threadId.reset();
        project.messages = Json::array();
        QDir().mkpath(controller->projectDirectory());
        runSync(controller->bridge->start(kCodex, controller->projectDirectory()), 30000);
        agentPid = controller->bridge->processId();
        controller->connected = true;
        controller->authenticated = true;
        // What the agent itself reported about the thread's use.
        QObject::connect(controller->bridge, &CodexBridge::event, controller.get(), [this](const Json &message) {
            if (message.value("method", std::string()) == "thread/tokenUsage/updated")
                reported.push_back(message["params"]["tokenUsage"]);
        });
    }
    void TearDown() override
    {
        UsageFixture::TearDown();
        if (controller)
            controller->dispose();
        controller.reset();
        // The agent writes into its home until it has ended.
        if (agentPid > 0)
            spinUntil([&] { return ::kill(pid_t(agentPid), 0) != 0; }, 10000);
        spinUntil([&] { return QDir(agentHome.path()).removeRecursively(); }, 10000);
        qunsetenv("CODEX_HOME");
    }

    // Every upload of the request, as (revision) in order.
    std::vector<qint64> uploadsOf(const Json &requestId) const
    {
        std::vector<qint64> revisions;
        for (const Json &body : ingests()) {
            for (const Json &row : body["requests"]) {
                if (row["request_id"] == requestId)
                    revisions.push_back(row["revision"].get<qint64>());
            }
        }
        return revisions;
    }

    TempDir agentHome;
    ModelStandin model;
    std::vector<Json> reported;
    qint64 agentPid = 0;
};

} // namespace

TEST_F(UsageRealAgentTest, ARealTurnIsCountedConfirmedFromItsJournalAndUploadedOnce)
{
    UsageAccounting *ledger = acquire();
    ASSERT_TRUE(spinUntil([&] { return ingests().size() == 1 && !ledger->syncing(); }, 15000));
    model.enqueue(ModelStandin::streamedText({QStringLiteral("Готово: "), QStringLiteral("страница сделана.")}));
    runSync(controller->send(QStringLiteral("Сделай сайт с меню пекарни")), 30000);
    ASSERT_TRUE(spinUntil([&] { return !controller->busy && controller->phase != QStringLiteral("Codex работает над вашей задачей"); },
                          30000)) << controller->phase.toStdString();
    ASSERT_TRUE(controller->project()->threadId);
    const QString thread = *controller->project()->threadId;

    ASSERT_EQ(ledger->rowKeys().size(), 1u);
    const QString key = ledger->rowKeys().front();
    // The audit runs once the turn has completed; it ends with the row confirmed.
    ASSERT_TRUE(spinUntil([&] { return !ledger->auditing(key) && (*ledger->row(key))["quality"] == "reported"; }, 20000))
        << ledger->row(key)->dump();
    ASSERT_FALSE(reported.empty());
    const std::optional<Json> total = UsageAccounting::usageCounts(reported.back()["total"]);
    const std::optional<Json> last = UsageAccounting::usageCounts(reported.back()["last"]);
    ASSERT_TRUE(total && last);
    const Json row = *ledger->row(key);
    EXPECT_EQ(row["request_id"], toStd(UsageAccounting::requestId(thread, fromStd(row["_turn"].get<std::string>()))));
    EXPECT_EQ(row["_thread"], toStd(thread));
    EXPECT_EQ(row["status"], "completed");
    EXPECT_EQ(row["counts"], *total);   // the thread's first turn: all of its use
    EXPECT_EQ(row["counts"], *last);
    EXPECT_EQ(row["counts"]["total_tokens"], 15);
    EXPECT_EQ(row["operation"], "coding");
    EXPECT_EQ(row["_actual_model"], "gpt-5.5");   // only the journal names the model that served the turn
    EXPECT_EQ(row["_parts"].size(), 1u);
    EXPECT_EQ(row["_parts"].begin().value()["base_known"], true);

    // Every revision reaches the relay once; the relay's copy is the row as it stands.
    runSync(ledger->sync());
    ASSERT_TRUE(spinUntil([&] { return (*ledger->row(key))["_ack"] == (*ledger->row(key))["revision"]; }, 15000));
    const std::vector<qint64> revisions = uploadsOf(row["request_id"]);
    ASSERT_FALSE(revisions.empty());
    EXPECT_EQ(std::set<qint64>(revisions.begin(), revisions.end()).size(), revisions.size());
    const Json *copy = usage.record(fromStd(row["request_id"].get<std::string>()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(usage.records.size(), 1u);
    EXPECT_EQ((*copy)["counts"], *total);
    EXPECT_EQ((*copy)["quality"], "reported");
    EXPECT_EQ((*copy)["revision"], (*ledger->row(key))["revision"]);
    EXPECT_FALSE(copy->contains("_parts"));

    // A restart reads the file and finds nothing left to send.
    const std::size_t before = ingests().size();
    release(ledger);
    UsageAccounting *again = acquire();
    ASSERT_TRUE(spinUntil([&] { return ingests().size() == before + 1 && !again->syncing(); }, 15000));
    EXPECT_TRUE(ingests().back()["requests"].empty());
    EXPECT_EQ((*again->row(key))["counts"], *total);
}
