// The relay's archive of conversation messages: how a host's repeated passes land in it,
// the pages the console's pager reads, its bounds per account, per user of the computer
// and in all, its rows read back after a restart, and a change its database refused put
// back as the database holds it.
#include "localrelay/authroutes.h"
#include "localrelay/consoleroutes.h"
#include "localrelay/deviceroutes.h"
#include "localrelay/historyroutes.h"
#include "localrelay/messagearchive.h"
#include "localrelay/relayserver.h"
#include "localrelay/relaystore.h"
#include "localrelay/relaytables.h"
#include "relay-standin/routesseam.h"
#include "relayrows.h"
#include "tempdir.h"

#include <QUrlQuery>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::localrelay;
using namespace tessary::test;

namespace {

Json message(int number, std::size_t length = 20, const std::string &prefix = "item-")
{
    std::string text = "message " + std::to_string(number) + " ";
    text.resize(std::max(text.size(), length), 'x');
    return Json{{"item_id", prefix + std::to_string(number)}, {"role", number % 2 ? "user" : "assistant"}, {"text", text}};
}

std::vector<Json> messages(int from, int count, std::size_t length = 20, const std::string &prefix = "item-")
{
    std::vector<Json> list;
    for (int number = from; number < from + count; ++number)
        list.push_back(message(number, length, prefix));
    return list;
}

std::vector<qint64> sequencesOf(const Json &page)
{
    std::vector<qint64> found;
    for (const Json &item : page["items"])
        found.push_back(item["sequence"].get<qint64>());
    return found;
}

class ArchiveTest : public testing::Test
{
protected:
    Json page(const QString &query) { return archive.page(QStringLiteral("conv-1"), QUrlQuery(query)); }

    RelayServer relay;
    MessageArchive archive{relay, "archives", "archive_items"};
    const MessageArchive::Owner owner{QStringLiteral("net-1"), QStringLiteral("user:1000")};
};

} // namespace

// Every pass sends the whole thread again: known messages keep their place (a changed text
// is taken), new ones follow, and nothing is numbered twice.
TEST_F(ArchiveTest, RepeatedPassesKeepEachMessagesPlace)
{
    ASSERT_TRUE(archive.merge(QStringLiteral("conv-1"), owner, messages(1, 40)));
    ASSERT_TRUE(archive.merge(QStringLiteral("conv-1"), owner, messages(41, 15)));
    std::vector<Json> again = messages(1, 57);
    again[2]["text"] = "исправленный текст";
    ASSERT_TRUE(archive.merge(QStringLiteral("conv-1"), owner, again));
    const std::vector<Json> &items = archive.items(QStringLiteral("conv-1"));
    ASSERT_EQ(items.size(), 57u);
    EXPECT_EQ(items[2]["sequence"], 3);
    EXPECT_EQ(items[2]["text"], "исправленный текст");
    EXPECT_EQ(items[56]["item_id"], "item-57");
    EXPECT_EQ(items[56]["sequence"], 57);
    // Another thread starts the archive anew.
    ASSERT_TRUE(archive.replace(QStringLiteral("conv-1"), owner, messages(1, 2, 20, "other-")));
    EXPECT_EQ(archive.total(QStringLiteral("conv-1")), 2);
    EXPECT_EQ(archive.items(QStringLiteral("conv-1"))[0]["item_id"], "other-1");
}

struct PageCase
{
    const char *name;
    const char *query;
    std::vector<qint64> first;   // first and last sequence of the page (empty: no items)
    bool hasMore;
    const char *cursorKey;
    qint64 cursor;
};

void PrintTo(const PageCase &page, std::ostream *out)
{
    *out << page.query;
}

class ArchivePageTest : public ArchiveTest, public testing::WithParamInterface<PageCase>
{
};

INSTANTIATE_TEST_SUITE_P(
    Pages, ArchivePageTest,
    testing::Values(PageCase{"Newest", "before=0&limit=40", {61, 100}, true, "next_before", 61},
                    PageCase{"Older", "before=61&limit=40", {21, 60}, true, "next_before", 21},
                    PageCase{"Oldest", "before=21&limit=40", {1, 20}, false, "next_before", 1},
                    PageCase{"FirstForward", "after=0&limit=40", {1, 40}, true, "next_after", 40},
                    PageCase{"LastForward", "after=80&limit=40", {81, 100}, false, "next_after", 100},
                    PageCase{"PastTheEnd", "after=100&limit=40", {}, false, "next_after", 100},
                    PageCase{"LimitBounded", "before=0&limit=100000", {1, 100}, false, "next_before", 1},
                    PageCase{"NoLimit", "before=0", {61, 100}, true, "next_before", 61}),
    [](const testing::TestParamInfo<PageCase> &info) { return std::string(info.param.name); });

