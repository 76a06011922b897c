// The ledger's file as the worker threads read, encode and replace it: the text is the one
// a whole-file encoding gives, a read takes what a whole-text parse takes (duplicates,
// schema, nesting, numbers out of range) within its bounds, and nothing at the path, a
// FIFO included, stops a read or a replacement.
#include "common/crypto.h"
#include "usage/usageaccounting.h"
#include "usage/usageledgerreader.h"
#include "usage/usageledgerstore.h"
#include "tempdir.h"

#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString scope = QStringLiteral("https://relay.example/|net-1");

// The same number gives the same id each time, so a test can name a row by its number alone.
std::string requestId(int n)
{
    return resourceHash(QByteArray::number(n)).toStdString();
}

// The key joins the account's scope and the request id. The reader does not insist on this form:
// other tests use keys such as "a" or "good".
QString keyOf(int n)
{
    return scope + QLatin1Char(':') + QString::fromStdString(requestId(n));
}

// By default a row is settled and fully acknowledged, with _ack equal to its revision of 2, so it
// may be pruned and is read back unchanged. Tests alter single members to leave that state.
Json row(int n, const char *status = "completed")
{
    Json made = Json::object();
    made["request_id"] = requestId(n);
    made["revision"] = 2;
    // The fraction .125 has an exact binary form, so the number survives being written and read. A
    // higher number also means a later start, which makes row 0 the oldest.
    made["started_at"] = 1700000000.125 + n;
    made["status"] = status;
    made["operation"] = "coding";
    made["_category_version"] = 2;
    made["model"] = "gpt-5-codex";
    made["counts"] = nullptr;
    made["_scope"] = toStd(scope);
    made["_thread"] = "thread-" + std::to_string(n);
    made["_turn"] = "turn-" + std::to_string(n);
    // The part's key is thread and turn joined by a colon, "thread-1:turn-1" for row 1; the loaded
    // partRows index is checked against this form.
    made["_parts"] = Json::object({{"thread-" + std::to_string(n) + ":turn-" + std::to_string(n),
                                    Json::object({{"thread", "thread-" + std::to_string(n)},
                                                  {"turn", "turn-" + std::to_string(n)}})}});
    made["_ack"] = 2;
    return made;
}

UsageLedgerSnapshot snapshotOf(int rows)
{
    UsageLedgerSnapshot snapshot;
    snapshot.scope = scope;
    snapshot.device = QStringLiteral("host-1");
    for (int n = 0; n < rows; ++n) {
        // The order list carries the sequence of the rows and the map their content, so each key
        // has to go into both.
        snapshot.order.push_back(keyOf(n));
        snapshot.rows.insert(keyOf(n), row(n));
    }
    return snapshot;
}

// The file as one compact encoding of the whole object gives it.
QByteArray wholeEncoding(const UsageLedgerSnapshot &snapshot)
{
    Json content = Json::object();
    content["schema"] = 1;
    // An absent scope or device is written as null, not left out, and must read back as absent.
    content["scope"] = snapshot.scope ? Json(toStd(*snapshot.scope)) : Json(nullptr);
    content["device"] = snapshot.device ? Json(toStd(*snapshot.device)) : Json(nullptr);
    content["rows"] = Json::object();
    for (const QString &key : snapshot.order)
        content["rows"][toStd(key)] = snapshot.rows.value(key).get();
    return compactJsonBytes(content);
}

void makeFifo(const QString &path)
{
    // A fatal assertion needs a function returning void, and it ends only this helper, not the
    // calling test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
}

bool isFifo(const QString &path)
{
    struct stat info {};
    // lstat neither opens the path nor follows a link, so the check cannot block on a FIFO that
    // has no writer.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISFIFO(info.st_mode);
}

// Passed as both bounds of encode wherever size is not what the test is about.
constexpr qint64 limit = UsageAccounting::fileLimit;

