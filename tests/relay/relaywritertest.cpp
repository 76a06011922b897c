// The relay's writer on a real database file, beside a program that holds its write lock
// the way another program of the owner could.
#include "localrelay/relaydatabase.h"
#include "localrelay/relaywriter.h"
#include "relayrows.h"
#include "tempdir.h"

#include <gtest/gtest.h>
#include <functional>

using namespace tessary;
using namespace tessary::localrelay;
using namespace tessary::test;

namespace {

RelayWriter::Changes row(const char *id, const QByteArray &body)
{
    return {RelayDatabase::Change{QStringLiteral("jobs"), QString::fromLatin1(id), body}};
}

// A transfer's row, with its content when it has one.
RelayWriter::Changes transfer(const char *id, const std::optional<QByteArray> &content)
{
    const QString name = QString::fromLatin1(id);
    RelayWriter::Changes changes{RelayDatabase::Change{QStringLiteral("transfers"), name, QByteArray("{}")}};
    changes.push_back(RelayDatabase::Change{RelayWriter::contentsTable(), name, content});
    if (!content)
        changes.front().body.reset();
    return changes;
}

RelayWriter::Owners of(const char *name)
{
    return RelayWriter::Owners{{QString::fromLatin1(name)}, false};
}

// A batch of the user who runs the relay.
RelayWriter::Owners ofTheOwner(const char *name)
{
    return RelayWriter::Owners{{QString::fromLatin1(name)}, false, true};
}

// The batches' numbers in the order their results came, with whether each was kept.
std::vector<std::pair<quint64, bool>> written(RelayWriter &writer)
{
    writer.finish();
    std::vector<std::pair<quint64, bool>> results;
    for (const RelayWriter::Result &result : writer.take())
        results.emplace_back(result.number, result.kept);
    return results;
}

// The batches `queue` queues while another program holds the write lock, so that they wait
// for it together, in the order their results came; each of them must be kept.
std::vector<std::pair<quint64, bool>> queuedTogether(const TempDir &folder, RelayWriter &writer, const std::function<void()> &queue)
{
    {
        RelayDatabaseBeside other(folder.path());
        EXPECT_TRUE(other.run(QStringLiteral("BEGIN IMMEDIATE")));
        queue();
        EXPECT_TRUE(other.run(QStringLiteral("ROLLBACK")));
    }
    const auto results = written(writer);
    for (const auto &[number, kept] : results)
        EXPECT_TRUE(kept) << number;
    return results;
}

std::size_t at(const std::vector<std::pair<quint64, bool>> &results, quint64 number)
{
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (results[i].first == number)
            return i;
    }
    return results.size();
}

} // namespace

// Batches queued together while a large one waits to be written: another owner's small
// batch goes before the large one, the same owner's and one of the same record after it,
// and the file holds each record as its last batch left it.
TEST(RelayWriterTest, SmallBatchesOfOthersGoBeforeALargeOneAndEachOwnersStayInOrder)
{
    TempDir folder;
    RelayDatabase keeper(folder.path());
    RelayDatabase contents(folder.path(), RelayDatabase::Role::ContentKeeper);
    RelayWriter writer(folder.path());
    const QByteArray large(RelayWriter::kLarge + 1, 'L');
    quint64 first = 0;
    quint64 theirs = 0;
    quint64 owners = 0;
    quint64 sameOwner = 0;
    quint64 sameRecord = 0;
    // A first large batch keeps the writer waiting for the lock, so that the others are all
    // queued by the time it chooses among them, however late this thread queues them.
    const auto results = queuedTogether(folder, writer, [&] {
        first = writer.write(row("z", large), 0, of("network:z"));
        theirs = writer.write(row("a", large), 0, of("network:a"));
        owners = writer.write(row("o", "owner's"), 0, of("network:o"));
        sameOwner = writer.write(row("a2", "after"), 0, of("network:a"));
        sameRecord = writer.write(row("a", "replaced"), 0, of("network:b"));
    });
    ASSERT_EQ(results.size(), 5u);
    EXPECT_LT(at(results, first), at(results, theirs));
    EXPECT_LT(at(results, owners), at(results, theirs)) << "another owner's small batch waited for the large one";
    EXPECT_GT(at(results, sameOwner), at(results, theirs));
    EXPECT_GT(at(results, sameRecord), at(results, theirs));
    RelayDatabaseBeside file(folder.path());
    EXPECT_EQ(file.value(QStringLiteral("SELECT body FROM jobs WHERE id = 'a'")), QStringLiteral("replaced"));
    EXPECT_EQ(file.value(QStringLiteral("SELECT body FROM jobs WHERE id = 'o'")), QStringLiteral("owner's"));
    EXPECT_EQ(file.value(QStringLiteral("SELECT body FROM jobs WHERE id = 'a2'")), QStringLiteral("after"));
}

