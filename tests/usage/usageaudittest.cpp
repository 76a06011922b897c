// The session-journal audit of one turn: its counts against the thread's total before it,
// what makes them only partial, the model, sub-agents, the category and a missed ending;
// and which journals are read at all (only ".jsonl" files in the agent home's session
// folders, never through a link, at most their last 16 MiB).
#include "usage/usageauditscan.h"
#include "usage/usagejournal.h"
#include "usagejournalfixture.h"
#include "scopedenv.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

namespace {

// Builds session journals in memory and checks what the audit reports for turn U, then writes such
// journals to a temporary agent home to check which paths and which bytes are read. The parser
// tests hand a journal's text straight to parseUsageAudit through audit(); the file tests go
// through UsageJournal::audit, which also gets a path and the home. Both lean on baseline(), whose
// turn U must come out as 700 input and 60 output tokens, so a change to its numbers moves the
// expected counts in both groups.
Json counts(qint64 input, qint64 output)
{
    // The cached, cache-write and reasoning counts are fixed at 0 and the whole object is
    // compared, so an audit that reports something else in any of them fails too.
    return Json::object({{"input_tokens", input}, {"cached_input_tokens", 0}, {"cache_write_input_tokens", 0},
                         {"output_tokens", output}, {"reasoning_output_tokens", 0}, {"total_tokens", input + output}});
}

std::optional<Json> audit(const JournalLines &lines, const char *turn = "U")
{
    // An empty result means the audit has nothing to report for the turn, which is different from
    // counts of zero.
    return parseUsageAudit(lines.text(), QString::fromLatin1(turn));
}

// A turn U after an earlier turn P that left the thread at 900 input and 90 output tokens.
JournalLines baseline()
{
    JournalLines lines;
    // usage() takes the thread's running total first and the latest step second; here both are 900
    // and 90, as P is the first turn.
    lines.started("P").usage(journalCounts(900, 90), journalCounts(900, 90)).complete("P");
    // The request asks for a button on a site, which is what makes the expected operation
    // "coding".
    lines.started("U").context("U", "gpt-5.5").user(QStringLiteral("Сделай кнопку на сайте"));
    // Total less step is 1000 - 100 = 900, just where P stopped, so no usage is missing between
    // the two turns.
    lines.usage(journalCounts(1000, 100), journalCounts(100, 10));
    // Again 1600 - 600 = 1000 joins the total before it. The turn therefore comes to 1600 - 900 =
    // 700 input and 150 - 90 = 60 output.
    lines.usage(journalCounts(1600, 150), journalCounts(600, 50));
    return lines;
}

} // namespace

TEST(UsageAudit, TurnCountsAreTheLastTotalLessTheTotalBeforeTheTurn)
{
    JournalLines lines = baseline();
    // V's usage comes after U has ended and must stay out of it: taking the journal's last total
    // would give 2000 - 900 = 1100 input instead of 700.
    lines.complete("U").started("V").usage(journalCounts(2000, 200), journalCounts(400, 50));
    const std::optional<Json> result = audit(lines);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["counts"], counts(700, 60));
    EXPECT_EQ((*result)["baseline"], counts(900, 90));
    EXPECT_EQ((*result)["quality"], "reported");
    // The larger of U's two steps, 100 and 600, not their sum of 700.
    EXPECT_EQ((*result)["max_step_input_tokens"], 600);
    EXPECT_EQ((*result)["model"], "gpt-5.5");
    EXPECT_EQ((*result)["mixed_models"], false);
    EXPECT_EQ((*result)["finished"], true);
    EXPECT_EQ((*result)["status"], "completed");
    EXPECT_EQ((*result)["children"], false);
    EXPECT_EQ((*result)["operation"], "coding");
    const Json keys = Json::array({"counts", "quality", "max_step_input_tokens", "model", "mixed_models", "finished",
                                   "status", "children", "baseline", "operation"});
    // The names are gathered into an array because arrays compare element by element: this pins
    // the order of the keys as well as their presence, and a new key fails here until it is
    // listed.
    Json order = Json::array();
    for (const auto &[key, value] : result->items())
        order.push_back(key);
    EXPECT_EQ(order, keys);
}

