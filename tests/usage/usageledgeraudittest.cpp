// The ledger's audit of a row against the scripted fake agent: "thread/read" names each
// part's journal, the journal's counts, model, provider, category and ending replace what
// the notifications gave, without ever lowering a live count, and a failure anywhere
// merges nothing.
#include "../agent/agentrules.h"
#include "usagefixture.h"
#include "usagejournalfixture.h"
#include "scopedenv.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <algorithm>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kFakeAgent = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/fake-agent/fake-agent");

// The provider comes from this answer alone: neither the journal lines nor the rows made below
// name one, so an audited row that says "openai" took it from here.
Json threadAnswer(const char *id, const QString &path)
{
    return answerWith(Json::object({{"thread", Json::object({{"id", id}, {"path", toStd(path)},
                                                             {"modelProvider", "openai"}})}}));
}

class UsageLedgerAuditTest : public UsageFixture
{
protected:
    void SetUp() override
    {
        open();
        // Points the agent's home into the temporary folder, so that the files journal() writes
        // lie under the session folders the audit accepts.
        codexHome = std::make_unique<ScopedEnv>("CODEX_HOME", temp.file(QStringLiteral("codex")).toUtf8());
    }
    void TearDown() override
    {
        UsageFixture::TearDown();
        // TearDown runs even when SetUp failed part way, so there may be no controller yet.
        if (controller)
            controller->bridge->close();
    }

    // The fake agent answers "thread/read" by these rules, in order.
    void agent(const Json &rules)
    {
        temp.write(QStringLiteral("scenario.json"), compactJsonBytes(rules));
        // The variable lasts only until this method returns. The start is therefore waited for
        // here, while the new process can still inherit the path of its scenario.
        ScopedEnv scenario("FAKE_AGENT_SCENARIO", temp.file(QStringLiteral("scenario.json")).toUtf8());
        QDir().mkpath(temp.file(QStringLiteral("work")));
        runSync(controller->bridge->start(kFakeAgent, temp.file(QStringLiteral("work"))), 20000);
        // The bridge is started directly, so the connected state has to be set by hand.
        controller->connected = true;
    }
    QString journal(const QString &name, const QByteArray &text)
    {
        const QString path = temp.file(QStringLiteral("codex/sessions/2026/01/15/") + name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        // The file is closed when this object goes out of scope, so the returned path names fully
        // written text.
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        return path;
    }
    // A row whose root turn "U" of thread "T" ran, as the live notifications left it.
    QString putRow(UsageAccounting *ledger, Json parts, const char *status = "unknown", const QString &thread = QStringLiteral("T"))
    {
        const QString key = keyOf(thread, QStringLiteral("U"));
        Json row = Json::object();
        row["request_id"] = toStd(UsageAccounting::requestId(thread, QStringLiteral("U")));
        // A merged audit shows as revision 4, and one that merged nothing leaves 3.
        row["revision"] = 3;
        row["started_at"] = 1768471200.0;
        row["ended_at"] = nullptr;
        row["status"] = status;
        // The category, its version and the _reclassify flag below start out stale on purpose: a
        // successful audit turns them into "coding", 2 and false.
        row["operation"] = "household";
        row["_category_version"] = 1;
        row["model"] = "";
        row["provider"] = "";
        row["quality"] = "partial";
        row["counts"] = nullptr;
        row["mixed_models"] = false;
        row["_scope"] = toStd(scope());
        row["_thread"] = toStd(thread);
        row["_turn"] = "U";
        row["_parts"] = std::move(parts);
        // Names the part of the row's own turn, so the parts passed in need an entry under the
        // same key, "T:U" for thread "T".
        row["_active_part"] = toStd(thread + QStringLiteral(":U"));
        row["_reclassify"] = true;
        // An acknowledged revision below the row's own leaves the row waiting for upload, which
        // the upload test depends on.
        row["_ack"] = 0;
        // Derives the row's counts from its parts in place of the null set above, so it has to
        // come after the parts are in.
        UsageAccounting::_recount(row);
        ledger->putRow(key, row);
        return key;
    }
    // Without counts the part has no "counts" or "quality" member at all, rather than null ones.
    static Json part(const char *thread, const char *turn, std::optional<Json> counts = std::nullopt)
    {
        Json made = Json::object({{"thread", thread}, {"turn", turn}, {"base", nullptr}, {"base_known", false}});
        if (counts) {
            made["counts"] = *counts;
            made["quality"] = "partial";
        }
        return made;
    }
    // The earlier turn "P" leaves the thread's total at 900 and 90, which is the base of "U". The
    // total of 1600 and 150 less that base gives "U" 700 and 60, the same as its last usage. The
    // request is about fixing a bug in a payment module, which makes the category coding.
    JournalLines turnU()
    {
        JournalLines lines;
        lines.started("P").usage(journalCounts(900, 90), journalCounts(900, 90)).complete("P");
        lines.started("U").context("U", "gpt-5.5").user(QStringLiteral("Исправь ошибку в модуле оплаты"));
        lines.usage(journalCounts(1600, 150), journalCounts(700, 60)).aborted("U");
        return lines;
    }

    std::unique_ptr<ScopedEnv> codexHome;
};

} // namespace