std::vector<QString> keysOf(const std::vector<std::pair<QString, UsageRow>> &removed)
{
    // The order of removal is kept, since the tests check which rows went first as well as which
    // ones went.
    std::vector<QString> keys;
    for (const auto &[key, row] : removed)
        keys.push_back(key);
    return keys;
}

} // namespace

TEST(UsageLedgerStore, TextIsByteForByteTheWholeEncodingAndReadsBackInOrder)
{
    UsageLedgerSnapshot snapshot = snapshotOf(300);
    // Keys and values that need escaping, and text beyond ASCII.
    Json odd = row(1000);
    odd["model"] = "модель \"в кавычках\"\\\n\t\x01";
    snapshot.order.push_back(QStringLiteral("ключ\"\\\n"));
    snapshot.rows.insert(QStringLiteral("ключ\"\\\n"), odd);
    struct Case
    {
        const char *name;
        UsageLedgerSnapshot snapshot;
    };
    UsageLedgerSnapshot bare;
    const Case cases[] = {{"rows", snapshot}, {"no rows, no account, no device", bare}};
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        const UsageLedgerEncoding encoded = UsageLedgerStore::encode(each.snapshot, limit, limit);
        EXPECT_TRUE(encoded.failure.isEmpty());
        EXPECT_TRUE(encoded.removed.empty());
        // Fatal on purpose: if the text differs, reading it back would prove nothing about the
        // reader.
        ASSERT_EQ(encoded.bytes, wholeEncoding(each.snapshot));

        const UsageLedgerLoad load = UsageLedgerStore::parse(encoded.bytes);
        EXPECT_TRUE(load.ledger);
        EXPECT_EQ(load.scope, each.snapshot.scope);
        EXPECT_EQ(load.device, each.snapshot.device);
        ASSERT_EQ(load.order, each.snapshot.order);
        for (const QString &key : load.order) {
            EXPECT_EQ(load.rows.value(key).get(), each.snapshot.rows.value(key).get());
            const std::string thread = load.rows.value(key).get()["_thread"];
            // Cutting the 7 characters of "thread-" leaves the number, so "thread-12" leads to the
            // part key "thread-12:turn-12".
            EXPECT_EQ(load.partRows.value(fromStd(thread) + QStringLiteral(":turn-") + fromStd(thread).mid(7)), key);
        }
        // Each row has exactly one part, so an equal size shows that the index holds no stray
        // entries. Both later indexes are empty because every row is completed.
        EXPECT_EQ(load.partRows.size(), load.rows.size());
        EXPECT_TRUE(load.threadRows.isEmpty());
        EXPECT_TRUE(load.reopened.isEmpty());
        EXPECT_FALSE(load.keepDamaged);
    }
}