// The owner's small batch queued behind other owners' small ones is written before them, in
// a transaction of its own, so that the owner's request waits for no rows of theirs that
// came with it; one of the owner's that rewrites a record an earlier batch wrote waits for it.
TEST(RelayWriterTest, TheOwnersSmallBatchGoesBeforeTheOthersWaitingWithItUnlessItDependsOnOne)
{
    TempDir folder;
    RelayDatabase keeper(folder.path());
    RelayDatabase contents(folder.path(), RelayDatabase::Role::ContentKeeper);
    RelayWriter writer(folder.path());
    quint64 theirs = 0;
    quint64 another = 0;
    quint64 owners = 0;
    quint64 ownersRewrite = 0;
    // The writer waits for the lock with whatever it took first; the rest is queued meanwhile.
    const auto results = queuedTogether(folder, writer, [&] {
        writer.write(row("h", "first taken"), 0, of("network:h"));
        theirs = writer.write(row("a", "theirs"), 0, of("network:a"));
        another = writer.write(row("b", "another's"), 0, of("network:b"));
        owners = writer.write(row("o", "owner's"), 0, ofTheOwner("network:o"));
        ownersRewrite = writer.write(row("a", "owner's rewrite"), 0, ofTheOwner("network:o2"));
    });
    ASSERT_EQ(results.size(), 5u);
    EXPECT_LT(at(results, owners), at(results, theirs)) << "the owner's batch waited for the others queued before it";
    EXPECT_LT(at(results, owners), at(results, another));
    EXPECT_GT(at(results, ownersRewrite), at(results, theirs)) << "a rewrite of their record went before it";
    RelayDatabaseBeside file(folder.path());
    EXPECT_EQ(file.value(QStringLiteral("SELECT body FROM jobs WHERE id = 'a'")), QStringLiteral("owner's rewrite"));
    EXPECT_EQ(file.value(QStringLiteral("SELECT body FROM jobs WHERE id = 'o'")), QStringLiteral("owner's"));
    EXPECT_EQ(file.value(QStringLiteral("SELECT body FROM jobs WHERE id = 'b'")), QStringLiteral("another's"));
}

// A refused batch fails every batch of its epoch queued after it, even once the database
// takes writes again (they were made from what the refused one changed); a batch of the
// next epoch is written, and one queued as the writer stops is written before it stops.
TEST(RelayWriterTest, ARefusedBatchFailsTheRestOfItsEpochAndTheNextEpochIsKept)
{
    TempDir folder;
    RelayDatabase keeper(folder.path());
    RelayDatabase contents(folder.path(), RelayDatabase::Role::ContentKeeper);
    std::vector<std::pair<quint64, bool>> results;
    {
        RelayWriter writer(folder.path());
        {
            RelayDatabaseBeside other(folder.path());
            ASSERT_TRUE(other.run(QStringLiteral("BEGIN IMMEDIATE")));
            writer.write(row("refused", "1"), 0, of("network:a"));
            writer.write(row("queued", "2"), 0, of("network:b"));
            results = written(writer);
            ASSERT_TRUE(other.run(QStringLiteral("ROLLBACK")));
        }
        writer.write(row("stale", "3"), 0, of("network:c"));
        writer.write(row("fresh", "4"), 1, of("network:c"));
        for (const auto &each : written(writer))
            results.push_back(each);
        writer.write(row("last", "5"), 1, RelayWriter::Owners{});
    }
    ASSERT_EQ(results.size(), 4u);
    EXPECT_FALSE(results[0].second);
    EXPECT_FALSE(results[1].second);
    EXPECT_FALSE(results[2].second) << "written from memory that held a refused change";
    EXPECT_TRUE(results[3].second);
    RelayDatabaseBeside file(folder.path());
    EXPECT_EQ(file.rows("jobs"), 2);
    EXPECT_EQ(file.value(QStringLiteral("SELECT body FROM jobs WHERE id = 'fresh'")), QStringLiteral("4"));
    EXPECT_EQ(file.value(QStringLiteral("SELECT body FROM jobs WHERE id = 'last'")), QStringLiteral("5"));
}