TEST(UsageAudit, CasesOfOneTurn)
{
    struct Case
    {
        const char *name;
        JournalLines lines;
        // Each case looks at different fields, so it brings its own check. A failed ASSERT inside
        // it returns from that lambda only, and the cases after it still run.
        std::function<void(const std::optional<Json> &)> check;
    };
    std::vector<Case> cases;
    {
        // The thread's first turn: the base is the first total less its own step.
        JournalLines lines;
        // The base is 300 - 300 = 0 input and 20 - 20 = 0 output, so the turn owns the full last
        // total of 500 and 30. Such a derived base still counts as "reported".
        lines.started("U").usage(journalCounts(300, 20), journalCounts(300, 20)).usage(journalCounts(500, 30), journalCounts(200, 10));
        cases.push_back({"first turn", lines, [](const std::optional<Json> &result) {
                             ASSERT_TRUE(result);
                             EXPECT_EQ((*result)["counts"], counts(500, 30));
                             EXPECT_EQ((*result)["baseline"], counts(0, 0));
                             EXPECT_EQ((*result)["quality"], "reported");
                             // The journal has no ending for U; its counts are reported all the
                             // same.
                             EXPECT_EQ((*result)["finished"], false);
                         }});
    }
    {
        JournalLines lines = baseline();
        // Resuming a sub-agent is enough to set the flag, without a spawn in this turn. Quality
        // falls to "partial" although the turn's own totals join up without a gap.
        lines.call("resume_agent");
        cases.push_back({"a sub-agent resumed", lines, [](const std::optional<Json> &result) {
                             ASSERT_TRUE(result);
                             EXPECT_EQ((*result)["children"], true);
                             EXPECT_EQ((*result)["quality"], "partial");
                         }});
    }
    {
        JournalLines lines = baseline();
        // U now has two models, and the later one is named. The context of V comes last in the
        // journal but belongs to another turn, so "other" must not be picked up.
        lines.context("U", "gpt-5.5-mini").context("V", "other");
        cases.push_back({"two models", lines, [](const std::optional<Json> &result) {
                             ASSERT_TRUE(result);
                             EXPECT_EQ((*result)["model"], "gpt-5.5-mini");
                             EXPECT_EQ((*result)["mixed_models"], true);
                         }});
    }
    {
        JournalLines lines = baseline();
        // An abort ends the turn as a completion does; only the status tells them apart.
        lines.aborted("U");
        cases.push_back({"turn aborted", lines, [](const std::optional<Json> &result) {
                             ASSERT_TRUE(result);
                             EXPECT_EQ((*result)["finished"], true);
                             EXPECT_EQ((*result)["status"], "interrupted");
                         }});
    }
    {
        JournalLines lines = baseline();
        // The record breaks off in the middle of its JSON, so its numbers are lost. It can still
        // be recognised as usage, which is why the counts of the earlier lines stay but are no
        // longer called complete.
        lines.raw(R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":)");
        cases.push_back({"a broken usage line", lines, [](const std::optional<Json> &result) {
                             ASSERT_TRUE(result);
                             EXPECT_EQ((*result)["counts"], counts(700, 60));
                             EXPECT_EQ((*result)["quality"], "partial");
                         }});
    }
    {
        JournalLines lines = baseline();
        // The agent repeats its total without a step: nothing new, nothing lost.
        lines.event("token_count", Json::object({{"info", Json::object({{"total_token_usage", journalCounts(1600, 150)},
                                                                        {"last_token_usage", nullptr}})}}));
        cases.push_back({"a repeated total", lines, [](const std::optional<Json> &result) {
                             ASSERT_TRUE(result);
                             EXPECT_EQ((*result)["quality"], "reported");
                         }});
    }
    {
        JournalLines lines = baseline();
        // The total of 1700 is readable, but the step holds a negative count, so the record is not
        // used at all: the input stays 700 and does not become 1700 - 900 = 800.
        lines.usage(journalCounts(1700, 150), Json::object({{"input_tokens", -1}}));
        cases.push_back({"invalid counts in the turn", lines, [](const std::optional<Json> &result) {
                             ASSERT_TRUE(result);
                             EXPECT_EQ((*result)["counts"], counts(700, 60));
                             EXPECT_EQ((*result)["quality"], "partial");
                         }});
    }
    {
        // No usage inside the turn at all.
        JournalLines lines;
        // P's 900 tokens must not be credited to U. With no usage of its own the turn gives no
        // result, even though its ending is known.
        lines.started("P").usage(journalCounts(900, 90), journalCounts(900, 90)).started("U").aborted("U");
        cases.push_back({"no counts", lines, [](const std::optional<Json> &result) { EXPECT_FALSE(result); }});
    }
    {
        // The turn's own words say nothing: the latest signal before it counts.
        JournalLines lines;
        lines.started("P").user(QStringLiteral("Напиши письмо арендодателю"));
        lines.usage(journalCounts(100, 10), journalCounts(100, 10));
        lines.started("U").user(QStringLiteral("спасибо")).usage(journalCounts(200, 20), journalCounts(100, 10));
        cases.push_back({"an inherited category", lines, [](const std::optional<Json> &result) {
                             ASSERT_TRUE(result);
                             EXPECT_EQ((*result)["operation"], "household");
                         }});
    }
    {
        JournalLines lines;
        lines.started("U").usage(journalCounts(100, 10), journalCounts(100, 10));
        QByteArray text = lines.text();
        text.replace('\n', "\r\n");
        JournalLines crlf;
        // The last CR LF is cut off before the text is added as a raw line, and the added record
        // ends in a bare CR, so every record carries one. Only if both are read does the count
        // reach 150 and 15; the first alone gives 100 and 10.
        crlf.raw(text.chopped(2)).raw(QByteArray(R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":)")
                                                 + compactJsonBytes(journalCounts(150, 15)) + R"(,"last_token_usage":)"
                                                 + compactJsonBytes(journalCounts(50, 5)) + "}}}\r");
        cases.push_back({"carriage returns", crlf, [](const std::optional<Json> &result) {
                             ASSERT_TRUE(result);
                             EXPECT_EQ((*result)["counts"], counts(150, 15));
                         }});
    }
    {
        // Malformed UTF-8 inside a record is read as a replacement character.
        JournalLines lines = baseline();
        // The byte C3 opens a two-byte character, but "(" cannot continue it. The new model name
        // shows that the record was still used and not dropped as broken.
        lines.raw(QByteArray("{\"type\":\"turn_context\",\"payload\":{\"turn_id\":\"U\",\"model\":\"gpt-x\",\"note\":\"\xC3(\"}}"));
        cases.push_back({"malformed bytes", lines, [](const std::optional<Json> &result) {
                             ASSERT_TRUE(result);
                             EXPECT_EQ((*result)["model"], "gpt-x");
                             EXPECT_EQ((*result)["quality"], "reported");
                         }});
    }
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        each.check(audit(each.lines));
    }
}