TEST(UsageLedgerStore, ReadTakesWhatAWholeParseTakes)
{
    // Small texts a whole parse reads in no time: the reader must agree with it.
    const std::string good = requestId(1);
    // The row's closing brace is left off so that a case can append members first; "}}}" then
    // closes the row, the rows and the whole text. Status "completed" and category version 2 keep
    // the reader from altering the row, so it can be compared with a plain parse.
    const std::string member = R"({"request_id":")" + good + R"(","_scope":"s","_thread":"t","_turn":"u","status":"completed","_category_version":2)";
    struct Case
    {
        const char *name;
        std::string text;
        bool ledger;
        std::size_t rows;
    };
    // Each case gives the text, whether it counts as a ledger and how many rows survive. The
    // number 1e400 is beyond a double's range of about 1.8e308, and 1.0 is accepted as schema 1.
    // The 200 and 100 nested lists lie on either side of the depth bound.
    const Case cases[] = {
        {"a later schema", R"({"schema":2,"rows":{"k":)" + member + "}}}", false, 0},
        {"schema as a fraction of one", R"({"schema":1.0,"rows":{"k":)" + member + "}}}", true, 1},
        {"rows given twice: the last counts", R"({"schema":1,"rows":{"a":)" + member + R"(}},"rows":{"b":)" + member + "}}}", true, 1},
        {"rows last given as a list", R"({"schema":1,"rows":{"a":)" + member + R"(}},"rows":[1,2]})", false, 0},
        {"schema after the rows", R"({"rows":{"k":)" + member + R"(}},"schema":1})", true, 1},
        {"not JSON", R"({"schema":1,"rows":{"k":)" + member + "}", false, 0},
        {"trailing text", R"({"schema":1,"rows":{}} x)", false, 0},
        {"a number out of range", R"({"schema":1,"rows":{"k":)" + member + R"(,"revision":1e400}}})", false, 0},
        {"a list at the top", R"([{"schema":1,"rows":{}}])", false, 0},
        {"text at the top", R"("ledger")", false, 0},
        {"nested past the bound", R"({"schema":1,"rows":{"k":)" + member + R"(,"deep":)" + std::string(200, '[')
                                       + std::string(200, ']') + "}}}", false, 0},
        {"nested within the bound", R"({"schema":1,"rows":{"k":)" + member + R"(,"deep":)" + std::string(100, '[')
                                        + std::string(100, ']') + "}}}", true, 1},
        {"invalid UTF-8", "{\"schema\":1,\"rows\":{\"k\xff\":" + member + "}}}", false, 0},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        const UsageLedgerLoad load = UsageLedgerStore::parse(QByteArray::fromStdString(each.text));
        EXPECT_EQ(load.ledger, each.ledger);
        EXPECT_EQ(load.order.size(), each.rows);
        // With exceptions off, bad text yields a discarded value that must not be indexed, so the
        // parse is used only in the cases that expect a row.
        const Json whole = Json::parse(each.text, nullptr, false);
        if (each.rows == 1) {
            EXPECT_EQ(load.rows.value(load.order[0]).get(), whole["rows"].begin().value());
        }
    }
}

TEST(UsageLedgerStore, RunningRowsComeBackUnknownAndARunningRowWithoutARevisionEndsTheRead)
{
    Json running = row(1, "running");
    running["revision"] = 4;
    Json older = row(2);
    // A category version below 2 is what makes the reader set _reclassify on this row.
    older["_category_version"] = 1;
    Json broken = row(3, "running");
    // A revision given as text cannot be raised by one, and a running row needs that when it comes
    // back as unknown.
    broken["revision"] = "4";
    UsageLedgerSnapshot snapshot;
    // Row 4 is sound but stands after the broken one, so it is lost with it.
    for (const auto &[n, made] : {std::pair<int, Json>{1, running}, {2, older}, {3, broken}, {4, row(4)}}) {
        snapshot.order.push_back(keyOf(n));
        snapshot.rows.insert(keyOf(n), made);
    }
    const UsageLedgerLoad load = UsageLedgerStore::parse(UsageLedgerStore::encode(snapshot, limit, limit).bytes);
    ASSERT_EQ(load.order, (std::vector<QString>{keyOf(1), keyOf(2)})) << "the rows before the broken one stay";
    const Json unknown = load.rows.value(keyOf(1)).get();
    EXPECT_EQ(unknown["status"], "unknown");
    EXPECT_EQ(unknown["quality"], "missing");
    // The reader changed the row itself, so its revision moves from 4 to 5.
    EXPECT_EQ(unknown["revision"], 5);
    EXPECT_EQ(load.reopened, QSet<QString>{keyOf(1)});
    // Only the reopened row is listed by thread; the completed row 2 is not.
    EXPECT_EQ(load.threadRows, (QHash<QString, QString>{{QStringLiteral("thread-1"), keyOf(1)}}));
    EXPECT_EQ(load.rows.value(keyOf(2)).get()["_reclassify"], true);
    // Rows 3 and 4 are missing from the result, so the original file must be kept aside before a
    // new one replaces it.
    EXPECT_TRUE(load.keepDamaged);
}