TEST_F(UsageLedgerAuditTest, TheJournalConfirmsCountsModelCategoryAndAMissedEnding)
{
    agent(Json::array({rule("thread/read", Json::array({threadAnswer("T", journal("rollout-T.jsonl", turnU().text()))}))}));
    UsageAccounting *ledger = settledLedger();
    // The live counts of 500 and 40 are both below the journal's 700 and 60, so both must rise.
    const QString key = putRow(ledger, Json::object({{"T:U", part("T", "U", usageCountsOf(500, 40))}}));
    runSync(ledger->_audit(key), 20000);
    const Json &row = *ledger->row(key);
    EXPECT_EQ(row["counts"], usageCountsOf(700, 60));
    EXPECT_EQ(row["quality"], "reported");
    EXPECT_EQ(row["_parts"]["T:U"]["base"], usageCountsOf(900, 90));
    EXPECT_EQ(row["_parts"]["T:U"]["base_known"], true);
    // The row was "unknown"; the journal's turn_aborted record supplies the ending and with it the
    // end time.
    EXPECT_EQ(row["status"], "interrupted");
    EXPECT_TRUE(row["ended_at"].is_number());
    EXPECT_EQ(row["model"], "gpt-5.5");
    EXPECT_EQ(row["_actual_model"], "gpt-5.5");
    EXPECT_EQ(row["provider"], "openai");
    EXPECT_EQ(row["operation"], "coding");
    EXPECT_EQ(row["_category_version"], 2);
    EXPECT_EQ(row["_reclassify"], false);
    // One audit raises the revision by one, however many fields it replaced.
    EXPECT_EQ(row["revision"], 4);
    EXPECT_FALSE(ledger->auditing(key));
}

TEST_F(UsageLedgerAuditTest, ALiveCountAboveTheJournalsStays)
{
    agent(Json::array({rule("thread/read", Json::array({threadAnswer("T", journal("rollout-T.jsonl", turnU().text()))}))}));
    UsageAccounting *ledger = settledLedger();
    // The notifications already saw more output than the journal holds.
    const QString key = putRow(ledger, Json::object({{"T:U", part("T", "U", usageCountsOf(700, 80))}}));
    runSync(ledger->_audit(key), 20000);
    const Json &row = *ledger->row(key);
    EXPECT_EQ(row["_parts"]["T:U"]["counts"], usageCountsOf(700, 80));
    EXPECT_EQ(row["counts"], usageCountsOf(700, 80));
    // The output of 80 is more than the 60 the journal accounts for, so the journal does not
    // confirm the count and the quality is not raised to "reported".
    EXPECT_EQ(row["quality"], "partial");
}

