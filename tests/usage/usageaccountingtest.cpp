// The usage ledger's lifetime per relay link and its file on disk: what a load keeps, what
// a save writes, prunes and refuses, and the faults of a file that cannot be read or saved.
#include "agent/tessarycontroller.h"
#include "common/crypto.h"
#include "relay/networklink.h"
#include "usage/usageaccounting.h"
#include "runsync.h"
#include "scopedenv.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <sys/types.h>

using namespace tessary;
using namespace tessary::test;

namespace {

// Nobody listens there: the ledger's sync steps fail at once and reach nothing.
const QString base = QStringLiteral("http://127.0.0.1:9/tessary/");
// Matches the network that SetUp signs in to, so rows in this scope belong to the current account;
// the next one names an account that was left.
const QString scopeNow = base + QStringLiteral("|net-1");
const QString scopeBefore = base + QStringLiteral("|net-old");

// The same number gives the same id each time, so a test can recompute a row's key instead of
// keeping it.
std::string requestId(int n)
{
    return resourceHash(QByteArray::number(n)).toStdString();
}

// A settled, acknowledged row unless told otherwise.
Json row(int n, const QString &scope = scopeNow, const char *status = "completed", qint64 revision = 2, qint64 ack = 2)
{
    // Members are added in a fixed order because one test compares the saved file byte for byte.
    Json made = Json::object();
    made["request_id"] = requestId(n);
    made["revision"] = revision;
    // Both times have fractions that binary floating point holds exactly, so they come back from
    // the file unchanged.
    made["started_at"] = 1700000000.125;
    // The std::string makes this a comparison of text; two plain char pointers would be compared
    // by address.
    made["ended_at"] = status == std::string("running") ? Json(nullptr) : Json(1700000010.5);
    made["status"] = status;
    made["operation"] = "coding";
    made["_category_version"] = 2;
    made["model"] = "gpt-5-codex";
    made["quality"] = "reported";
    made["counts"] = nullptr;
    made["_scope"] = toStd(scope);
    made["_thread"] = "thread-" + std::to_string(n);
    made["_turn"] = "turn-" + std::to_string(n);
    made["_parts"] = Json::object();
    // A row counts as unsent while this is below its revision: the defaults 2 and 2 are
    // acknowledged, 2 and 1 are not.
    made["_ack"] = ack;
    return made;
}

// Gives the permission bits alone, or -1 if the file cannot be examined, which no expected mode
// can equal.
int mode(const QString &file)
{
    struct stat info {};
    return ::stat(QFile::encodeName(file).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

// A key repeats the scope and request id held inside the row, so pass the same number and scope
// here and to row() unless a mismatch is wanted.
QString keyOf(int n, const QString &scope = scopeNow)
{
    return scope + QLatin1Char(':') + QString::fromStdString(requestId(n));
}

// Lays out a whole file with schema, scope, device and rows in the order a save writes them. Rows
// keep the order of the vector, which stands for their age in the pruning tests.
Json ledgerFile(const std::vector<std::pair<QString, Json>> &rows, Json scope = Json(toStd(scopeNow)),
                Json device = Json("phone-1"))
{
    Json file = Json::object();
    file["schema"] = 1;
    file["scope"] = std::move(scope);
    file["device"] = std::move(device);
    file["rows"] = Json::object();
    for (const auto &[key, value] : rows)
        file["rows"][toStd(key)] = value;
    return file;
}

} // namespace

// Gives each test its own profile directory, controller and signed-in link. A ledger is acquired
// through the link and counted by references, so each acquire needs one release, made either by
// the test itself or by TearDown through holders.
class UsageAccountingTest : public ::testing::Test
{
protected:
    // The link keeps to the controller it is given, so the controller is made first. The last
    // session argument says whether the device is trusted; tests pass false there to keep sync
    // steps from running.
    void SetUp() override
    {
        QDir().mkpath(profile());
        controller = std::make_unique<TessaryController>(profile());
        link = std::make_unique<NetworkLink>(controller.get(), QUrl(base), true);
        link->setSession(QStringLiteral("token"), QStringLiteral("phone-1"), QStringLiteral("net-1"),
                         QStringLiteral("anna"), true);
    }
    // Releases come before the members are destroyed, while the link still exists, and the short
    // spin lets the event loop handle what the last release started.
    void TearDown() override
    {
        for (UsageAccounting *held : holders)
            held->release();
        spin(50);
    }

    QString profile() const { return temp.path() + QStringLiteral("/control"); }
    QString path(const QString &name = UsageAccounting::fileName()) const { return profile() + QLatin1Char('/') + name; }
    void write(const Json &content, const QString &name = UsageAccounting::fileName()) const { writeBytes(compactJsonBytes(content), name); }
    // A failed ASSERT here leaves this helper but not the test that called it. Closing on return
    // flushes the bytes, so the file is complete before a ledger looks at it.
    void writeBytes(const QByteArray &bytes, const QString &name = UsageAccounting::fileName()) const
    {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // A file that is absent or cannot be opened reads as empty bytes.
    QByteArray read(const QString &name = UsageAccounting::fileName()) const
    {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Empty text is not JSON, so wait for the save to finish before calling this.
    Json saved() const { return Json::parse(read().toStdString()); }

    // A held ledger whose file has been read; released at the end of the test.
    UsageAccounting *loaded()
    {
        // Adds one reference and records it in holders. A test that releases the ledger itself has
        // to take it out of holders first, or TearDown would release it a second time.
        UsageAccounting *ledger = UsageAccounting::acquire(link.get());
        holders.push_back(ledger);
        runSync(ledger->initialized());
        return ledger;
    }
    // Waits until no change is pending and no write is under way; false means the time ran out
    // first.
    bool settled(UsageAccounting *ledger, int ms = 5000)
    {
        return spinUntil([&] { return !ledger->dirty() && !ledger->saving(); }, ms);
    }

    // Declaration order matters: members are destroyed from the bottom up, so the link goes before
    // its controller and the directory goes last.
    TempDir temp;
    std::unique_ptr<TessaryController> controller;
    std::unique_ptr<NetworkLink> link;
    // One entry for each reference TearDown still has to give back.
    std::vector<UsageAccounting *> holders;
};

TEST_F(UsageAccountingTest, OneLedgerPerLinkUntilItsLastHolderLetsGo)
{
    // Revision 4 goes to 5 when the load marks this row unknown, and the third ledger below must
    // read that 5 back.
    write(ledgerFile({{keyOf(1), row(1, scopeNow, "running", 4, 0)}}));
    UsageAccounting *first = UsageAccounting::acquire(link.get());
    UsageAccounting *second = UsageAccounting::acquire(link.get());
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->references(), 2);
    runSync(first->initialized());
    ASSERT_TRUE(first->dirty());   // the running row became unknown

    // Turns null when the ledger is deleted, which is how the test sees its end without touching
    // freed memory.
    QPointer<UsageAccounting> watched(first);
    first->release();
    EXPECT_FALSE(first->disposed());
    second->release();   // before the 400 ms save: the last release writes at once
    ASSERT_TRUE(spinUntil([&] { return watched.isNull(); }, 5000));
    EXPECT_EQ(saved()["rows"][toStd(keyOf(1))]["status"], "unknown");

    // The first ledger is gone by now, so this acquire makes a new one with a count of its own.
    UsageAccounting *third = loaded();
    EXPECT_EQ(third->references(), 1);
    EXPECT_FALSE(third->dirty());   // a fresh read of the file as the last ledger left it
    EXPECT_EQ((*third->row(keyOf(1)))["revision"], 5);
}

TEST_F(UsageAccountingTest, LastReleaseDuringASaveStillWritesWhatChangedMeanwhile)
{
    // A slow "chmod" holds the first write open long enough to change a row meanwhile.
    const QString bin = temp.path() + QStringLiteral("/bin");
    ASSERT_TRUE(QDir().mkpath(bin));
    {
        QFile script(bin + QStringLiteral("/chmod"));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // Calls the real tool by its full path; a bare name would find this script again through
        // PATH and never end.
        script.write("#!/bin/sh\nsleep 0.5\nexec /bin/chmod \"$@\"\n");
    }
    // A newly created file is not executable, and the search through PATH would pass over it.
    QFile::setPermissions(bin + QStringLiteral("/chmod"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // This variable hides the fixture's path() for the rest of the test, so the file is reached
    // through saved() instead.
    ScopedEnv path("PATH", QFile::encodeName(bin) + ':' + qgetenv("PATH"));
    write(ledgerFile({{keyOf(1), row(1, scopeNow, "running", 1, 0)}}));
    UsageAccounting *ledger = UsageAccounting::acquire(link.get());
    runSync(ledger->initialized());
    // Waiting for the write to begin makes sure that row 2 comes after it rather than being part
    // of it.
    ASSERT_TRUE(spinUntil([&] { return ledger->saving(); }, 5000));
    ledger->putRow(keyOf(2), row(2));   // made while the first write is on its way
    ledger->touch(keyOf(2));
    QPointer<UsageAccounting> watched(ledger);
    // This ledger was never put in holders, so the release here is the one that ends it.
    ledger->release();
    ASSERT_TRUE(spinUntil([&] { return watched.isNull(); }, 5000));
    // Row 2 came after the first write had begun, so finding it means a second write ran before
    // the ledger was deleted.
    EXPECT_TRUE(saved()["rows"].contains(toStd(keyOf(2))));
}

TEST_F(UsageAccountingTest, LoadTurnsInterruptedRequestsUnknownAndSavesThemAfterAPause)
{
    // Running like row 1 but with counts already recorded: this one must end as "partial", the one
    // without counts as "missing".
    Json counted = row(2, scopeNow, "running", 3, 0);
    counted["counts"] = Json::object({{"input_tokens", 10}, {"cached_input_tokens", 0}, {"cache_write_input_tokens", 0},
                                      {"output_tokens", 5}, {"reasoning_output_tokens", 0}, {"total_tokens", 15}});
    Json old = row(3);
    // An older category version than the current 2, which the load must answer by flagging the row
    // for reclassification.
    old["_category_version"] = 1;
    old["_parts"] = Json::object({{"thread-3:turn-3", Json::object({{"thread", "thread-3"}, {"turn", "turn-3"}})}});
    write(ledgerFile({{keyOf(1), row(1, scopeNow, "running", 1, 0)}, {keyOf(2), counted}, {keyOf(3), old}}));
    const QByteArray before = read();
    // Not trusted: no sync step runs (its first request loads the system's certificates,
    // which can take longer than the save's pause).
    link->setSession(QStringLiteral("token"), QStringLiteral("phone-1"), QStringLiteral("net-1"), QStringLiteral("anna"),
                     false);

    UsageAccounting *ledger = loaded();
    const Json *missing = ledger->row(keyOf(1));
    const Json *partial = ledger->row(keyOf(2));
    ASSERT_TRUE(missing && partial);
    EXPECT_EQ((*missing)["status"], "unknown");
    EXPECT_EQ((*missing)["quality"], "missing");
    // Each interrupted row moves up one revision, 1 to 2 and 3 to 4, which puts it above its
    // acknowledged 0 and leaves it to be sent.
    EXPECT_EQ((*missing)["revision"], 2);
    EXPECT_EQ((*partial)["quality"], "partial");
    EXPECT_EQ((*partial)["revision"], 4);
    EXPECT_EQ((*ledger->row(keyOf(3)))["_reclassify"], true);
    // Lookups by thread and by part are not stored in the file as such; the load rebuilds them
    // from each row's _thread and _parts.
    EXPECT_EQ(ledger->threadRow(QStringLiteral("thread-1")), keyOf(1));
    EXPECT_EQ(ledger->partRow(QStringLiteral("thread-3:turn-3")), keyOf(3));

    // Changes wait for the save's pause: while they are pending the file is as it was.
    if (ledger->dirty() && !ledger->saving()) {
        // Checked under a condition because on a slow machine the pause may be over by now and the
        // file already rewritten.
        EXPECT_EQ(read(), before);
    }
    ASSERT_TRUE(settled(ledger));
    EXPECT_EQ(saved()["rows"][toStd(keyOf(1))]["status"], "unknown");
    // A file that was read in full leaves no damaged copy behind, even though its rows were
    // changed.
    EXPECT_FALSE(QFile::exists(path(UsageAccounting::damagedName())));
}

TEST_F(UsageAccountingTest, SavedFileHasItsKeysInOrderAndOnlyItsOwnerMayReadIt)
{
    // Scope and device are null in the file, so the values found after the save must come from the
    // link's session.
    write(ledgerFile({{keyOf(1), row(1, scopeNow, "running", 1, 0)}}, Json(nullptr), Json(nullptr)));
    UsageAccounting *ledger = loaded();
    ASSERT_TRUE(settled(ledger));
    const QByteArray bytes = read();
    // Compared as raw text, since parsing would lose the order of the keys.
    const QByteArray head = R"({"schema":1,"scope":")" + scopeNow.toUtf8() + R"(","device":"phone-1","rows":{")";
    EXPECT_TRUE(bytes.startsWith(head)) << bytes.left(200).toStdString();
    EXPECT_FALSE(bytes.contains('\n'));
    // The fixture wrote this file with default permissions, so the save has to narrow them.
    EXPECT_EQ(mode(path()), 0600);
    EXPECT_EQ(ledger->fileScope(), scopeNow);
    EXPECT_EQ(ledger->fileDevice(), QStringLiteral("phone-1"));
}

TEST_F(UsageAccountingTest, UnreadableFileIsKeptAsADamagedCopyBeforeTheFirstSave)
{
    Json upper = row(2);
    // The id in upper case no longer agrees with the one in the row's key.
    upper["request_id"] = QString::fromStdString(requestId(2)).toUpper().toStdString();
    Json noTurn = row(3);
    noTurn.erase("_turn");
    // One unreadable or partly readable file, with the number of rows that must survive its load.
    struct Case
    {
        const char *name;
        QByteArray file;
        std::size_t rows;
    };
    Json newer = ledgerFile({{keyOf(1), row(1)}});
    newer["schema"] = 2;
    // The first three files yield nothing. In the last, one row of three is kept, yet the file
    // still counts as damaged because saving would lose the other two.
    const Case cases[] = {
        {"a later schema", compactJsonBytes(newer), 0},
        {"not JSON", "{\"schema\":1,\"rows\":{", 0},
        {"rows not an object", R"({"schema":1,"rows":[]})", 0},
        {"rows that do not belong", compactJsonBytes(ledgerFile({{keyOf(1), row(1)}, {keyOf(2), upper}, {keyOf(3), noTurn}})), 1},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        // A copy left by the previous case could otherwise stand in for one that was never made.
        QFile::remove(path(UsageAccounting::damagedName()));
        writeBytes(each.file);
        // Signed out, nothing but the file could name an account or a device.
        link->setSession(QString(), QStringLiteral("phone-1"), QString(), QString(), false);
        UsageAccounting *ledger = loaded();
        EXPECT_EQ(ledger->rowKeys().size(), each.rows);
        // The last file has a sound header, so its scope and device are rightly known; in the
        // others nothing may be taken from the file.
        if (QByteArray(each.name) != "rows that do not belong") {
            EXPECT_FALSE(ledger->fileScope());
            EXPECT_FALSE(ledger->fileDevice());
        }
        // Row 9 belongs to this account, so the session is restored before the row is added.
        link->setSession(QStringLiteral("token"), QStringLiteral("phone-1"), QStringLiteral("net-1"),
                         QStringLiteral("anna"), true);
        ledger->putRow(keyOf(9), row(9));
        ledger->touch(keyOf(9));
        ASSERT_TRUE(settled(ledger));
        // The copy holds the original bytes, including the rows the load dropped, not a new
        // encoding of what was understood.
        EXPECT_EQ(read(UsageAccounting::damagedName()), each.file);
        EXPECT_EQ(mode(path(UsageAccounting::damagedName())), 0600);
        EXPECT_EQ(saved()["schema"], 1);
        EXPECT_TRUE(saved()["rows"].contains(toStd(keyOf(9))));
        // The reference passes from holders to this loop. Waiting for the deletion matters as
        // well: acquiring again on the same link while the ledger lives would return it, and the
        // next file would not be read.
        holders.pop_back();
        QPointer<UsageAccounting> watched(ledger);
        ledger->release();
        ASSERT_TRUE(spinUntil([&] { return watched.isNull(); }));
    }
}

TEST_F(UsageAccountingTest, SettledAcknowledgedRowsBeyondFifteenHundredArePrunedOldestFirst)
{
    for (const bool acknowledged : {true, false}) {
        SCOPED_TRACE(acknowledged ? "acknowledged" : "none acknowledged");
        std::vector<std::pair<QString, Json>> rows;
        // With the running row added below there are 1601 rows, so 101 have to go to reach 1500.
        for (int n = 0; n < 1600; ++n) {
            // Every third of the first rows is still unsent and must stay.
            const bool unsent = !acknowledged || (n < 300 && n % 3 == 0);
            rows.emplace_back(keyOf(n), row(n, scopeNow, "completed", 2, unsent ? 1 : 2));
        }
        rows.emplace_back(keyOf(5000), row(5000, scopeNow, "running", 1, 0));   // makes the load save
        write(ledgerFile(rows));
        UsageAccounting *ledger = loaded();
        ASSERT_TRUE(settled(ledger));
        const Json file = saved()["rows"];
        if (acknowledged) {
            EXPECT_EQ(file.size(), 1500u);
            EXPECT_TRUE(file.contains(toStd(keyOf(0))));    // unsent
            EXPECT_FALSE(file.contains(toStd(keyOf(1))));   // settled and acknowledged
            EXPECT_TRUE(file.contains(toStd(keyOf(3))));
            // Rows 0 to 151 are 152 rows, 51 of them multiples of three and unsent, which leaves
            // 101 to prune. Row 151 is thus the last to go and 152 the first settled one to stay.
            EXPECT_FALSE(file.contains(toStd(keyOf(151))));  // the 101st pruned
            EXPECT_TRUE(file.contains(toStd(keyOf(152))));
        } else {
            // Unsent rows are never pruned by count, so the file stays above 1500.
            EXPECT_EQ(file.size(), 1601u);
        }
        EXPECT_TRUE(file.contains(toStd(keyOf(5000))));
        holders.pop_back();
        QPointer<UsageAccounting> watched(ledger);
        ledger->release();
        ASSERT_TRUE(spinUntil([&] { return watched.isNull(); }));
    }
}

TEST_F(UsageAccountingTest, RowsOfAnEarlierAccountGiveWayBeforeTheFileReachesItsLimit)
{
    // Nearly the limit in rows of an account this device has left, then new rows of the
    // current one: those must still reach the file.
    const std::string filler(100000, 'x');
    std::vector<std::pair<QString, Json>> rows;
    for (int n = 0; n < 320; ++n) {
        // Revision 2 against an acknowledged 1 makes these rows unsent, so pruning by count cannot
        // remove them; they have to give way because of their scope.
        Json old = row(n, scopeBefore, "completed", 2, 1);
        // 320 rows of 100,000 bytes come to about 32 million, and the 20 new ones add 2 million
        // more.
        old["_note"] = filler;
        rows.emplace_back(keyOf(n, scopeBefore), old);
    }
    write(ledgerFile(rows, Json(toStd(scopeBefore))));
    ASSERT_LT(QFileInfo(path()).size(), UsageAccounting::fileLimit);
    UsageAccounting *ledger = loaded();
    // Loading keeps all the old rows; they are dropped when the file is saved.
    ASSERT_EQ(ledger->rowKeys().size(), 320u);
    for (int n = 1000; n < 1020; ++n) {
        Json fresh = row(n, scopeNow, "completed", 1, 0);
        fresh["_note"] = filler;
        ledger->putRow(keyOf(n), fresh);
        ledger->touch(keyOf(n));
    }
    // Encoding and writing a file this large can take longer than the usual five seconds.
    ASSERT_TRUE(settled(ledger, 20000));
    const qint64 size = QFileInfo(path()).size();
    // Once rows have to go, the save cuts down to seven eighths of the limit rather than just
    // below it, which leaves room for later rows.
    EXPECT_LE(size, UsageAccounting::fileLimit - UsageAccounting::fileLimit / 8);
    const Json file = saved()["rows"];
    for (int n = 1000; n < 1020; ++n)
        EXPECT_TRUE(file.contains(toStd(keyOf(n))));
    EXPECT_FALSE(file.contains(toStd(keyOf(0, scopeBefore))));    // the oldest went first
    EXPECT_TRUE(file.contains(toStd(keyOf(319, scopeBefore))));   // the newest stayed
}

TEST_F(UsageAccountingTest, SaveThatKeepsFailingBacksOffAndNeverWritesThroughALink)
{
    write(ledgerFile({{keyOf(1), row(1, scopeNow, "running", 1, 0)}}));
    // The temporary sibling is a link to a file elsewhere.
    const QString elsewhere = temp.path() + QStringLiteral("/elsewhere.json");
    // Creates the target and closes it at once. It must still be empty at the end, since bytes
    // written through the link would show in its size.
    QFile(elsewhere).open(QIODevice::WriteOnly);
    ASSERT_TRUE(QFile::link(elsewhere, path(UsageAccounting::fileName() + QStringLiteral(".tmp"))));
    // Not trusted: no sync step runs, so every notification counted here is a failed save.
    link->setSession(QStringLiteral("token"), QStringLiteral("phone-1"), QStringLiteral("net-1"), QStringLiteral("anna"),
                     false);
    // Acquired by hand instead of through loaded(), so that the counter is connected before the
    // load can lead to a save.
    UsageAccounting *ledger = UsageAccounting::acquire(link.get());
    holders.push_back(ledger);
    int failures = 0;
    QObject::connect(ledger, &UsageAccounting::changed, [&] { ++failures; });
    runSync(ledger->initialized());
    // The pauses add up to 400 + 800 + 1600 = 2800 ms, so the third try falls inside this wait;
    // another doubled pause would end near 6000 ms.
    spin(3200);
    // 400, 800 and 1600 ms apart: three tries in a little over three seconds, not eight.
    EXPECT_GE(failures, 2);
    // The bounds leave one try of slack on either side for timers that fire late or early.
    EXPECT_LE(failures, 4);
    EXPECT_TRUE(ledger->dirty());
    EXPECT_EQ(QFileInfo(elsewhere).size(), 0);

    // Removes the link, not its target. No row is touched afterwards, so the save that follows has
    // to come from the ledger's own retry.
    QFile::remove(path(UsageAccounting::fileName() + QStringLiteral(".tmp")));
    ASSERT_TRUE(settled(ledger, 10000));
    EXPECT_EQ(saved()["rows"][toStd(keyOf(1))]["status"], "unknown");
}

TEST_F(UsageAccountingTest, LinkedLedgerFileIsNeitherReadNorWritten)
{
    const QString elsewhere = temp.path() + QStringLiteral("/elsewhere.json");
    // The target is a valid ledger with a running row, so following the link would show both as a
    // loaded row and as a rewritten file.
    const QByteArray original = compactJsonBytes(ledgerFile({{keyOf(1), row(1, scopeNow, "running", 1, 0)}}));
    {
        QFile file(elsewhere);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(original);
    }
    ASSERT_TRUE(QFile::link(elsewhere, path()));
    UsageAccounting *ledger = loaded();
    EXPECT_TRUE(ledger->rowKeys().empty());
    ledger->putRow(keyOf(2), row(2));
    ledger->touch(keyOf(2));
    // Longer than the 400 ms pause before a save, so a try has been due by the time the ledger is
    // found still dirty.
    spin(700);
    EXPECT_TRUE(ledger->dirty());
    QFile file(elsewhere);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), original);
    EXPECT_FALSE(QFile::exists(path(UsageAccounting::damagedName())));
}

TEST_F(UsageAccountingTest, AFifoAtTheFileOrItsSiblingIsReplacedAndBlocksNothing)
{
    // The first pass puts the FIFO in place of the ledger itself, the second in place of the
    // temporary file beside a good ledger.
    for (const QString &name : {UsageAccounting::fileName(), UsageAccounting::fileName() + QStringLiteral(".tmp")}) {
        SCOPED_TRACE(name.toStdString());
        // Clears what the previous pass saved, because mkfifo fails on a name that exists.
        QFile::remove(path());
        QFile::remove(path(UsageAccounting::fileName() + QStringLiteral(".tmp")));
        if (name != UsageAccounting::fileName())
            write(ledgerFile({{keyOf(1), row(1)}}));
        ASSERT_EQ(::mkfifo(QFile::encodeName(path(name)).constData(), 0600), 0);
        UsageAccounting *ledger = loaded();   // a read that waited for a writer would never end
        ledger->putRow(keyOf(2), row(2));
        ledger->touch(keyOf(2));
        ASSERT_TRUE(settled(ledger));
        const Json file = saved()["rows"];
        EXPECT_TRUE(file.contains(toStd(keyOf(2))));
        // Row 1 was written in the second pass alone, and there a FIFO at the sibling must not
        // cost the ledger its rows.
        EXPECT_EQ(file.contains(toStd(keyOf(1))), name != UsageAccounting::fileName());
        EXPECT_EQ(mode(path()), 0600);
        EXPECT_FALSE(QFile::exists(path(UsageAccounting::damagedName()))) << "a FIFO holds nothing to keep";
        holders.pop_back();
        QPointer<UsageAccounting> watched(ledger);
        ledger->release();
        ASSERT_TRUE(spinUntil([&] { return watched.isNull(); }));
    }
}

TEST_F(UsageAccountingTest, ALargeLedgerLoadsWholeAndIsWrittenAsItWasRead)
{
    // More rows than pruning keeps, none of them acknowledged, and one still running that
    // makes the load save: every row comes back, and the file is what a compact encoding
    // of the whole file object gives.
    std::vector<std::pair<QString, Json>> rows;
    // Acknowledged 1 is below revision 2, so pruning may not take any of these 3000 rows.
    for (int n = 0; n < 3000; ++n)
        rows.emplace_back(keyOf(n), row(n, scopeNow, "completed", 2, 1));
    rows.emplace_back(keyOf(5000), row(5000, scopeNow, "running", 1, 0));
    write(ledgerFile(rows));
    UsageAccounting *ledger = loaded();
    ASSERT_EQ(ledger->rowKeys().size(), rows.size());
    // Loaded rows keep the order of the file, on which pruning the oldest first depends.
    EXPECT_EQ(ledger->rowKeys().front(), keyOf(0));
    EXPECT_EQ(ledger->rowKeys().back(), keyOf(5000));
    ASSERT_TRUE(settled(ledger));
    // Makes the same changes to the expected rows as the load does to the running one: no counts
    // means "missing", and revision 1 becomes 2. Its ended_at stays null.
    rows.back().second["status"] = "unknown";
    rows.back().second["quality"] = "missing";
    rows.back().second["revision"] = 2;
    EXPECT_EQ(read(), compactJsonBytes(ledgerFile(rows)));
}

TEST_F(UsageAccountingTest, ARowMadeWhileTheFileIsReadWinsOverItsOlderCopy)
{
    write(ledgerFile({{keyOf(1), row(1, scopeNow, "completed", 2, 2)}, {keyOf(2), row(2)}}));
    UsageAccounting *ledger = UsageAccounting::acquire(link.get());
    holders.push_back(ledger);
    // Revision 7 against 2 in the file, and a different status, so it is plain which copy was
    // kept.
    Json newer = row(1, scopeNow, "running", 7, 2);
    ledger->putRow(keyOf(1), newer);   // before the file has been read
    runSync(ledger->initialized());
    // Row 1 appears once, and row 2 is still taken from the file.
    EXPECT_EQ(ledger->rowKeys(), (std::vector<QString>{keyOf(1), keyOf(2)}));
    EXPECT_EQ((*ledger->row(keyOf(1)))["revision"], 7);
    // The row in memory is a live request, so the load must not turn it unknown as it does with
    // running rows read from the file.
    EXPECT_EQ((*ledger->row(keyOf(1)))["status"], "running");
}

TEST_F(UsageAccountingTest, IdentityAndScopeFollowTheLink)
{
    // The file names an older account for the same device; signing in to net-1 has to replace it.
    write(ledgerFile({}, Json(toStd(scopeBefore)), Json("phone-1")));
    UsageAccounting *ledger = loaded();
    // The identity is the scope with the device added, and it needs a trusted session; the scope
    // does without both.
    EXPECT_EQ(ledger->identity(), base + QStringLiteral("|net-1|phone-1"));
    EXPECT_EQ(ledger->scope(), scopeNow);
    EXPECT_EQ(ledger->fileScope(), scopeNow);   // the signed-in account is recorded at load

    link->setSession(QString(), QStringLiteral("phone-1"), QString(), QString(), false);
    EXPECT_FALSE(ledger->identity());
    EXPECT_EQ(ledger->scope(), scopeNow);   // the account this device was last signed in to
    // The remembered account was recorded for phone-1, so it says nothing about another device.
    link->setSession(QString(), QStringLiteral("phone-2"), QString(), QString(), false);
    EXPECT_FALSE(ledger->scope());
    link->setSession(QStringLiteral("token"), QStringLiteral("phone-2"), QStringLiteral("net-1"), QStringLiteral("anna"),
                     false);
    EXPECT_FALSE(ledger->identity());   // signed in but not trusted
}

TEST_F(UsageAccountingTest, UsageCountsValidateAndNormaliseTheSixCounters)
{
    // Builds an object from just the fields named, which lets a case leave a counter out.
    const auto counts = [](std::initializer_list<std::pair<const char *, Json>> fields) {
        Json value = Json::object();
        for (const auto &[key, member] : fields)
            value[key] = member;
        return value;
    };
    // Total 15 is input 10 plus output 5: cached tokens are part of the input and reasoning tokens
    // part of the output, so neither is added again. The absent cache write counter becomes 0.
    const Json camel = counts({{"inputTokens", 10}, {"cachedInputTokens", 4}, {"outputTokens", 5},
                               {"reasoningOutputTokens", 2}, {"totalTokens", 15}});
    const std::optional<Json> normal = UsageAccounting::usageCounts(camel);
    ASSERT_TRUE(normal);
    EXPECT_EQ(compactJson(*normal), R"({"input_tokens":10,"cached_input_tokens":4,"cache_write_input_tokens":0,)"
                                    R"("output_tokens":5,"reasoning_output_tokens":2,"total_tokens":15})");
    struct Case
    {
        const char *name;
        Json value;
    };
    // Apart from the first case and the array, totals agree with the counters present, so a
    // refusal must come from another rule. For example, -1 + 1 gives the stated 0 in the negative
    // case.
    const Case refused[] = {
        {"total does not add up", counts({{"inputTokens", 10}, {"cachedInputTokens", 4}, {"outputTokens", 5},
                                          {"reasoningOutputTokens", 2}, {"totalTokens", 16}})},
        {"negative", counts({{"input_tokens", -1}, {"cached_input_tokens", 0}, {"output_tokens", 1},
                             {"reasoning_output_tokens", 0}, {"total_tokens", 0}})},
        {"beyond a trillion", counts({{"input_tokens", 1000000000001LL}, {"cached_input_tokens", 0}, {"output_tokens", 0},
                                      {"reasoning_output_tokens", 0}, {"total_tokens", 1000000000001LL}})},
        {"cached above input", counts({{"input_tokens", 3}, {"cached_input_tokens", 4}, {"output_tokens", 0},
                                       {"reasoning_output_tokens", 0}, {"total_tokens", 3}})},
        {"reasoning above output", counts({{"input_tokens", 3}, {"cached_input_tokens", 0}, {"output_tokens", 1},
                                           {"reasoning_output_tokens", 2}, {"total_tokens", 4}})},
        {"missing output", counts({{"input_tokens", 3}, {"cached_input_tokens", 0}, {"reasoning_output_tokens", 0},
                                   {"total_tokens", 3}})},
        {"fraction", counts({{"input_tokens", 3.5}, {"cached_input_tokens", 0}, {"output_tokens", 0},
                             {"reasoning_output_tokens", 0}, {"total_tokens", 3.5}})},
        {"not a map", Json::array({1, 2})},
    };
    for (const Case &each : refused) {
        SCOPED_TRACE(each.name);
        EXPECT_FALSE(UsageAccounting::usageCounts(each.value));
    }

    // Taking away zero must give the same counts back, in the same normalised form.
    EXPECT_EQ(UsageAccounting::difference(*normal, UsageAccounting::zero()), normal);
    Json more = *normal;
    more["output_tokens"] = 6;
    more["total_tokens"] = 16;
    // Output 5 - 6 and total 15 - 16 would both be -1, so there is no difference to return rather
    // than a negative one.
    EXPECT_FALSE(UsageAccounting::difference(*normal, more));
}

TEST_F(UsageAccountingTest, SafeModelKeepsOnlyPlainNames)
{
    // A name of 160 characters is the longest accepted. A refused value gives an empty string, and
    // since Qt treats null and empty strings as equal, the comparison does not tell those two
    // apart.
    const std::pair<Json, QString> cases[] = {
        {Json("gpt-5-codex"), QStringLiteral("gpt-5-codex")},
        {Json("openai/o3:latest_1.2"), QStringLiteral("openai/o3:latest_1.2")},
        {Json(std::string(160, 'm')), QString(160, QLatin1Char('m'))},
        {Json(std::string(161, 'm')), QString()},
        {Json("gpt 5"), QString()},
        {Json(5), QString()},
    };
    for (const auto &[value, expected] : cases)
        EXPECT_EQ(UsageAccounting::safeModel(value), expected) << value.dump();
}