TEST(UsageLedgerStore, DuplicateKeysKeepTheLastValueAtTheFirstPlaceAtEveryLevel)
{
    // Past the size at which objects get an index, and below it.
    for (const int keys : {3, 40}) {
        SCOPED_TRACE(keys);
        std::string inner = "{";
        for (int n = 0; n < keys; ++n)
            inner += "\"k" + std::to_string(n) + "\":" + std::to_string(n) + ",";
        // Repeats k1 before k0, the reverse of their first order. The result must still begin with
        // k0, now {"x":[2]}, followed by k1 as "again".
        inner += "\"k1\":\"again\",\"k0\":{\"x\":1,\"x\":[2]}}";
        Json first = row(1);
        Json second = row(2);
        // Both values of "a" share a request id but differ in thread, so the "thread-2" checked at
        // the end shows that the later value won.
        second["request_id"] = requestId(1);
        // The second "a" loses its closing brace so that "extra" can be added as its last member.
        // "b" stands between the two, which shows whether "a" keeps its first place.
        std::string text = R"({"schema":1,"rows":{"a":)" + compactJson(first) + R"(,"b":)" + compactJson(row(3))
                           + R"(,"a":)" + compactJson(second).substr(0, compactJson(second).size() - 1)
                           + R"(,"extra":)" + inner + "}}}";
        const Json whole = Json::parse(text);
        const UsageLedgerLoad load = UsageLedgerStore::parse(QByteArray::fromStdString(text));
        ASSERT_EQ(load.order, (std::vector<QString>{QStringLiteral("a"), QStringLiteral("b")}));
        // Compared as text so that the position of each member counts, not only its value.
        EXPECT_EQ(compactJson(load.rows.value(QStringLiteral("a")).get()), compactJson(whole["rows"]["a"]));
        EXPECT_EQ(load.rows.value(QStringLiteral("a")).get()["_thread"], "thread-2");
    }
}

TEST(UsageLedgerStore, ReadStopsAtItsBoundsAndKeepsWhatCameBefore)
{
    // Many rows: the first bound-many are kept, the file is kept aside.
    std::string many = R"({"schema":1,"scope":"s","rows":{)";
    const std::string body = compactJson(row(1));
    // The comparison is <=, so the text holds one row more than the limit. Keys start at 0, which
    // makes rowLimit - 1 the last one kept.
    for (std::size_t n = 0; n <= UsageLedgerReader::rowLimit; ++n)
        many += (n ? ",\"" : "\"") + std::to_string(n) + "\":" + body;
    many += "}}";
    UsageLedgerLoad load = UsageLedgerStore::parse(QByteArray::fromStdString(many));
    EXPECT_TRUE(load.ledger);
    EXPECT_EQ(load.order.size(), UsageLedgerReader::rowLimit);
    EXPECT_EQ(load.order.back(), QString::number(UsageLedgerReader::rowLimit - 1));
    EXPECT_TRUE(load.keepDamaged);

    // A damaged row of 200,000 keys after a good one: the good one stays.
    std::string wide = R"({"schema":1,"rows":{"good":)" + body + R"(,"wide":{)";
    for (int n = 0; n < 200000; ++n)
        wide += (n ? ",\"" : "\"") + std::to_string(n) + "\":0";
    wide += "}}}";
    load = UsageLedgerStore::parse(QByteArray::fromStdString(wide));
    EXPECT_TRUE(load.ledger);
    ASSERT_EQ(load.order, std::vector<QString>{QStringLiteral("good")});
    EXPECT_TRUE(load.keepDamaged);

    // 200,000 keys at the top: none is a row, and each is read once.
    std::string top = R"({"schema":1,"rows":{},)";
    for (int n = 0; n < 200000; ++n)
        top += (n ? ",\"" : "\"") + std::to_string(n) + "\":0";
    top += "}";
    load = UsageLedgerStore::parse(QByteArray::fromStdString(top));
    EXPECT_TRUE(load.ledger);
    EXPECT_TRUE(load.order.empty());
    // Members beside "rows" are passed over, so even a great number of them does not mark the file
    // as damaged.
    EXPECT_FALSE(load.keepDamaged);
}

