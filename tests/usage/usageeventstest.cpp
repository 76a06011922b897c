// The agent's events turned into ledger rows: one row per request of the selected project's
// thread, its segments, parts and sub-agents, counts from cumulative usage, the account it
// saw, and what an ended agent leaves; a console's ledger makes none.
#include "usagefixture.h"

using namespace tessary;
using namespace tessary::test;

namespace {

class UsageEventsTest : public UsageFixture
{
protected:
    void SetUp() override { open(); }
    const Json &rowOf(UsageAccounting *ledger, const QString &key)
    {
        static const Json absent;
        const Json *found = ledger->row(key);
        EXPECT_TRUE(found) << key.toStdString();
        return found ? *found : absent;
    }
};

} // namespace

TEST_F(UsageEventsTest, ATurnOfTheSelectedThreadMakesOneRowThatLaterTurnsOfTheRequestExtend)
{
    UsageAccounting *ledger = settledLedger();
    turnStarted(QStringLiteral("T"), QStringLiteral("U1"), QStringLiteral("R"));
    const QString key = keyOf(QStringLiteral("T"), QStringLiteral("R"));
    ASSERT_EQ(ledger->rowKeys().size(), 1u);
    const Json &made = rowOf(ledger, key);
    EXPECT_EQ(made["request_id"], toStd(resourceHash(QByteArrayLiteral("T:R"))));
    EXPECT_EQ(made["status"], "running");
    EXPECT_EQ(made["segments"], 1);
    EXPECT_EQ(made["revision"], 2);   // made, then its first part
    EXPECT_EQ(made["operation"], "coding");   // "Сделай новую кнопку на сайте"
    EXPECT_EQ(made["_active_part"], "T:U1");
    EXPECT_EQ(made["_scope"], toStd(scope()));
    Json keys = Json::array();
    for (const auto &[name, value] : made.items())
        keys.push_back(name);
    EXPECT_EQ(keys, Json::array({"request_id", "revision", "started_at", "ended_at", "status", "operation",
                                 "_category_version", "ai_account", "_ai_binding_origin", "model", "provider",
                                 "quality", "counts", "max_step_input_tokens", "mixed_models", "segments", "_scope",
                                 "_thread", "_turn", "_parts", "_ack", "_active_part"}));

    turnCompleted(QStringLiteral("T"), QStringLiteral("U1"));
    EXPECT_EQ(rowOf(ledger, key)["status"], "completed");
    EXPECT_TRUE(rowOf(ledger, key)["ended_at"].is_number());

    // The agent goes on with the same root turn: the same row runs again.
    turnStarted(QStringLiteral("T"), QStringLiteral("U2"), QStringLiteral("R"));
    EXPECT_EQ(ledger->rowKeys().size(), 1u);
    EXPECT_EQ(rowOf(ledger, key)["segments"], 2);
    EXPECT_EQ(rowOf(ledger, key)["status"], "running");
    EXPECT_TRUE(rowOf(ledger, key)["ended_at"].is_null());
    EXPECT_EQ(rowOf(ledger, key)["_active_part"], "T:U2");
    // A late completion of the first turn is not the active part's: nothing changes.
    turnCompleted(QStringLiteral("T"), QStringLiteral("U1"));
    EXPECT_EQ(rowOf(ledger, key)["status"], "running");
    // A repeated start of a known part changes nothing but the indexes.
    const qint64 revision = rowOf(ledger, key)["revision"].get<qint64>();
    turnStarted(QStringLiteral("T"), QStringLiteral("U2"), QStringLiteral("R"));
    EXPECT_EQ(rowOf(ledger, key)["revision"], revision);
    turnCompleted(QStringLiteral("T"), QStringLiteral("U2"), "inProgress");
    EXPECT_EQ(rowOf(ledger, key)["status"], "running");
    turnCompleted(QStringLiteral("T"), QStringLiteral("U2"), "interrupted");
    EXPECT_EQ(rowOf(ledger, key)["status"], "interrupted");
}

TEST_F(UsageEventsTest, TurnsNobodyBooksMakeNoRow)
{
    UsageAccounting *ledger = settledLedger();
    turnStarted(QStringLiteral("other-thread"), QStringLiteral("U1"));
    event("turn/started", Json::object({{"threadId", 5}, {"turn", Json::object({{"id", "U1"}})}}));
    event("turn/started", Json::object({{"threadId", "T"}, {"turn", Json::object({{"id", 7}})}}));
    event("turn/started", Json::array({1}));
    EXPECT_TRUE(ledger->rowKeys().empty());
    // Signed out on a device the file names no account for: no scope, no row.
    link->setSession(QString(), QStringLiteral("host-2"), QString(), QString(), false);
    turnStarted(QStringLiteral("T"), QStringLiteral("U1"));
    EXPECT_TRUE(ledger->rowKeys().empty());
    // On the device the file was last written for, the saved account is booked.
    link->setSession(QString(), QStringLiteral("host-1"), QString(), QString(), false);
    turnStarted(QStringLiteral("T"), QStringLiteral("U1"));
    EXPECT_EQ(ledger->rowKeys().size(), 1u);
}