// The filter works on the raw line before it is parsed. It may let a useless line through, but a
// line it wrongly refuses would be lost to the audit.
TEST(UsageAudit, QuickFilterPassesOnlyLinesThatCanMatter)
{
    EXPECT_TRUE(UsageAuditScan::relevant(R"({"type":"event_msg","payload":{"type":"token_count"}})"));
    EXPECT_TRUE(UsageAuditScan::relevant(R"({"type":"response_item","payload":{"role":"user"}})"));
    // Differs from the line above only in the role: a response item counts for the user's words,
    // not for the assistant's.
    EXPECT_FALSE(UsageAuditScan::relevant(R"({"type":"response_item","payload":{"role":"assistant"}})"));
    EXPECT_FALSE(UsageAuditScan::relevant(R"({"text":"token_count and task_started without quotes"})"));
    // The name must be closed by its own quote, so a longer word that merely begins with it does
    // not pass.
    EXPECT_FALSE(UsageAuditScan::relevant(R"({"text":"\"token_counts\""})"));
    // A quoted tool name passes under any key, since the filter does not look at where in the
    // record it stands.
    EXPECT_TRUE(UsageAuditScan::relevant(R"({"x":"spawn_agent"})"));
}

// Gives each test its own temporary folder with the agent home in "codex" below it, which leaves
// room beside the home for files that must be refused.
class UsageJournalTest : public ::testing::Test
{
protected:
    QString home() const { return temp.file(QStringLiteral("codex")); }
    // The path is relative to the temporary folder, not to the home, so a test can also write
    // outside the home. Missing parent folders are created.
    QString put(const QString &relative, const QByteArray &bytes) const
    {
        const QString path = temp.file(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        // The file closes as it goes out of scope, so the bytes are written out before the caller
        // reads the path.
        return path;
    }
    std::optional<Json> read(const QString &path) { return UsageJournal::audit(path, home(), QStringLiteral("U")); }

    TempDir temp;
};

TEST_F(UsageJournalTest, OnlyJournalsInTheAgentsSessionFoldersAreRead)
{
    // The same valid journal goes to each place, so a refusal can only come from the path.
    const QByteArray journal = baseline().text();
    const QString inside = put(QStringLiteral("codex/sessions/2026/01/15/rollout-T.jsonl"), journal);
    const QString archived = put(QStringLiteral("codex/archived_sessions/rollout-T.jsonl"), journal);
    const QString outside = put(QStringLiteral("codex/other/rollout-T.jsonl"), journal);
    const QString elsewhere = put(QStringLiteral("elsewhere/rollout-T.jsonl"), journal);
    const QString notJsonl = put(QStringLiteral("codex/sessions/rollout-T.json"), journal);
    const QString link = temp.file(QStringLiteral("codex/sessions/link-T.jsonl"));
    // The link has a good name in a good folder and its target is a readable journal; being a link
    // is the only thing against it.
    ASSERT_TRUE(QFile::link(elsewhere, link));
    // A folder on the way that leads out of the home.
    QDir().mkpath(temp.file(QStringLiteral("outer")));
    ASSERT_TRUE(QFile::link(temp.file(QStringLiteral("outer")), temp.file(QStringLiteral("codex/sessions/2027"))));
    const QString throughFolder = put(QStringLiteral("outer/rollout-T.jsonl"), journal);
    Q_UNUSED(throughFolder);
    // The last part of this path is an ordinary file; the link is the folder 2027 above it.
    // Checking only the file itself would let it through.
    const QString viaFolder = temp.file(QStringLiteral("codex/sessions/2027/rollout-T.jsonl"));
    // The home itself may be reached through a link.
    ASSERT_TRUE(QFile::link(home(), temp.file(QStringLiteral("codex-link"))));

    EXPECT_TRUE(read(inside));
    EXPECT_TRUE(read(archived));
    // The home is named through the link and the journal by its real path. Comparing the two as
    // they are written would refuse a journal that does lie in the home.
    EXPECT_TRUE(UsageJournal::audit(inside, temp.file(QStringLiteral("codex-link")), QStringLiteral("U")));
    for (const QString &refused : {outside, elsewhere, notJsonl, link, viaFolder,
                                   temp.file(QStringLiteral("codex/sessions/missing.jsonl"))})
        EXPECT_FALSE(read(refused)) << refused.toStdString();
    // The journal exists, but a home that does not cannot contain it.
    EXPECT_FALSE(UsageJournal::audit(inside, temp.file(QStringLiteral("no-home")), QStringLiteral("U")));
}

TEST_F(UsageJournalTest, OnlyTheLastSixteenMebibytesAreRead)
{
    JournalLines filler;
    // An assistant message is refused by the quick filter, so the filler adds size without adding
    // usage or a category.
    const QByteArray pad = R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":")"
                           + QByteArray(4000, 'a') + "\"}}";
    // Each line is a little over 4,080 bytes, so 4300 of them pass the 16,777,216 bytes of the
    // window by some 790,000.
    for (int n = 0; n < 4300; ++n)   // about 17 MB of lines the filter passes over
        filler.raw(pad);
    ASSERT_GT(filler.text().size(), UsageJournal::window);

    // The turn starts before the window: it is never current, so there is no result.
    JournalLines early = baseline();
    const QString before = put(QStringLiteral("codex/sessions/early-T.jsonl"), early.text() + filler.text());
    EXPECT_FALSE(read(before));

    // Inside the window the turn counts as always.
    JournalLines late;
    // The final line end is chopped before the block is added as one raw line, so that no empty
    // line follows it.
    late.raw(filler.text().chopped(1));
    late.raw(baseline().text().chopped(1));
    const QString after = put(QStringLiteral("codex/sessions/late-T.jsonl"), late.text());
    const std::optional<Json> result = read(after);
    ASSERT_TRUE(result);
    // The window opens somewhere in the filler, yet P's total is still inside it, so the base is
    // 900 and the count the usual 700.
    EXPECT_EQ((*result)["counts"], counts(700, 60));
}