TEST(UsageLedgerStore, RowsOfOtherAccountsGiveWayOldestFirstNearTheLimit)
{
    UsageLedgerSnapshot snapshot = snapshotOf(10);
    const QString other = QStringLiteral("https://relay.example/|net-old");
    // Rows 3, 5 and 7 go to another account but keep their places, so foreign rows are mixed with
    // the account's own.
    for (const int n : {3, 5, 7}) {
        Json foreign = snapshot.rows.value(keyOf(n)).get();
        foreign["_scope"] = toStd(other);
        snapshot.rows.insert(keyOf(n), foreign);
    }
    // Rows of this scope are not given up to save space; only the three foreign ones can go.
    snapshot.keptScope = scope;
    const qint64 full = UsageLedgerStore::encode(snapshot, limit, limit).bytes.size();
    // The size of the row's value without its key and comma, so dropping a row frees somewhat more
    // than this. The text must shrink by one and a half such rows: dropping row 3 is not enough,
    // row 5 brings it under the bound, and row 7 stays.
    const qint64 oneRow = compactJson(snapshot.rows.value(keyOf(3)).get()).size();
    // Room for all but about one and a half rows: the two oldest foreign rows go.
    const UsageLedgerEncoding encoded = UsageLedgerStore::encode(snapshot, full - oneRow - oneRow / 2, limit);
    EXPECT_EQ(keysOf(encoded.removed), (std::vector<QString>{keyOf(3), keyOf(5)}));
    UsageLedgerSnapshot expected = snapshot;
    // The later index is erased first, since erasing 3 first would shift row 5 to index 4. The map
    // keeps both rows, which does no harm because wholeEncoding walks the order only.
    expected.order.erase(expected.order.begin() + 5);
    expected.order.erase(expected.order.begin() + 3);
    EXPECT_EQ(encoded.bytes, wholeEncoding(expected));

    // Beyond the hard limit, even after giving way, nothing is written.
    const UsageLedgerEncoding refused = UsageLedgerStore::encode(snapshot, 100, 200);
    // Seven rows of the kept account remain after the foreign ones go, far more than 200 bytes, so
    // the result is a failure text and no bytes.
    EXPECT_EQ(refused.failure, UsageLedgerStore::queueFull());
    EXPECT_TRUE(refused.bytes.isEmpty());
}

TEST(UsageLedgerStore, BeyondTheKeptRowsTheOldestSettledAcknowledgedOnesArePruned)
{
    UsageLedgerSnapshot snapshot = snapshotOf(8);
    // Works on a copy and inserts it again under the same key, so the row's place in the order
    // does not change.
    const auto change = [&](int n, const char *key, Json value) {
        Json changed = snapshot.rows.value(keyOf(n)).get();
        changed[key] = std::move(value);
        snapshot.rows.insert(keyOf(n), changed);
    };
    // A row still running is not settled, so it must stay although it is the oldest.
    change(0, "status", "running");
    change(1, "_ack", 1);   // revision 2 not yet acknowledged
    // Eight rows with room for five means three have to go. Rows 0 and 1 are exempt, so the choice
    // falls on the next oldest, 2, 3 and 4.
    snapshot.keptRows = 5;
    const UsageLedgerEncoding encoded = UsageLedgerStore::encode(snapshot, limit, limit);
    EXPECT_EQ(keysOf(encoded.removed), (std::vector<QString>{keyOf(2), keyOf(3), keyOf(4)}));
    // Comparing addresses shows that the removed entry shares the snapshot's row instead of
    // holding a copy.
    EXPECT_EQ(&encoded.removed[0].second.get(), &snapshot.rows.value(keyOf(2)).get()) << "the very row the snapshot held";
    UsageLedgerSnapshot expected = snapshot;
    expected.order = {keyOf(0), keyOf(1), keyOf(5), keyOf(6), keyOf(7)};
    EXPECT_EQ(encoded.bytes, wholeEncoding(expected));

    // Nothing prunable: every row stays, beyond the number or not.
    for (int n = 0; n < 8; ++n)
        change(n, "_ack", 1);
    // Every row now has _ack 1 against revision 2. The number of kept rows yields to that: an
    // unacknowledged row is not dropped, even with eight rows over a bound of five.
    EXPECT_TRUE(UsageLedgerStore::encode(snapshot, limit, limit).removed.empty());
}