TEST_F(UsageEventsTest, CountsAreTheThreadsTotalLessItsTotalBeforeTheTurn)
{
    UsageAccounting *ledger = settledLedger();
    // The thread's total is known before the turn: an observed base.
    tokenUsage(QStringLiteral("T"), QStringLiteral("U0"), usageCountsOf(1000, 200), usageCountsOf(1000, 200));
    turnStarted(QStringLiteral("T"), QStringLiteral("U1"));
    tokenUsage(QStringLiteral("T"), QStringLiteral("U1"), usageCountsOf(1500, 300), usageCountsOf(500, 100));
    const QString key = keyOf(QStringLiteral("T"), QStringLiteral("U1"));
    EXPECT_EQ(rowOf(ledger, key)["counts"], usageCountsOf(500, 100));
    EXPECT_EQ(rowOf(ledger, key)["quality"], "reported");
    EXPECT_EQ(rowOf(ledger, key)["max_step_input_tokens"], 500);
    EXPECT_EQ(rowOf(ledger, key)["_parts"]["T:U1"]["base"], usageCountsOf(1000, 200));
    EXPECT_EQ(ledger->threadTotal(QStringLiteral("T")), usageCountsOf(1500, 300));

    // A total below the part's base: the row is only partial, its counts stay.
    tokenUsage(QStringLiteral("T"), QStringLiteral("U1"), usageCountsOf(900, 100), usageCountsOf(10, 1));
    EXPECT_EQ(rowOf(ledger, key)["counts"], usageCountsOf(500, 100));
    EXPECT_EQ(rowOf(ledger, key)["quality"], "partial");
    // Invalid counts change nothing at all.
    const Json before = rowOf(ledger, key);
    tokenUsage(QStringLiteral("T"), QStringLiteral("U1"), usageCountsOf(2000, 10), Json::object({{"inputTokens", 1}}));
    EXPECT_EQ(rowOf(ledger, key), before);
    EXPECT_EQ(ledger->threadTotal(QStringLiteral("T")), usageCountsOf(900, 100));
}

TEST_F(UsageEventsTest, WithoutAKnownTotalTheBaseIsEstimatedAndTheRowPartial)
{
    UsageAccounting *ledger = settledLedger();
    turnStarted(QStringLiteral("T"), QStringLiteral("U1"));
    // The agent's camel-case keys are read as well.
    const Json total = Json::object({{"inputTokens", 1500}, {"cachedInputTokens", 0}, {"outputTokens", 300},
                                     {"reasoningOutputTokens", 0}, {"totalTokens", 1800}});
    tokenUsage(QStringLiteral("T"), QStringLiteral("U1"), total, usageCountsOf(500, 100));
    const QString key = keyOf(QStringLiteral("T"), QStringLiteral("U1"));
    EXPECT_EQ(rowOf(ledger, key)["counts"], usageCountsOf(500, 100));
    EXPECT_EQ(rowOf(ledger, key)["quality"], "partial");
}

TEST_F(UsageEventsTest, SubAgentTurnsJoinTheRequestThatSpawnedThem)
{
    UsageAccounting *ledger = settledLedger();
    tokenUsage(QStringLiteral("T"), QStringLiteral("U0"), usageCountsOf(100, 10), usageCountsOf(100, 10));
    turnStarted(QStringLiteral("T"), QStringLiteral("U1"));
    const QString key = keyOf(QStringLiteral("T"), QStringLiteral("U1"));
    event("item/started", Json::object({{"threadId", "T"}, {"turnId", "U1"},
                                        {"item", Json::object({{"type", "collabAgentToolCall"},
                                                               {"receiverThreadIds", Json::array({"C1", "C2", 3})}})}}));
    EXPECT_EQ(ledger->childRow(QStringLiteral("C1")), key);
    EXPECT_EQ(ledger->childRow(QStringLiteral("C2")), key);
    EXPECT_EQ(rowOf(ledger, key)["_has_children"], true);
    EXPECT_EQ(rowOf(ledger, key)["quality"], "missing");
    // A thread started with the row's thread as its parent joins it too.
    event("thread/started", Json::object({{"thread", Json::object({{"id", "C3"}, {"parentThreadId", "T"}})}}));
    EXPECT_EQ(ledger->childRow(QStringLiteral("C3")), key);

    turnStarted(QStringLiteral("C1"), QStringLiteral("S1"));
    tokenUsage(QStringLiteral("C1"), QStringLiteral("S1"), usageCountsOf(50, 5), usageCountsOf(50, 5));
    tokenUsage(QStringLiteral("T"), QStringLiteral("U1"), usageCountsOf(300, 30), usageCountsOf(200, 20));
    const Json &row = rowOf(ledger, key);
    EXPECT_EQ(row["segments"], 1);
    EXPECT_EQ(row["_active_part"], "T:U1");
    EXPECT_TRUE(row["_parts"].contains("C1:S1"));
    EXPECT_EQ(row["counts"], usageCountsOf(250, 25));
    EXPECT_EQ(row["quality"], "partial");   // a request with sub-agents is never "reported"
    // A sub-agent's completion does not settle the request.
    turnCompleted(QStringLiteral("C1"), QStringLiteral("S1"));
    EXPECT_EQ(rowOf(ledger, key)["status"], "running");
}

