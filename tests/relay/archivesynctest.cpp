// The conversation archive upload against the stand-in relay over real HTTP (its relay
// call is the link's own `call`; the relay answers each batch it takes with an id and
// keeps what was posted), and the history owner file it claims first. What this computer's
// relay makes of the batches is tested against the program itself.

#include "agent/archiveowner.h"
#include "agent/conversationarchivesync.h"
#include "agent/visiblehistory.h"
#include "relay-standin/standinrequest.h"
#include "relaytestfixture.h"

#include <QDirIterator>
#include <QFileInfo>

#include <atomic>
#include <sys/stat.h>
#include <thread>

using namespace tessary;
using namespace tessary::test;

namespace {

// A text whose JSON form takes about `bytes` bytes within the code point limit: a control
// character is written as six bytes ("\u0001").
std::string heavyText(int bytes)
{
    // The division drops any remainder, so the JSON form can fall up to five bytes short of the
    // request: 5 MiB is 5242880 bytes, which gives 873813 characters and 5242878 bytes. Checks on
    // the size therefore need a little slack.
    return std::string(std::size_t(bytes / 6), '\x01');
}

// A thread of `count` finished user/assistant messages of `size` characters each, except
// where `sizes` says otherwise (a positive size in characters, a negative one as the JSON
// bytes of a heavy text).
Json threadOf(int count, int size = 20, std::map<int, int> sizes = {})
{
    // Messages are taken in pairs, a user's and then the agent's, one pair to a turn. An odd count
    // leaves the last turn with a user message alone: 95 messages make 48 turns, and "turn-94"
    // holds only message 94.
    Json turns = Json::array();
    for (int index = 0; index < count; index += 2) {
        Json items = Json::array();
        for (int part = index; part < std::min(count, index + 2); ++part) {
            const int length = sizes.count(part) ? sizes[part] : size;
            // The numbered beginning tells the messages apart and is not cut, because the resize
            // below does not go under its length. With size 20, "message 3 " has 10 characters and
            // gets 10 of padding; a heavy text is added after the beginning, so its JSON comes out
            // slightly above the plain heavy part.
            std::string text = "message " + std::to_string(part) + " ";
            if (length < 0)
                text += heavyText(-length);
            else
                text.resize(std::size_t(std::max<int>(length, int(text.size()))), 'x');
            if (part % 2 == 0)
                items.push_back(Json{{"type", "userMessage"}, {"id", "u" + std::to_string(part)},
                                     {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}});
            else
                items.push_back(Json{{"type", "agentMessage"}, {"id", "a" + std::to_string(part)}, {"text", text}});
        }
        turns.push_back(Json{{"id", "turn-" + std::to_string(index)}, {"status", "completed"}, {"items", items}});
    }
    return Json{{"id", "thread-1"}, {"turns", turns}};
}

QCoro::Task<Json> giveThread(std::shared_ptr<Json> thread, std::shared_ptr<int> reads, QString)
{
    // Counting here lets a test tell a tick that gave up before reading the thread from one that
    // read it and failed or sent nothing later.
    ++*reads;
    Json copy = *thread;   // QCoro 0.8 moves out of an lvalue given to co_return
    co_return copy;
}

// The path and body are taken by value, so they live in the coroutine's frame until the call is
// answered. The link is only pointed to and must outlive the task.
QCoro::Task<Json> linkCall(NetworkLink *link, QString path, std::optional<Json> body)
{
    QCoro::Task<Json> asking = link->call(path, std::move(body));
    co_return co_await asking;
}

// Drives the archive sync with everything around it under the test's control: the thread it reads,
// the clock, and the answer to whether the pass is still current. Each batch that reaches the
// default handler is kept for inspection.
class ArchiveSyncTest : public RelayFixture
{
protected:
    void SetUp() override
    {
        startRelay(false);
        // This handler stays for the whole test. An override with a count, set later by a test,
        // answers that many posts first, and then the posts are recorded here again.
        relay.override("POST", QStringLiteral("/api/conversations/archive"), [this](const StandinRequest &request) {
            archivePosts.push_back(request.json());
            return StandinReply::json(Json{{"id", "archive-1"}});
        });
        // The binds copy the link's raw pointer and the shared pointers as they are now. A test
        // changes the thread by assigning to `*thread`; pointing `thread` at another object would
        // go unnoticed by the sync. The lambdas read `current` and `now` afresh on each call.
        sync = std::make_unique<ConversationArchiveSync>(
            std::bind(linkCall, link.get(), std::placeholders::_1, std::placeholders::_2),
            std::bind(giveThread, thread, reads, std::placeholders::_1), [this] { ++changes; },
            [this](QString, QString, QString) { return current; }, [this] { return now; });
    }