TEST(UsageLedgerStore, AFifoAtThePathNeitherBlocksAReadNorStopsTheReplacement)
{
    TempDir dir;
    const QString path = dir.file(UsageAccounting::fileName());
    const QString temporary = path + QStringLiteral(".tmp");
    const QString damaged = dir.file(UsageAccounting::damagedName());
    // Both names the store works with are occupied, the ledger's own and the temporary one, so
    // reading, preparing and replacing each meet a FIFO.
    makeFifo(path);
    makeFifo(temporary);

    const UsageLedgerLoad load = UsageLedgerStore::read(path, limit);   // would wait for a writer for ever
    EXPECT_FALSE(load.ledger);
    EXPECT_FALSE(load.link);
    EXPECT_FALSE(load.keepDamaged) << "a FIFO holds no ledger to keep";
    // Called in spite of the answer above: for a FIFO it must do nothing, neither create the
    // damaged file nor move the FIFO away.
    UsageLedgerStore::keepDamaged(path, damaged, limit);
    EXPECT_FALSE(QFile::exists(damaged));
    EXPECT_TRUE(isFifo(path));

    const QByteArray bytes = UsageLedgerStore::encode(snapshotOf(2), limit, limit).bytes;
    // The temporary name is prepared before replace writes there. Afterwards the path is an
    // ordinary file with the new bytes and the temporary name is gone.
    UsageLedgerStore::prepareTemporary(path, temporary);
    UsageLedgerStore::replace(path, temporary, bytes);
    EXPECT_FALSE(isFifo(path));
    EXPECT_FALSE(QFile::exists(temporary));
    QFile written(path);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), bytes);
    // Masks out all but the read bits of group and others, which must both be unset on the new
    // file.
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
}

TEST(UsageLedgerStore, DamagedFileIsCopiedAsideAndALinkIsNeverFollowed)
{
    TempDir dir;
    const QString path = dir.file(UsageAccounting::fileName());
    const QString damaged = dir.file(UsageAccounting::damagedName());
    // The text breaks off inside "rows", so it cannot be read as a ledger but may still hold
    // something worth keeping.
    dir.write(UsageAccounting::fileName(), "{\"schema\":1,\"rows\":{");
    const UsageLedgerLoad load = UsageLedgerStore::read(path, limit);
    EXPECT_TRUE(load.keepDamaged);
    UsageLedgerStore::keepDamaged(path, damaged, limit);
    EXPECT_EQ(dir.read(UsageAccounting::damagedName()), "{\"schema\":1,\"rows\":{");
    EXPECT_TRUE(QFile::exists(path)) << "copied, not moved: the ledger stays until it is replaced";

    // Larger than the limit: moved aside whole, never read.
    QFile::remove(damaged);
    // The text is 20 bytes long, over the limit of 8 given here, so it is moved and not copied.
    // The earlier copy was removed first, so what is found under the damaged name comes from this
    // call.
    UsageLedgerStore::keepDamaged(path, damaged, 8);
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(dir.read(UsageAccounting::damagedName()), "{\"schema\":1,\"rows\":{");

    // The move left the path free, so a link to the damaged file can take its place.
    ASSERT_TRUE(QFile::link(damaged, path));
    // A read only reports the link.
    EXPECT_TRUE(UsageLedgerStore::read(path, limit).link);
    // Keeping aside and preparing a replacement both refuse a link by throwing, so callers have to
    // expect an exception here.
    EXPECT_THROW(UsageLedgerStore::keepDamaged(path, damaged, limit), std::exception);
    EXPECT_THROW(UsageLedgerStore::prepareTemporary(path, path + QStringLiteral(".tmp")), std::exception);
}