TEST_P(ArchivePageTest, PagesAreThoseThePagerReads)
{
    ASSERT_TRUE(archive.merge(QStringLiteral("conv-1"), owner, messages(1, 100)));
    const PageCase &expected = GetParam();
    const Json answer = page(QString::fromLatin1(expected.query));
    EXPECT_EQ(answer["conversation_id"], "conv-1");
    EXPECT_EQ(answer["total"], 100);
    EXPECT_EQ(answer["has_more"], expected.hasMore);
    EXPECT_EQ(answer[expected.cursorKey], expected.cursor);
    const std::vector<qint64> shown = sequencesOf(answer);
    if (expected.first.empty()) {
        EXPECT_TRUE(shown.empty());
    } else {
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.front(), expected.first[0]);
        EXPECT_EQ(shown.back(), expected.first[1]);
        EXPECT_EQ(shown.size(), std::size_t(expected.first[1] - expected.first[0] + 1));
    }
    EXPECT_EQ(answer["direction"], QString::fromLatin1(expected.query).startsWith(QLatin1String("after")) ? "forward" : "backward");
}

TEST_F(ArchiveTest, APageOfLongMessagesStaysAFewMegabytes)
{
    ASSERT_TRUE(archive.merge(QStringLiteral("conv-1"), owner, messages(1, 5, 4 * 1024 * 1024)));
    EXPECT_EQ(sequencesOf(page(QStringLiteral("before=0&limit=40"))), std::vector<qint64>{5});
    EXPECT_EQ(sequencesOf(page(QStringLiteral("after=1&limit=40"))), std::vector<qint64>{2});
    const Json empty = archive.page(QStringLiteral("conv-2"), QUrlQuery(QStringLiteral("before=0&limit=40")));
    EXPECT_EQ(empty["total"], 0);
    EXPECT_EQ(empty["has_more"], false);
    EXPECT_TRUE(empty["items"].empty());
}

// Past its account's share the account's least recently written archive goes; past the
// user's, the user's; past the whole, that of the user holding most; one archive larger
// than a share is refused and changes nothing.
TEST_F(ArchiveTest, ArchivesStayWithinTheirShares)
{
    std::vector<QString> dropped;
    archive.setDropped([&](const QString &id) { dropped.push_back(id); });
    const std::vector<Json> batch = messages(1, 10, 1000);
    qint64 one = 0;
    for (const Json &item : batch)
        one += qint64(compactJson(item).size()) + 20;   // with its sequence
    archive.setBounds(FairBudget::Bounds{5 * one, 2 * one + one / 2, 5 * one + one / 2});
    const MessageArchive::Owner mine{QStringLiteral("net-1"), QStringLiteral("user:1")};
    const MessageArchive::Owner second{QStringLiteral("net-2"), QStringLiteral("user:1")};
    const MessageArchive::Owner other{QStringLiteral("net-3"), QStringLiteral("user:2")};

    ASSERT_TRUE(archive.merge(QStringLiteral("a1"), mine, batch));
    ASSERT_TRUE(archive.merge(QStringLiteral("a2"), mine, batch));
    ASSERT_TRUE(archive.merge(QStringLiteral("a3"), mine, batch));
    EXPECT_EQ(dropped, std::vector<QString>{QStringLiteral("a1")}) << "the account's oldest made room";
    EXPECT_FALSE(archive.has(QStringLiteral("a1")));
    // Written again, an archive is the newest of its account.
    ASSERT_TRUE(archive.merge(QStringLiteral("a2"), mine, messages(11, 1, 10)));
    ASSERT_TRUE(archive.merge(QStringLiteral("a4"), mine, batch));
    EXPECT_EQ(dropped.back(), QStringLiteral("a3"));

    ASSERT_TRUE(archive.merge(QStringLiteral("b1"), second, batch));
    ASSERT_TRUE(archive.merge(QStringLiteral("b2"), second, batch));
    ASSERT_TRUE(archive.merge(QStringLiteral("b3"), second, batch));
    EXPECT_EQ(dropped.back(), QStringLiteral("b1")) << "the account's own share first";
    EXPECT_TRUE(archive.has(QStringLiteral("a2")));

    ASSERT_TRUE(archive.merge(QStringLiteral("c1"), other, batch));
    ASSERT_TRUE(archive.merge(QStringLiteral("c2"), other, batch));
    EXPECT_TRUE(archive.has(QStringLiteral("c1")));
    EXPECT_EQ(dropped.back(), QStringLiteral("a2")) << "the whole full: the oldest of the user that holds most";

    const std::size_t before = dropped.size();
    EXPECT_FALSE(archive.merge(QStringLiteral("huge"), other, messages(1, 40, 1000)));
    EXPECT_FALSE(archive.has(QStringLiteral("huge")));
    EXPECT_TRUE(archive.has(QStringLiteral("c1")) && archive.has(QStringLiteral("c2")));
    EXPECT_EQ(dropped.size(), before) << "a refused archive lets nothing go";
}