    void tick(const QString &turnKey = QStringLiteral("turn-9|95"), const QString &title = QStringLiteral("Сайт"))
    {
        // Waits for the pass to end, so the posts and counters can be checked right after it. The
        // clock stands still meanwhile: a pass starts and ends at the same `now`.
        runSync(sync->tick(QString(), QString(), QStringLiteral("project-1"), turnKey, scope, QStringLiteral("thread-1"), title), 60000);
    }

    std::vector<std::size_t> batchSizes() const
    {
        // Covers every post recorded since the test began, over all passes, as nothing clears the
        // list between ticks.
        std::vector<std::size_t> sizes;
        for (const Json &post : archivePosts)
            sizes.push_back(post["messages"].size());
        return sizes;
    }

    QString scope = QStringLiteral("http://relay|net-1");
    std::vector<Json> archivePosts;
    std::shared_ptr<Json> thread = std::make_shared<Json>(threadOf(95));
    std::shared_ptr<int> reads = std::make_shared<int>(0);
    std::unique_ptr<ConversationArchiveSync> sync;
    bool current = true;
    int changes = 0;
    // A fixed moment that only the tests move on, so that the 15 second pause is tested to the
    // second without waiting.
    QDateTime now = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);
};

TEST_F(ArchiveSyncTest, NinetyFiveMessagesGoAsFortyFortyAndFifteenOncePerTurnKey)
{
    tick(QStringLiteral("turn-9|95"), QString());
    EXPECT_EQ(batchSizes(), (std::vector<std::size_t>{40, 40, 15}));
    const Json first = archivePosts[0];
    // Both sides are written out as text from a list of keys, so a missing, extra or misplaced key
    // fails the comparison, not only a wrong value.
    EXPECT_EQ(compactJson(Json{{"keys", Json::array({"project_id", "thread_id", "title", "model", "effort", "messages"})}}),
              compactJson(Json{{"keys", [&] { Json keys = Json::array(); for (const auto &[key, value] : first.items()) keys.push_back(key); return keys; }()}}));
    EXPECT_EQ(first["title"], "Разговор");
    EXPECT_EQ(first["model"], "");
    EXPECT_EQ(first["effort"], "");
    EXPECT_EQ(first["messages"][0], terminalVisibleMessages(*thread)[0]);
    // Index 14 of the third batch is message 40 + 40 + 14 = 94, the last one: together with the
    // check of the first, this shows that the batches run from end to end of the visible messages.
    EXPECT_EQ(archivePosts[2]["messages"][14], terminalVisibleMessages(*thread)[94]);
    EXPECT_EQ(sync->archivedKey(), scope + QStringLiteral("|thread-1|turn-9|95"));
    // The listener is told once for the whole pass, not once for each of its three batches.
    EXPECT_EQ(changes, 1);

    // A new turn key within 15 seconds of the last start: nothing yet.
    now = now.addSecs(10);
    tick(QStringLiteral("turn-10|97"));
    EXPECT_EQ(archivePosts.size(), 3u);
    EXPECT_EQ(*reads, 1);
    // 10 + 5 seconds make exactly 15 since the last start, which is already enough.
    now = now.addSecs(5);
    tick(QStringLiteral("turn-10|97"));
    EXPECT_EQ(archivePosts.size(), 6u);   // every message again, from the first
    // The same key once archived: nothing, however long after.
    now = now.addSecs(60);
    tick(QStringLiteral("turn-10|97"));
    EXPECT_EQ(archivePosts.size(), 6u);
    // The count stays at 2 because an archived key is recognised before the thread is read.
    EXPECT_EQ(*reads, 2);
}

