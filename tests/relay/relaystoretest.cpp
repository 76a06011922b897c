// The relay's store over its writer and a real database: what a request waits for before
// it is answered while a transfer's content is being written, beside a program that holds
// the contents' file so that the content is refused.
#include "localrelay/relayserver.h"
#include "localrelay/relaystore.h"
#include "localrelay/relaywriter.h"
#include "relayrows.h"
#include "runsync.h"
#include "tempdir.h"

#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <vector>

using namespace tessary;
using namespace tessary::localrelay;
using namespace tessary::test;

namespace {

// A table held in memory, as a route family holds its records.
void define(RelayStore &store, const QString &table, std::map<QString, QByteArray> &rows)
{
    store.define(table, [&rows](const QString &id) -> std::optional<QByteArray> {
        const auto found = rows.find(id);
        return found == rows.end() ? std::nullopt : std::optional<QByteArray>(found->second);
    }, [&rows](const QString &id, const std::optional<QByteArray> &kept) {
        if (kept)
            rows[id] = *kept;
        else
            rows.erase(id);
    });
}

} // namespace

// A timer's change is kept while another account's upload waits for its content: a request
// of another account, which waits for the newest change no one made, is answered at once
// instead of with the upload's failure, while a request of the uploading account still
// waits for its upload and fails with it (it would otherwise answer from memory that held
// the refused upload).
TEST(RelayStoreTest, OnlyTheUploadingAccountWaitsForItsContentAfterATimersChange)
{
    TempDir folder;
    RelayServer relay;
    RelayStore store(folder.path(), relay);
    std::map<QString, QByteArray> jobs;
    std::map<QString, QByteArray> transfers;
    std::map<QString, QByteArray> contents;
    define(store, QStringLiteral("jobs"), jobs);
    define(store, QStringLiteral("transfers"), transfers);
    define(store, RelayWriter::contentsTable(), contents);
    std::vector<std::pair<std::string, bool>> answered;
    const auto answer = [&answered](const char *who) {
        return [&answered, who](bool kept) { answered.emplace_back(who, kept); };
    };

    RelayDatabaseBeside other(folder.path(), QStringLiteral("contents.sqlite"));
    ASSERT_TRUE(other.run(QStringLiteral("BEGIN IMMEDIATE")));
    transfers[QStringLiteral("t")] = "{\"state\":\"ready\"}";
    contents[QStringLiteral("t")] = QByteArray(64 * 1024, 'c');
    store.changed(QStringLiteral("transfers"), QStringLiteral("t"));
    store.changed(RelayWriter::contentsTable(), QStringLiteral("t"));
    store.keep(QStringLiteral("network:a"), false, answer("upload"));
    jobs[QStringLiteral("expired")] = "gone";
    store.changed(QStringLiteral("jobs"), QStringLiteral("expired"));
    store.keep(QString(), false, nullptr);
    store.keep(QStringLiteral("network:b"), false, answer("another account"));
    store.keep(QStringLiteral("network:a"), false, answer("the same account"));
    ASSERT_TRUE(spinUntil([&] { return answered.size() == 3; }, 30000)) << answered.size();
    ASSERT_TRUE(other.run(QStringLiteral("ROLLBACK")));

    EXPECT_EQ(answered[0], std::make_pair(std::string("another account"), true))
        << answered[0].first << " answered first, kept " << answered[0].second;
    const auto of = [&answered](const std::string &who) {
        return std::find_if(answered.begin(), answered.end(), [&](const auto &each) { return each.first == who; })->second;
    };
    EXPECT_FALSE(of("upload"));
    EXPECT_FALSE(of("the same account")) << "answered from memory that held its refused upload";
    EXPECT_FALSE(transfers.count(QStringLiteral("t"))) << "the refused upload stayed in memory";
    EXPECT_TRUE(jobs.count(QStringLiteral("expired"))) << "the kept change was read back";
    RelayDatabaseBeside file(folder.path());
    EXPECT_EQ(file.value(QStringLiteral("SELECT body FROM jobs WHERE id = 'expired'")), QStringLiteral("gone"));
    EXPECT_EQ(file.rows("transfers"), 0);
}