TEST_F(ArchiveTest, ItsRowsReadBackAsTheArchive)
{
    ASSERT_TRUE(archive.merge(QStringLiteral("conv-1"), owner, messages(1, 45)));
    ASSERT_TRUE(archive.merge(QStringLiteral("conv/2"), owner, messages(1, 3)));
    std::vector<std::pair<QString, QByteArray>> owners;
    std::vector<std::pair<QString, QByteArray>> items;
    for (const QString &id : {QStringLiteral("conv-1"), QStringLiteral("conv/2")}) {
        owners.emplace_back(id, *archive.ownerRow(id));
        // Written in any order: read back in sequence.
        for (qint64 sequence = archive.total(id); sequence >= 1; --sequence)
            items.emplace_back(MessageArchive::rowOf(id, sequence), *archive.itemRow(MessageArchive::rowOf(id, sequence)));
    }
    EXPECT_FALSE(archive.itemRow(MessageArchive::rowOf(QStringLiteral("conv-1"), 46)));
    MessageArchive restarted(relay, "archives", "archive_items");
    restarted.load(owners, items);
    EXPECT_EQ(restarted.items(QStringLiteral("conv-1")), archive.items(QStringLiteral("conv-1")));
    EXPECT_EQ(restarted.items(QStringLiteral("conv/2")), archive.items(QStringLiteral("conv/2")));
    // A known message keeps its place after the restart.
    ASSERT_TRUE(restarted.merge(QStringLiteral("conv-1"), owner, messages(1, 46)));
    EXPECT_EQ(restarted.items(QStringLiteral("conv-1"))[45]["sequence"], 46);
    EXPECT_EQ(restarted.total(QStringLiteral("conv-1")), 46);
}

// The conversations' and the VS Code chats' archives as the relay keeps them in its
// database: a change the database refuses (another program holds its write lock) puts back
// what it changed, the archive it let go to make room included, with its share counted as
// before.
TEST(ArchiveKeptTest, ARefusedChangePutsBackTheArchiveItPushedOut)
{
    TempDir folder;
    RelayServer relay;
    RelayStore store(folder.path(), relay);
    AuthRoutes auth(relay);
    DeviceRoutes devices(relay, auth);
    ConsoleRoutes console(relay, auth);
    HistoryRoutes history(relay);
    RelayTables(store, RelayTables::Families{relay, auth, devices, &console, nullptr, &history}).load(folder.path());

    const std::vector<Json> batch = messages(1, 10, 1000);
    qint64 one = 0;
    for (const Json &item : batch)
        one += qint64(compactJson(item).size()) + 20;   // with its sequence
    const MessageArchive::Owner mine{QStringLiteral("net-1"), QStringLiteral("user:1")};
    for (MessageArchive *archive : {&RoutesSeam::archiveOf(console), &RoutesSeam::archiveOf(history)}) {
        SCOPED_TRACE(archive == &RoutesSeam::archiveOf(console) ? "conversations" : "VS Code chats");
        // Two archives fill the account's share.
        archive->setBounds(FairBudget::Bounds{5 * one, 2 * one + one / 2, 5 * one + one / 2});
        ASSERT_TRUE(archive->merge(QStringLiteral("a1"), mine, batch));
        ASSERT_TRUE(archive->merge(QStringLiteral("a2"), mine, batch));
        ASSERT_TRUE(store.flush());
        const std::vector<Json> kept = archive->items(QStringLiteral("a1"));
        {
            RelayDatabaseBeside holder(folder.path());
            ASSERT_TRUE(holder.run(QStringLiteral("BEGIN IMMEDIATE")));
            ASSERT_TRUE(archive->merge(QStringLiteral("a3"), mine, batch));
            ASSERT_FALSE(archive->has(QStringLiteral("a1"))) << "the oldest made room";
            EXPECT_FALSE(store.flush());
        }
        EXPECT_TRUE(archive->has(QStringLiteral("a1")));
        EXPECT_EQ(archive->items(QStringLiteral("a1")), kept);
        EXPECT_FALSE(archive->has(QStringLiteral("a3")));
        EXPECT_EQ(archive->total(QStringLiteral("a3")), 0);

        // The same change, kept this time, lets the same archive go: the shares are as before.
        ASSERT_TRUE(archive->merge(QStringLiteral("a3"), mine, batch));
        EXPECT_FALSE(archive->has(QStringLiteral("a1")));
        EXPECT_TRUE(archive->has(QStringLiteral("a2")));
        EXPECT_TRUE(store.flush());
        archive->remove(QStringLiteral("a2"));
        archive->remove(QStringLiteral("a3"));
        ASSERT_TRUE(store.flush());
    }
}