TEST_F(ArchiveSyncTest, AFailedPassIsQuietAndRetriedFifteenSecondsAfterItsStart)
{
    // Two error replies serve two passes only because a pass stops at its first failed post. If it
    // went on to the next batch, the first pass would use up both and the second would reach the
    // recording handler.
    relay.override("POST", QStringLiteral("/api/conversations/archive"), StandinReply::error(500, QStringLiteral("занят")), 2);
    tick();
    EXPECT_TRUE(archivePosts.empty());
    EXPECT_EQ(sync->archivedKey(), std::nullopt);
    // A failed pass notifies the listener too, although no key was recorded.
    EXPECT_EQ(changes, 1);
    now = now.addSecs(10);
    tick();
    EXPECT_EQ(*reads, 1);
    now = now.addSecs(5);
    tick();
    EXPECT_EQ(*reads, 2);
    EXPECT_TRUE(archivePosts.empty());
    now = now.addSecs(15);
    tick();
    EXPECT_EQ(batchSizes(), (std::vector<std::size_t>{40, 40, 15}));

    // An answer without a string "id" fails the pass as well.
    relay.override("POST", QStringLiteral("/api/conversations/archive"), StandinReply::json(Json{{"id", 5}}), 1);
    // The numeric id fails the first batch, and that override records nothing, so the count stays
    // at 3 and the key of the last complete pass remains.
    now = now.addSecs(15);
    tick(QStringLiteral("turn-x|1"));
    EXPECT_EQ(archivePosts.size(), 3u);
    EXPECT_EQ(sync->archivedKey(), scope + QStringLiteral("|thread-1|turn-9|95"));
}

TEST_F(ArchiveSyncTest, MessagesBeyondTheLimitsAreLeftOutAndBigOnesStartANewBatch)
{
    // 0: 3 MiB of JSON, 1: 5 MiB, 2: 8 MiB (more code points than an archived text may
    // have: never archived), 3: small.
    *thread = threadOf(4, 20, {{0, -3 * 1024 * 1024}, {1, -5 * 1024 * 1024}, {2, 8 * 1024 * 1024}});
    tick();
    // Message 0 goes alone because message 1 does not fit beside it. Message 2 is skipped without
    // ending the batch, so the small message 3 joins message 1: one message, then two.
    ASSERT_EQ(batchSizes(), (std::vector<std::size_t>{1, 2}));
    EXPECT_GT(jsonSize(archivePosts[0]["messages"][0]), 3 * 1024 * 1024 - 100);
    EXPECT_GT(jsonSize(archivePosts[1]["messages"][0]), 5 * 1024 * 1024 - 100);
    EXPECT_EQ(archivePosts[1]["messages"][1]["role"], "assistant");
    EXPECT_EQ(archivePosts[1]["messages"][1]["text"].get<std::string>().size(), 20u);
}

TEST_F(ArchiveSyncTest, APassThatStopsBeingCurrentSendsNoMoreAndRecordsNothing)
{
    relay.override("POST", QStringLiteral("/api/conversations/archive"), [this](const StandinRequest &request) {
        archivePosts.push_back(request.json());
        // The flag falls while the first batch is being answered, so the pass must ask again after
        // the answer and before the next batch.
        current = false;   // another project was selected meanwhile
        return StandinReply::json(Json{{"id", "a-1"}});
    }, 1);
    tick();
    EXPECT_EQ(archivePosts.size(), 1u);
    EXPECT_EQ(sync->archivedKey(), std::nullopt);
    // Unlike a failure, a pass that is no longer current ends without telling the listener.
    EXPECT_EQ(changes, 0);
    current = true;
    now = now.addSecs(15);
    tick();
    // The first 40 come from the abandoned pass. The new pass starts again from the first message,
    // hence 40, 40 and 15 after it.
    EXPECT_EQ(batchSizes(), (std::vector<std::size_t>{40, 40, 40, 15}));

    // The new key and the full 15 seconds would otherwise allow a pass, so only the disposal can
    // be what holds it back.
    sync->dispose();
    now = now.addSecs(15);
    tick(QStringLiteral("turn-new|1"));
    EXPECT_EQ(archivePosts.size(), 4u);
}