TEST_F(UsageLedgerAuditTest, AFailedReadMergesNothingAndAForeignJournalIsPassedOver)
{
    // The active part's journal is read first and would raise its counts, then the
    // sub-agent's read fails: even the audited part stays as it was.
    agent(Json::array({rule("thread/read", Json::array({threadAnswer("T", journal("rollout-T.jsonl", turnU().text()))}), false),
                       rule("thread/read", Json::array({refuseWith("thread not loaded: C")}), false)}));
    UsageAccounting *ledger = settledLedger();
    const QString key = putRow(ledger, Json::object({{"T:U", part("T", "U", usageCountsOf(500, 40))},
                                                     {"C:S", part("C", "S")}}));
    runSync(ledger->_audit(key), 20000);
    const Json &row = *ledger->row(key);
    EXPECT_EQ(row["_parts"]["T:U"]["counts"], usageCountsOf(500, 40));
    EXPECT_EQ(row["counts"], usageCountsOf(500, 40));
    // The flag is cleared although nothing was merged, and the revision stays at 3: clearing it
    // does not count as a change to upload.
    EXPECT_EQ(row["_reclassify"], false);
    EXPECT_EQ(row["revision"], 3);

    // A journal outside the agent's session folders is never read.
    const QString outside = temp.file(QStringLiteral("codex/elsewhere/rollout-T.jsonl"));
    // QFile::copy does not create folders, so the target's has to exist first. The copy holds the
    // same turn that raises the counts in the tests above, which leaves its place as the reason
    // nothing is merged.
    QDir().mkpath(QFileInfo(outside).absolutePath());
    QFile::copy(journal(QStringLiteral("copy.jsonl"), turnU().text()), outside);
    // The scenario reaches the agent through the environment of its process, so the first process
    // is closed before another starts with the new rules.
    controller->bridge->close();
    agent(Json::array({rule("thread/read", Json::array({threadAnswer("T", outside)}))}));
    runSync(ledger->_audit(key), 20000);
    EXPECT_EQ(ledger->row(key)->at("counts"), usageCountsOf(500, 40));
    EXPECT_EQ(ledger->row(key)->at("status"), "unknown");
}

TEST_F(UsageLedgerAuditTest, AnUploadIsFollowedByAtMostThreeAudits)
{
    // Set before agent() so that the process inherits it.
    ScopedEnv log("FAKE_AGENT_LOG", temp.file(QStringLiteral("agent.log")).toUtf8());
    agent(Json::array());   // every "thread/read" gets an empty answer: the audit finds nothing
    UsageAccounting *ledger = settledLedger();
    QStringList keys;
    // Each row has a thread of its own, so the number of distinct threads read equals the number
    // of rows audited.
    for (const char *thread : {"T1", "T2", "T3", "T4", "T5"}) {
        const QString name = QString::fromLatin1(thread);
        keys << putRow(ledger, Json::object({{toStd(name + QStringLiteral(":U")), part(thread, "U")}}), "unknown", name);
    }
    runSync(ledger->sync(), 20000);
    ASSERT_EQ(ingests().size(), 2u);
    // All five rows go up in one request; the bound of three applies to the audits that follow,
    // not to the upload.
    EXPECT_EQ(ingests().back()["requests"].size(), 5u);
    // Audits go on after sync() has finished. Reading the log before the last one ends could count
    // too few.
    ASSERT_TRUE(spinUntil([&] {
        return std::none_of(keys.begin(), keys.end(), [&](const QString &key) { return ledger->auditing(key); });
    }, 20000));

    QFile file(temp.file(QStringLiteral("agent.log")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QSet<QString> read;
    // The message is text inside the log entry, hence two parses. Both run with exceptions off,
    // because splitting at newlines leaves an empty piece after the last one.
    for (const QByteArray &line : file.readAll().split('\n')) {
        // Each line the agent received, as it came.
        const Json entry = Json::parse(jsonText(Json::parse(line.toStdString(), nullptr, false), "received"), nullptr, false);
        if (jsonString(entry, "method") == QStringLiteral("thread/read"))
            read << jsonString(jsonObject(entry, "params"), "threadId");
    }
    // The set counts a thread once even if it was read again. Exactly three is expected, so an
    // audit that never ran fails the test as well.
    EXPECT_EQ(read.size(), 3) << QStringList(read.values()).join(QLatin1Char(' ')).toStdString();
}