// A transfer's content is written into the contents' file, apart from the database: while
// another program holds that file's write lock, another owner's batch is written, and the
// transfer's batch fails whole once its content is refused (its row is not written, nor
// the same owner's next batch, made from memory that held it). Once the file takes writes
// again, a content is kept there before its transfer's row, and a removed transfer's
// content goes after it.
TEST(RelayWriterTest, ATransfersContentIsKeptApartAndItsRowOnlyOnceTheContentIs)
{
    TempDir folder;
    RelayDatabase keeper(folder.path());
    RelayDatabase contents(folder.path(), RelayDatabase::Role::ContentKeeper);
    {
        RelayWriter writer(folder.path());
        {
            RelayDatabaseBeside other(folder.path(), QStringLiteral("contents.sqlite"));
            ASSERT_TRUE(other.run(QStringLiteral("BEGIN IMMEDIATE")));
            const quint64 refused = writer.write(transfer("t", QByteArray("content")), 0, of("network:a"));
            const quint64 theirs = writer.write(row("b", "theirs"), 0, of("network:b"));
            const quint64 after = writer.write(row("a", "after"), 0, of("network:a"));
            const auto results = written(writer);
            ASSERT_EQ(results.size(), 3u);
            EXPECT_LT(at(results, theirs), at(results, refused)) << "another owner's batch waited for a content";
            EXPECT_TRUE(results[at(results, theirs)].second);
            EXPECT_FALSE(results[at(results, refused)].second);
            EXPECT_FALSE(results[at(results, after)].second);
            ASSERT_TRUE(other.run(QStringLiteral("ROLLBACK")));
        }
        RelayDatabaseBeside file(folder.path());
        EXPECT_EQ(file.rows("transfers"), 0) << "a transfer's row without its content";
        EXPECT_EQ(file.rows("jobs"), 1);

        const quint64 kept = writer.write(transfer("u", QByteArray("kept")), 1, of("network:a"));
        const auto results = written(writer);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0], std::make_pair(kept, true));
        EXPECT_EQ(file.rows("transfers"), 1);
        EXPECT_EQ(file.rows("transfer_contents"), 0) << "the content went into the database's own log";
        RelayDatabaseBeside apart(folder.path(), QStringLiteral("contents.sqlite"));
        EXPECT_EQ(apart.value(QStringLiteral("SELECT body FROM transfer_contents WHERE id = 'u'")), QStringLiteral("kept"));
        writer.write(transfer("u", std::nullopt), 1, of("network:a"));
    }
    RelayDatabaseBeside file(folder.path());
    RelayDatabaseBeside apart(folder.path(), QStringLiteral("contents.sqlite"));
    EXPECT_EQ(file.rows("transfers"), 0);
    EXPECT_EQ(apart.rows("transfer_contents"), 0) << "a removed transfer's content stayed";
}

// A batch no one made (a timer's expiries) is written while a transfer's content waits to
// be kept, before it, unless it touches the same transfer, and the batches queued after
// it do not wait for the content either: every request waits for the newest batch no one
// made. Here the content is refused (another program holds the contents' file), so that
// whatever waited for it fails with it.
TEST(RelayWriterTest, ABatchNoOneMadeGoesBeforeAnotherOwnersContentUnlessItTouchesItsTransfer)
{
    TempDir folder;
    RelayDatabase keeper(folder.path());
    RelayDatabase contents(folder.path(), RelayDatabase::Role::ContentKeeper);
    RelayWriter writer(folder.path());
    RelayDatabaseBeside other(folder.path(), QStringLiteral("contents.sqlite"));
    ASSERT_TRUE(other.run(QStringLiteral("BEGIN IMMEDIATE")));
    const quint64 content = writer.write(transfer("t", QByteArray(64 * 1024, 'c')), 0, of("network:a"));
    const quint64 expiry = writer.write(row("expired", "gone"), 0, RelayWriter::Owners{});
    const quint64 request = writer.write(row("b", "theirs"), 0, of("network:b"));
    const quint64 sameTransfer = writer.write(transfer("t", std::nullopt), 0, RelayWriter::Owners{});
    const auto results = written(writer);
    ASSERT_TRUE(other.run(QStringLiteral("ROLLBACK")));
    ASSERT_EQ(results.size(), 4u);
    EXPECT_LT(at(results, expiry), at(results, content)) << "a timer's batch waited for another owner's content";
    EXPECT_TRUE(results[at(results, expiry)].second);
    EXPECT_LT(at(results, request), at(results, content)) << "a request after a timer's batch waited for the content";
    EXPECT_TRUE(results[at(results, request)].second);
    EXPECT_FALSE(results[at(results, content)].second);
    EXPECT_GT(at(results, sameTransfer), at(results, content)) << "the transfer was removed before its upload was settled";
    EXPECT_FALSE(results[at(results, sameTransfer)].second) << "made from memory that held the refused upload";
    RelayDatabaseBeside file(folder.path());
    EXPECT_EQ(file.value(QStringLiteral("SELECT body FROM jobs WHERE id = 'expired'")), QStringLiteral("gone"));
    EXPECT_EQ(file.rows("transfers"), 0) << "a transfer's row without its content";
}