TEST_F(UsageEventsTest, AnAccountChangeMarksObservedRequestsMixedAndTheEndedAgentLeavesThemUnknown)
{
    UsageAccounting *ledger = settledLedger();
    turnStarted(QStringLiteral("T"), QStringLiteral("U1"));
    turnStarted(QStringLiteral("T"), QStringLiteral("U2"));
    const QString seen = keyOf(QStringLiteral("T"), QStringLiteral("U1"));
    const QString unseen = keyOf(QStringLiteral("T"), QStringLiteral("U2"));
    Json observed = *ledger->row(seen);
    observed["ai_account"] = Json::object({{"state", "observed"}, {"kind", "chatgpt"}, {"id", "abc"}, {"label", "an***@x"}});
    ledger->putRow(seen, observed);
    const qint64 revision = observed["revision"].get<qint64>();

    event("account/updated", Json::object({{"authMode", "chatgpt"}}));
    EXPECT_EQ(rowOf(ledger, seen)["ai_account"], Json::object({{"state", "mixed"}}));
    EXPECT_EQ(rowOf(ledger, seen)["revision"], revision + 1);
    // Without an agent to ask, the other row stays unbound.
    EXPECT_TRUE(rowOf(ledger, unseen)["ai_account"].is_null());

    tokenUsage(QStringLiteral("T"), QStringLiteral("U2"), usageCountsOf(10, 1), usageCountsOf(10, 1));
    const qint64 before = rowOf(ledger, unseen)["revision"].get<qint64>();
    event("bridge/disconnected", Json::object({{"code", 1}}));
    EXPECT_EQ(rowOf(ledger, seen)["status"], "unknown");
    EXPECT_EQ(rowOf(ledger, seen)["quality"], "missing");
    EXPECT_EQ(rowOf(ledger, unseen)["status"], "unknown");
    EXPECT_EQ(rowOf(ledger, unseen)["quality"], "partial");
    EXPECT_EQ(rowOf(ledger, unseen)["revision"], before + 1);
}

TEST_F(UsageEventsTest, RecountNeverLowersCounts)
{
    Json row = Json::object();
    row["counts"] = usageCountsOf(100, 10);
    row["_parts"] = Json::object({{"T:U1", Json::object({{"counts", usageCountsOf(80, 20)}, {"quality", "reported"},
                                                         {"max_input", 40}})}});
    UsageAccounting::_recount(row);
    EXPECT_EQ(row["counts"], usageCountsOf(100, 10));   // a smaller input keeps what was counted
    EXPECT_EQ(row["quality"], "partial");
    EXPECT_EQ(row["max_step_input_tokens"], 40);

    row["_parts"]["T:U2"] = Json::object({{"counts", usageCountsOf(30, 0)}, {"quality", "reported"}});
    UsageAccounting::_recount(row);
    EXPECT_EQ(row["counts"], usageCountsOf(110, 20));
    EXPECT_EQ(row["quality"], "reported");

    row["_parts"]["T:U3"] = Json::object({{"thread", "T"}});
    UsageAccounting::_recount(row);
    EXPECT_EQ(row["quality"], "partial");   // an uncounted part
    Json empty = Json::object({{"counts", nullptr}, {"_parts", Json::object()}});
    UsageAccounting::_recount(empty);
    EXPECT_EQ(empty["quality"], "missing");
}

TEST_F(UsageEventsTest, AConsolesLedgerTakesNoEvents)
{
    link = std::make_unique<NetworkLink>(controller.get(), relay.base(), true);
    signIn();
    UsageAccounting *ledger = acquire();
    turnStarted(QStringLiteral("T"), QStringLiteral("U1"));
    tokenUsage(QStringLiteral("T"), QStringLiteral("U1"), usageCountsOf(10, 1), usageCountsOf(10, 1));
    EXPECT_TRUE(ledger->rowKeys().empty());
    EXPECT_FALSE(ledger->threadTotal(QStringLiteral("T")));
}