class ArchiveOwnerTest : public ::testing::Test
{
protected:
    QString file() const { return archiveOwnerFile(dir.path()); }
    QStringList leftovers() const
    {
        // Hidden files are listed as well, so a temporary file whose name starts with a dot is
        // also found.
        return QDir(dir.path()).entryList({QStringLiteral("*.tmp")}, QDir::Files | QDir::Hidden);
    }
    TempDir dir;
    const QString scope = QStringLiteral("https://relay.example/tessary/|net-1");
    const QByteArray exact = R"({"schema":1,"scope":"https://relay.example/tessary/|net-1"})";
};

TEST_F(ArchiveOwnerTest, TheOwnerFileIsExactOwnerOnlyAndNeverReplaced)
{
    runSync(ensureArchiveOwner(dir.path(), scope));
    EXPECT_EQ(dir.read(QStringLiteral("conversation-source-owner.json")), exact);
    struct stat status {};
    ASSERT_EQ(::stat(file().toUtf8().constData(), &status), 0);
    // The mask keeps only the permission bits: reading and writing for the owner, nothing for the
    // group or others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_TRUE(leftovers().isEmpty());
    // Claiming again with the same scope succeeds, while another network's claim is refused and
    // leaves the bytes as they were.
    runSync(ensureArchiveOwner(dir.path(), scope));
    EXPECT_EQ(failureOf(ensureArchiveOwner(dir.path(), QStringLiteral("https://relay.example/tessary/|net-2"))),
              QStringLiteral("История принадлежит другой сети"));
    EXPECT_EQ(dir.read(QStringLiteral("conversation-source-owner.json")), exact);

    QFile::remove(file());
    dir.write(QStringLiteral("elsewhere.json"), exact);
    // The link leads to a file with exactly the right content, so the refusal can only come from
    // its being a link.
    QFile::link(dir.file(QStringLiteral("elsewhere.json")), file());
    EXPECT_EQ(failureOf(ensureArchiveOwner(dir.path(), scope)), QStringLiteral("Некорректная привязка истории"));
    QFile::remove(file());
    dir.write(QStringLiteral("conversation-source-owner.json"), "{not json");
    EXPECT_FALSE(failureOf(ensureArchiveOwner(dir.path(), scope)).isEmpty());
    // Valid JSON that is not an object is reported as another network's history, not as a parsing
    // error.
    dir.write(QStringLiteral("conversation-source-owner.json"), "[1]");
    EXPECT_EQ(failureOf(ensureArchiveOwner(dir.path(), scope)), QStringLiteral("История принадлежит другой сети"));
}

TEST_F(ArchiveOwnerTest, ClaimsAtTheSameMomentNeverShowOrLeaveAnEmptyOrTornFile)
{
    // An empty file that an interrupted write of an older version left behind is claimed.
    dir.write(QStringLiteral("conversation-source-owner.json"), QByteArray());
    runSync(ensureArchiveOwner(dir.path(), scope));
    EXPECT_EQ(dir.read(QStringLiteral("conversation-source-owner.json")), exact);

    for (int round = 0; round < 30; ++round) {
        QFile::remove(file());
        std::atomic<bool> go{false};
        std::atomic<int> failures{0};
        std::vector<std::thread> writers;
        for (int writer = 0; writer < 6; ++writer) {
            writers.emplace_back([&] {
                // The writers spin until all six exist, so that their claims overlap as much as
                // possible.
                while (!go) {
                }
                // An exception that left the thread's function would end the whole test program,
                // so it is counted instead.
                try {
                    claimArchiveOwner(dir.path(), scope);
                } catch (...) {
                    ++failures;
                }
            });
        }
        go = true;
        bool sawTorn = false;
        for (int look = 0; look < 200; ++look) {
            QFile owner(file());
            // A file that is not there yet is fine; one that opens must already hold the full
            // content, so an empty file counts as torn too.
            if (owner.open(QIODevice::ReadOnly) && owner.readAll() != exact)
                sawTorn = true;
        }
        // The threads use this round's locals by reference, so they must be joined before the
        // round ends, and before the failures are read.
        for (std::thread &writer : writers)
            writer.join();
        EXPECT_FALSE(sawTorn) << "round " << round;
        EXPECT_EQ(failures, 0) << "round " << round;
        EXPECT_EQ(dir.read(QStringLiteral("conversation-source-owner.json")), exact);
        EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(u' ').toStdString();
    }
}

} // namespace
