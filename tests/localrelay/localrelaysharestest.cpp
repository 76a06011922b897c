// This computer's relay as the program "tessary-relay" while another user of the computer
// (relay-attacker run as "nobody") takes what it can of the relay's memory and stores:
// answers it never reads, host views that cost far more than their bytes, usage rows of
// many accounts, accounts themselves. The relay's memory stays bounded and falls back when
// the load ends; the owner's rows, views and accounts stay the owner's; the owner is
// served meanwhile.
#include "localrelayprogram.h"
#include "otheruser.h"
#include "tempdir.h"

#include <QDateTime>
#include <QFile>
#include <QSslSocket>
#include <QTimer>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kPassword = QStringLiteral("Пароль-надёжный-1");
constexpr qint64 MiB = 1024 * 1024;
constexpr qint64 KiB = 1024;

QString join(const QStringList &lines)
{
    return lines.join(QLatin1Char('\n'));
}

QString compact(const Json &value)
{
    return QString::fromUtf8(compactJsonBytes(value));
}

int statusCount(const Json &report, int status)
{
    const Json found = jsonMember(jsonMember(report, "statuses"), std::to_string(status).c_str());
    return found.is_number_integer() ? found.get<int>() : 0;
}

using Account = RelayAccount;

// A usage row as a device's ledger sends it, its id made of `number`.
Json usageRow(qint64 number, double started)
{
    return Json{{"request_id", QStringLiteral("%1").arg(number, 64, 16, QLatin1Char('0')).toStdString()},
                {"revision", 1}, {"started_at", started}, {"status", "completed"}, {"operation", "coding"}};
}

Json ingest(const Json &rows)
{
    return Json{{"protocol", 1}, {"requests", rows}};
}

class LocalRelaySharesTest : public testing::Test
{
public:
    void SetUp() override
    {
        if (!OtherUser::possible())
            GTEST_SKIP() << "another user of the computer can be had only as root";
        ASSERT_TRUE(relay.start()) << relay.errors().constData();
        owner = account(QStringLiteral("mila"));
        ownerChannel = hostOf(owner.token(), owner.device());
        ASSERT_TRUE(ownerChannel && ownerChannel->ready());
        for (int i = 1; i <= 4; ++i)
            others.push_back(account(QStringLiteral("eve%1").arg(i)));
    }

    Account account(const QString &name)
    {
        Account made;
        made.name = name;
        const LocalRelayClient client = relay.client();
        EXPECT_EQ(client.call("POST", "/api/register", Json{{"username", toStd(name)}, {"password", toStd(kPassword)}}).status, 201);
        made.session = client.signIn(name, kPassword, made.key).value_or(Json::object());
        EXPECT_FALSE(made.token().isEmpty()) << name.toStdString();
        return made;
    }

    // A host on line with one project, its view read back.
    std::unique_ptr<LocalRelayClient::Channel> hostOf(const QString &token, const QString &device)
    {
        const LocalRelayClient client = relay.client();
        std::unique_ptr<LocalRelayClient::Channel> channel = client.channel(token);
        if (!channel->ready())
            return channel;
        channel->send(Json{{"type", "snapshot"}, {"projects", Json::array({Json{{"id", "p1"}, {"name", "site"}}})}});
        EXPECT_TRUE(spinUntil([&] { return client.call("GET", "/api/hosts/" + device + "/view", std::nullopt, token).status == 200; }));
        return channel;
    }

    // The owner signs in on another device of its own (a sign-in again with the host's key
    // would replace the host's session, which then ends within a minute), reads its devices
    // and has a task reach its host.
    void ownerIsServed(const std::string &load)
    {
        const LocalRelayClient client = relay.client();
        RelayAnswer refused;
        const RelayDeviceKey another;
        const std::optional<Json> again = client.signIn(owner.name, kPassword, another, &refused);
        ASSERT_TRUE(again) << load << ": sign-in refused " << refused.status << ' ' << refused.raw.toStdString();
        EXPECT_EQ(client.call("POST", "/api/logout", Json::object(), jsonString(*again, "token")).status, 200) << load;
        EXPECT_EQ(client.call("GET", "/api/devices", std::nullopt, owner.token()).status, 200) << load;
        EXPECT_EQ(client.call("GET", "/api/hosts/" + owner.device() + "/view", std::nullopt, owner.token()).status, 200) << load;
        const std::string command = "owner-" + std::to_string(++_commands);
        const RelayAnswer posted = client.call("POST", "/api/commands",
            Json{{"host_id", toStd(owner.device())}, {"project_id", "p1"}, {"text", "Проверь"}, {"command_id", command}}, owner.token());
        EXPECT_EQ(posted.status, 200) << load << ": " << posted.raw.toStdString();
        EXPECT_TRUE(spinUntil([&] {
            return std::any_of(ownerChannel->frames.begin(), ownerChannel->frames.end(),
                               [&](const Json &frame) { return frame.value("command_id", Json()) == command; });
        }, 30000)) << load << ": the task never reached the host";
    }

    // A page of an account's usage report over the last two days.
    Json reportOf(const Account &account, int offset = 0) const
    {
        const QString period = QStringLiteral("/api/usage/report?start=%1&end=%2&operation=all&offset=%3&limit=50")
                                   .arg(QDateTime::currentDateTimeUtc().addDays(-2).toString(Qt::ISODateWithMs),
                                        QDateTime::currentDateTimeUtc().addDays(1).toString(Qt::ISODateWithMs))
                                   .arg(offset);
        return relay.client().call("GET", period, std::nullopt, account.token()).body;
    }
    // How many rows that report holds (-1: none came).
    qint64 rowsOf(const Account &account) const
    {
        const Json requests = jsonMember(jsonMember(reportOf(account), "summary"), "requests");
        return requests.is_number_integer() ? requests.get<qint64>() : -1;
    }

    // A file the other user may read (bodies larger than a program's argument may be).
    QString shared(const QString &name, const QByteArray &bytes)
    {
        _shared.write(name, bytes);
        QFile::setPermissions(_shared.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
        QFile::setPermissions(_shared.file(name), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
        return _shared.file(name);
    }

    QString port() const { return QString::number(relay.port()); }

    // The account sends a file to its own computer; the path of its content, or empty when
    // the relay refused it.
    QString sendFile(const Account &from, const QByteArray &file) const
    {
        const LocalRelayClient client = relay.client();
        const RelayAnswer announced = client.call("POST", "/api/transfers",
            Json{{"host_id", toStd(from.device())}, {"direction", "to_host"}, {"name", "big.bin"}, {"size", file.size()},
                 {"sha256", signing::sha256Hex(file.toStdString())}}, from.token());
        EXPECT_EQ(announced.status, 200) << announced.raw.toStdString();
        const QString content = QStringLiteral("/api/transfers/") + jsonString(announced.body, "id") + QStringLiteral("/content");
        const RelayAnswer put = client.raw("PUT", content, file, from.token(), "application/octet-stream");
        EXPECT_EQ(put.status, 200) << put.raw.toStdString();
        return announced.status == 200 && put.status == 200 ? content : QString();
    }

    TempDir folder;
    LocalRelayProgram relay{folder.path()};
    Account owner;
    std::vector<Account> others;
    std::unique_ptr<LocalRelayClient::Channel> ownerChannel;
    int _commands = 0;
    TempDir _shared;
};

} // namespace

// The other user asks again and again for its own transfer of 25 MB on two connections and
// reads none of the answers: the relay stops reading those connections once an answer
// waits, instead of working out every answer and holding it.
TEST_F(LocalRelaySharesTest, AnswersNeverReadDoNotGrowTheRelaysMemory)
{
    const Account &eve = others[0];
    std::unique_ptr<LocalRelayClient::Channel> eveHost = hostOf(eve.token(), eve.device());
    ASSERT_TRUE(eveHost && eveHost->ready());
    const QString content = sendFile(eve, QByteArray(int(25 * MiB), 't'));
    ASSERT_FALSE(content.isEmpty());
    const qint64 before = relay.residentKilobytes();

    OtherUser attacker({QStringLiteral("unread"), port(), QStringLiteral("2"), QStringLiteral("12"),
                        QStringLiteral("/tessary") + content, eve.token()});
    ASSERT_TRUE(attacker.next().is_object()) << "the requests were sent";
    ownerIsServed("answers never read");
    EXPECT_LT(relay.peakKilobytes() - before, 320 * KiB) << "24 answers of 25 MB are never all held";
    attacker.stop();
    EXPECT_TRUE(spinUntil([&] { return relay.residentKilobytes() - before < 64 * KiB; }, 30000))
        << "memory falls back once the connections end: " << relay.residentKilobytes() - before << " KiB more";
}

// Files of tens of megabytes sent through the relay side by side and deleted leave the
// relay's memory as it was: the allocator keeps the pages of such buffers (read, hashed and
// written on other threads) unless it is told to give them back.
TEST_F(LocalRelaySharesTest, DeletedFilesGiveTheirMemoryBack)
{
    const Account &eve = others[0];
    std::unique_ptr<LocalRelayClient::Channel> eveHost = hostOf(eve.token(), eve.device());
    ASSERT_TRUE(eveHost && eveHost->ready());
    const qint64 before = relay.residentKilobytes();
    std::vector<std::unique_ptr<OtherUser>> senders;
    for (int i = 0; i < 4; ++i)
        senders.push_back(std::make_unique<OtherUser>(QStringList{QStringLiteral("transfers"), port(), QStringLiteral("1"), eve.token(),
                                                                  eve.device(), QString::number(25 * MiB)}));
    for (const auto &sender : senders)
        ASSERT_TRUE(sender->next().is_object()) << "a file was sent";
    spin(3000);
    for (const auto &sender : senders)
        sender->stop();
    // A sender stopped between its upload and its delete leaves its file: deleted here.
    const LocalRelayClient client = relay.client();
    const Json left = client.call("GET", QStringLiteral("/api/transfers?host_id=") + eve.device(), std::nullopt, eve.token()).body;
    ASSERT_TRUE(left.is_object() && left.value("items", Json()).is_array()) << left.dump();
    for (const Json &item : left["items"])
        EXPECT_EQ(client.call("DELETE", QStringLiteral("/api/transfers/") + jsonString(item, "id"), std::nullopt, eve.token()).status, 200);
    EXPECT_TRUE(spinUntil([&] { return relay.residentKilobytes() - before < 24 * KiB; }, 15000))
        << "files sent and deleted: " << relay.residentKilobytes() - before << " KiB more";
}

// Files waiting for their receiver are kept in the relay's file, not in its memory: four of
// 25 MB leave the memory as it was, and each is still given whole, read back from the file,
// as often as it is asked for.
TEST_F(LocalRelaySharesTest, FilesWaitingForTheirReceiverAreNotHeldInMemory)
{
    const Account &eve = others[0];
    std::unique_ptr<LocalRelayClient::Channel> eveHost = hostOf(eve.token(), eve.device());
    ASSERT_TRUE(eveHost && eveHost->ready());
    const LocalRelayClient client = relay.client();
    const qint64 before = relay.residentKilobytes();
    std::vector<std::pair<QString, QByteArray>> sent;
    for (char fill : {'a', 'b', 'c', 'd'}) {
        QByteArray file(int(25 * MiB), fill);
        file[0] = 'x';
        const QString content = sendFile(eve, file);
        ASSERT_FALSE(content.isEmpty());
        sent.emplace_back(content, std::move(file));
    }
    EXPECT_TRUE(spinUntil([&] { return relay.residentKilobytes() - before < 24 * KiB; }, 15000))
        << "100 MB of files held: " << relay.residentKilobytes() - before << " KiB more";

    for (int pass = 0; pass < 2; ++pass) {
        for (const auto &[content, file] : sent) {
            const RelayAnswer got = client.raw("GET", content, QByteArray(), eve.token());
            ASSERT_EQ(got.status, 200) << got.raw.left(200).toStdString();
            EXPECT_TRUE(got.raw == file) << "the file comes back whole";
        }
    }
    // Eight reads of 25 MB each: what stays is the allocator's and the database's own, less
    // than two of the files.
    EXPECT_TRUE(spinUntil([&] { return relay.residentKilobytes() - before < 48 * KiB; }, 15000))
        << "after the files were read: " << relay.residentKilobytes() - before << " KiB more";
}

// Eight connections ask for the same file of 25 MB, the others while the first's answer is
// going, and take it slowly: the relay holds the file once, whatever number of clients are
// sending it, counts it once against the user's unsent answers (eight times would stop her
// connections past the third), and each gets it whole.
TEST_F(LocalRelaySharesTest, AFileSentToManyAtOnceIsHeldOnce)
{
    const Account &eve = others[0];
    std::unique_ptr<LocalRelayClient::Channel> eveHost = hostOf(eve.token(), eve.device());
    ASSERT_TRUE(eveHost && eveHost->ready());
    QByteArray file(int(25 * MiB), 'e');
    for (qsizetype i = 0; i < file.size(); i += 4099)
        file[i] = char('a' + i % 19);
    const QString content = sendFile(eve, file);
    ASSERT_FALSE(content.isEmpty());
    const qint64 before = relay.residentKilobytes();

    const QByteArray request = "GET /tessary" + content.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
        + eve.token().toUtf8() + "\r\n\r\n";
    std::vector<std::unique_ptr<QSslSocket>> readers;
    for (int i = 0; i < 8; ++i) {
        auto socket = std::make_unique<QSslSocket>();
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->setReadBufferSize(64 * KiB);
        socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), relay.port());
        ASSERT_TRUE(spinUntil([&] { return socket->isEncrypted(); }, 30000));
        socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 64 * KiB);
        socket->write(request);
        readers.push_back(std::move(socket));
        // The file is read back for the first; the others ask while its answer is going.
        if (i == 0) {
            ASSERT_TRUE(spinUntil([&] { return readers[0]->bytesAvailable() > 0; }, 30000));
        }
    }
    ASSERT_TRUE(spinUntil([&] {
        return std::all_of(readers.begin(), readers.end(), [](const auto &each) { return each->bytesAvailable() > 0; });
    }, 30000)) << "every reader got the beginning of its answer";
    // Every answer begun, none taken: 200 MB if each held its own copy of the file.
    spinUntil([] { return false; }, 500);
    EXPECT_LT(relay.residentKilobytes() - before, 48 * KiB) << "held while sending: " << relay.residentKilobytes() - before << " KiB more";

    std::vector<QByteArray> got(readers.size());
    for (std::size_t i = 0; i < readers.size(); ++i)
        readers[i]->setReadBufferSize(0);
    const auto whole = [&](std::size_t i) {
        got[i] += readers[i]->readAll();
        const qsizetype head = got[i].indexOf("\r\n\r\n");
        return head > 0 && got[i].size() >= head + 4 + file.size();
    };
    EXPECT_TRUE(spinUntil([&] {
        bool all = true;
        for (std::size_t i = 0; i < readers.size(); ++i)
            all = whole(i) && all;
        return all;
    }, 60000));
    for (std::size_t i = 0; i < readers.size(); ++i) {
        EXPECT_TRUE(got[i].startsWith("HTTP/1.1 200 ")) << i << ": " << got[i].left(200).toStdString();
        EXPECT_TRUE(got[i].mid(got[i].indexOf("\r\n\r\n") + 4) == file) << i << ": the file came broken, " << got[i].size() << " bytes";
    }
}

// Host channels of the other user's four accounts send snapshots of "[{},{},…]", costly in
// memory far beyond their bytes: one past any view's bound is never parsed, a smaller one
// is held within its account's and its user's shares; the owner's views stay, a second computer of the
// owner gets its view, and the memory goes back once the channels close.
TEST_F(LocalRelaySharesTest, HostViewsAreHeldByWhatTheyCostAndNeverTakeTheOwners)
{
    struct Case
    {
        const char *name;
        qint64 bytes;
    };
    const std::vector<Case> cases = {
        {"snapshots of 8 MB", 8 * MiB - 4 * KiB},
        {"snapshots of 1.2 MB", 1228 * KiB},
    };
    QStringList tokens;
    for (const Account &each : others)
        tokens << each.token() << each.token();
    int round = 0;
    for (const Case &each : cases) {
        const qint64 before = relay.residentKilobytes();
        OtherUser attacker({QStringLiteral("views"), port(), QString::number(each.bytes), join(tokens)});
        const Json report = attacker.next(120000);
        ASSERT_TRUE(report.is_object()) << each.name;
        EXPECT_GT(jsonMember(report, "ready").get<int>(), 0) << each.name;
        // Another computer of the owner signs in and sends its snapshot meanwhile.
        Account second;
        second.name = owner.name;
        second.session = relay.client().signIn(owner.name, kPassword, second.key).value_or(Json::object());
        ASSERT_FALSE(second.token().isEmpty()) << each.name;
        std::unique_ptr<LocalRelayClient::Channel> secondHost = hostOf(second.token(), second.device());
        EXPECT_TRUE(secondHost && secondHost->ready()) << each.name;
        ownerIsServed(each.name);
        EXPECT_LT(relay.peakKilobytes() - before, 400 * KiB) << each.name;
        attacker.stop();
        EXPECT_TRUE(spinUntil([&] { return relay.residentKilobytes() - before < 64 * KiB; }, 30000))
            << each.name << ": memory falls back once the channels close: " << relay.residentKilobytes() - before << " KiB more";
        EXPECT_EQ(relay.client().call("GET", "/api/hosts/" + second.device() + "/view", std::nullopt, owner.token()).status, 200)
            << each.name;
        ++round;
    }
    EXPECT_EQ(round, int(cases.size()));
}

// Eight accounts of the other user send as many usage rows as they can: the relay keeps
// the user's share of them (each network's newest), and not one of the owner's rows goes,
// though the owner's network holds the most rows of all.
TEST_F(LocalRelaySharesTest, UsageRowsOfAnotherUserNeverPushOutTheOwners)
{
    for (int i = 5; i <= 8; ++i)
        others.push_back(account(QStringLiteral("eve%1").arg(i)));
    const LocalRelayClient client = relay.client();
    const double past = double(QDateTime::currentSecsSinceEpoch() - 3600);
    constexpr int kOwnerRows = 3000;
    for (int batch = 0; batch < kOwnerRows / 40; ++batch) {
        Json rows = Json::array();
        for (int i = 0; i < 40; ++i)
            rows.push_back(usageRow(batch * 40 + i, past + batch * 40 + i));
        ASSERT_EQ(client.call("POST", "/api/usage/ingest", ingest(rows), owner.token()).status, 200);
    }
    ASSERT_EQ(rowsOf(owner), kOwnerRows);

    // 2,560 rows for each of the eight accounts, forty an ingest.
    constexpr int kIngests = 512;
    QStringList bodies;
    const double now = double(QDateTime::currentSecsSinceEpoch());
    for (int n = 0; n < kIngests; ++n) {
        Json rows = Json::array();
        for (int i = 0; i < 40; ++i)
            rows.push_back(usageRow(1000000 + n * 40 + i, now + i));
        bodies << compact(ingest(rows));
    }
    QStringList tokens;
    for (const Account &each : others)
        tokens << each.token();
    const QString file = shared(QStringLiteral("ingests.txt"), join(bodies).toUtf8());
    OtherUser attacker({QStringLiteral("pipeline"), port(), QStringLiteral("2"), QString::number(kIngests), QStringLiteral("POST"),
                        QStringLiteral("/tessary/api/usage/ingest"), join(tokens), QLatin1Char('<') + file});
    const Json report = attacker.next(120000);
    ASSERT_TRUE(report.is_object());
    // Past its share a network's new rows replace its own oldest: every ingest is taken.
    EXPECT_EQ(statusCount(report, 200), kIngests) << compact(report).toStdString();
    qint64 theirs = 0;
    for (const Account &each : others)
        theirs += std::max<qint64>(0, rowsOf(each));
    EXPECT_GT(theirs, 0);
    EXPECT_LE(theirs, 6000) << "one user of the computer keeps its share, whatever accounts it uses";
    EXPECT_EQ(rowsOf(owner), kOwnerRows) << "none of the owner's rows went";
    // Its pages, newest first, to the last.
    const Json first = reportOf(owner);
    const Json last = reportOf(owner, kOwnerRows - 50);
    ASSERT_EQ(jsonMember(first, "items").size(), 50u);
    ASSERT_EQ(jsonMember(last, "items").size(), 50u);
    EXPECT_EQ(first["items"][0]["started_at"], past + kOwnerRows - 1);
    EXPECT_EQ(last["items"][49]["started_at"], past);
    EXPECT_EQ(last["has_more"], false);
    EXPECT_EQ(first["has_more"], true);
    EXPECT_EQ(client.call("GET", "/api/usage/receipt/" + QStringLiteral("%1").arg(0, 64, 16, QLatin1Char('0')), std::nullopt,
                          owner.token()).status, 200) << "the owner's oldest row is kept";
    ownerIsServed("usage rows of eight accounts");

    // Rows kept before a restart count toward the shares as much as those that came since:
    // the same ingests again leave the user within its share and the owner's rows whole.
    relay.stop();
    ASSERT_TRUE(relay.start()) << relay.errors().constData();
    OtherUser again({QStringLiteral("pipeline"), port(), QStringLiteral("2"), QString::number(kIngests), QStringLiteral("POST"),
                     QStringLiteral("/tessary/api/usage/ingest"), join(tokens), QLatin1Char('<') + file});
    const Json repeated = again.next(120000);
    ASSERT_TRUE(repeated.is_object());
    EXPECT_EQ(statusCount(repeated, 200), kIngests) << compact(repeated).toStdString();
    theirs = 0;
    for (const Account &each : others)
        theirs += std::max<qint64>(0, rowsOf(each));
    EXPECT_GT(theirs, 0);
    EXPECT_LE(theirs, 6000) << "after a restart as before";
    EXPECT_EQ(rowsOf(owner), kOwnerRows) << "none of the owner's rows went after a restart";
}

// Every row an ingest answers as kept is kept: when its network's share is full, the rows
// that make room are the network's oldest from before, never those the same ingest kept a
// moment earlier, however long ago they say they started.
TEST_F(LocalRelaySharesTest, AnIngestNeverMakesRoomWithItsOwnRows)
{
    const LocalRelayClient client = relay.client();
    const double now = double(QDateTime::currentSecsSinceEpoch());
    constexpr int kShare = 4000;   // a network's rows
    constexpr int kBefore = kShare - 20;
    for (int first = 0; first < kBefore; first += 40) {
        Json rows = Json::array();
        for (int n = first; n < std::min(first + 40, kBefore); ++n)
            rows.push_back(usageRow(n, now - 600 + n * 0.01));
        ASSERT_EQ(client.call("POST", "/api/usage/ingest", ingest(rows), owner.token()).status, 200);
    }
    // Forty rows older than any kept: the first twenty fill the share, the next twenty need room.
    Json older = Json::array();
    for (int i = 0; i < 40; ++i)
        older.push_back(usageRow(100000 + i, now - 3600 + i));
    const RelayAnswer answered = client.call("POST", "/api/usage/ingest", ingest(older), owner.token());
    ASSERT_EQ(answered.status, 200) << answered.raw.constData();
    ASSERT_EQ(jsonMember(answered.body, "acks").size(), 40u);
    const auto receipt = [&](qint64 number) {
        return client.call("GET", "/api/usage/receipt/" + QStringLiteral("%1").arg(number, 64, 16, QLatin1Char('0')), std::nullopt,
                           owner.token()).status;
    };
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(receipt(100000 + i), 200) << "row " << i << " of the ingest was answered as kept";
    EXPECT_EQ(rowsOf(owner), kShare);
    for (const int gone : {0, 19})
        EXPECT_EQ(receipt(gone), 404) << "the network's oldest from before made room: " << gone;
    EXPECT_EQ(receipt(20), 200) << "only as many as needed went";
}

// A relay that one user of the computer filled with its accounts (as an older relay let
// it) still lets the owner make one; the user that made them makes no more.
TEST_F(LocalRelaySharesTest, AnotherUserMakesNoMoreThanItsShareOfAccounts)
{
    relay.stop();
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(folder.file(QStringLiteral("relay.sqlite"))).constData(), &db,
                                  SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        QString sql = QStringLiteral("BEGIN;");
        for (int i = 0; i < 246; ++i) {
            const Json row{{"salt", "c2FsdA=="}, {"hash", "aGFzaA=="}, {"network", "net-filled-" + std::to_string(i)},
                           {"user", "user:" + std::to_string(OtherUser::kUid)}};
            sql += QStringLiteral("INSERT INTO accounts (id, body) VALUES ('filled-%1', '%2');").arg(i).arg(compact(row));
        }
        sql += QStringLiteral("COMMIT;");
        EXPECT_EQ(sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    ASSERT_TRUE(relay.start()) << relay.errors().constData();

    OtherUser attacker({QStringLiteral("pipeline"), port(), QStringLiteral("1"), QStringLiteral("6"), QStringLiteral("POST"),
                        QStringLiteral("/tessary/api/register"), QString(),
                        compact(Json{{"username", "nobody-{n}"}, {"password", toStd(kPassword)}})});
    const Json report = attacker.next(120000);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(statusCount(report, 507), 6) << compact(report).toStdString();
    const RelayAnswer made = relay.client().call("POST", "/api/register",
        Json{{"username", "mila-second"}, {"password", toStd(kPassword)}});
    EXPECT_EQ(made.status, 201) << made.raw.toStdString();
}

// The job list costs what it lists: a part of the network's jobs is asked by offset and
// limit, in the order they were made; without them the whole list comes as before.
TEST_F(LocalRelaySharesTest, TheJobListIsReadByParts)
{
    const LocalRelayClient client = relay.client();
    std::vector<Json> made;
    for (int i = 0; i < 5; ++i) {
        const RelayAnswer posted = client.call("POST", "/api/commands",
            Json{{"host_id", toStd(owner.device())}, {"project_id", "p1"}, {"text", "x"}, {"command_id", "part-" + std::to_string(i)}},
            owner.token());
        ASSERT_EQ(posted.status, 200) << posted.raw.toStdString();
        made.push_back(posted.body["job_id"]);
    }
    struct Part
    {
        const char *query;
        std::vector<int> expected;
    };
    const std::vector<Part> parts = {
        {"", {0, 1, 2, 3, 4}},
        {"?offset=1&limit=2", {1, 2}},
        {"?offset=4&limit=10", {4}},
        {"?offset=9", {}},
        {"?limit=0", {}},
    };
    for (const Part &part : parts) {
        const RelayAnswer listed = client.call("GET", QStringLiteral("/api/jobs") + QLatin1String(part.query), std::nullopt, owner.token());
        ASSERT_TRUE(listed.body.is_array()) << part.query;
        ASSERT_EQ(listed.body.size(), part.expected.size()) << part.query;
        for (std::size_t i = 0; i < part.expected.size(); ++i)
            EXPECT_EQ(listed.body[i]["id"], made[std::size_t(part.expected[i])]) << part.query;
    }
    EXPECT_TRUE(client.call("GET", "/api/jobs", std::nullopt, others[0].token()).body.empty()) << "another account lists none";
}

// Another account posts large commands to its host while the host is away: each waits in
// the relay's memory (and is written to its database) until the host comes back or its
// time is up, so the host holds only its share of them; the rest end at once as failed,
// the relay's memory stays within that share, and the owner is served meanwhile.
TEST_F(LocalRelaySharesTest, LargeCommandsForAHostThatIsAwayHoldOnlyItsShare)
{
    const Account &eve = others[0];
    {
        std::unique_ptr<LocalRelayClient::Channel> away = hostOf(eve.token(), eve.device());
        ASSERT_TRUE(away && away->ready());
        away->socket->close();
        ASSERT_TRUE(spinUntil([&] { return away->closed; }));
    }
    const LocalRelayClient client = relay.client();
    const qint64 before = relay.residentKilobytes();
    constexpr int kPosted = 20;
    const std::string text(std::size_t(19 * MiB / 10), 'x');
    for (int i = 0; i < kPosted; ++i) {
        const RelayAnswer posted = client.call("POST", "/api/commands",
            Json{{"host_id", toStd(eve.device())}, {"project_id", "p1"}, {"text", text}, {"command_id", "large-" + std::to_string(i)}},
            eve.token());
        ASSERT_EQ(posted.status, 200) << i << ": " << posted.raw.left(200).toStdString();
    }
    const RelayAnswer listed = client.call("GET", "/api/jobs", std::nullopt, eve.token());
    ASSERT_TRUE(listed.body.is_array()) << listed.raw.left(200).toStdString();
    ASSERT_EQ(listed.body.size(), std::size_t(kPosted));
    int waiting = 0;
    int refused = 0;
    for (const Json &job : listed.body) {
        waiting += job.value("state", Json()) == Json("queued") ? 1 : 0;
        refused += job.value("state", Json()) == Json("failed")
                && job.value("detail", Json()) == Json("Слишком много поручений ждут компьютер. Повторите позже") ? 1 : 0;
    }
    EXPECT_GT(waiting, 0) << "the host's share holds some";
    EXPECT_LT(waiting, kPosted / 2) << "twenty commands of 1.9 MiB are never all held for a host that is away";
    EXPECT_EQ(waiting + refused, kPosted);
    EXPECT_TRUE(spinUntil([&] { return relay.residentKilobytes() - before < 48 * 1024; }, 30000))
        << "the relay holds " << relay.residentKilobytes() - before << " KiB more";
    ownerIsServed("large commands for a host that is away");
}

// Another user sends large bodies faster than the relay reads them (each a long list of
// numbers, refused only at its end): bodies it sent whole and that wait to be read still
// hold its share of bodies, so those past the share are refused busy at their head instead
// of piling up in the relay's memory; once they are read the share is the user's again.
TEST_F(LocalRelaySharesTest, LargeBodiesWaitingToBeReadStayWithinTheirUsersShare)
{
    std::string costly = "{\"pad\":[0";
    while (costly.size() < std::size_t(19 * MiB / 10))
        costly += ",0";
    costly += "],}";
    const QString body = QLatin1Char('<') + shared(QStringLiteral("costly.json"), QByteArray::fromStdString(costly));
    const auto send = [&](int connections, int count) {
        return QStringList{QStringLiteral("pipeline"), port(), QString::number(connections), QString::number(count),
                           QStringLiteral("POST"), QStringLiteral("/tessary/api/commands"), others[0].token(), body};
    };
    constexpr int kBodies = 120;
    const qint64 before = relay.residentKilobytes();
    qint64 most = before;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { most = std::max(most, relay.residentKilobytes()); });
    sampler.start(20);
    OtherUser sender(send(kBodies, kBodies));
    const Json said = sender.next(180000);
    sampler.stop();
    const int refused = statusCount(said, 503);
    EXPECT_GT(refused, 0) << "bodies past the user's share are refused: " << said.dump();
    // A connection of the crowd whose request had not yet arrived (its sender still busy
    // with the others) may give way to the user's newer ones unanswered, as any connection
    // that said nothing: every answer that came is the route's or the busy one.
    EXPECT_EQ(statusCount(said, 400) + refused + statusCount(said, 0), kBodies)
        << "each body is read and refused, or refused busy: " << said.dump();
    EXPECT_LT(most - before, 128 * 1024) << "the relay held " << most - before << " KiB more while the bodies came";

    OtherUser again(send(1, 4));
    const Json later = again.next(120000);
    EXPECT_EQ(statusCount(later, 400), 4) << "the user's share came back whole: " << later.dump();
    ownerIsServed("large bodies sent faster than they are read");
}

// Other users post large commands to several hosts that are away: besides each host's share,
// an account and a user of the computer hold no more than a few hosts' worth, however many
// hosts they have and whoever posts; the rest end at once as failed.
TEST_F(LocalRelaySharesTest, LargeCommandsForManyHostsHoldOnlyTheirAccountsAndUsersShare)
{
    struct Host
    {
        uid_t poster;
        std::size_t account;   // which of the other accounts it is of
    };
    struct Case
    {
        const char *name;
        std::vector<Host> hosts;
    };
    // The first case shows what one host holds of them; an account or a user holds two
    // hosts' worth.
    others.push_back(account(QStringLiteral("eve5")));
    const std::vector<Case> cases = {
        {"one host", {{65530, 4}}},
        {"one account with three hosts", {{65534, 0}, {65534, 0}, {65534, 0}}},
        {"a user's two accounts with two hosts each", {{65533, 1}, {65533, 1}, {65533, 2}, {65533, 2}}},
        {"two users posting to one account's four hosts", {{65532, 3}, {65532, 3}, {65531, 3}, {65531, 3}}},
    };
    constexpr int kRounds = 10;
    const qint64 text = 19 * MiB / 10;
    int share = 0;
    const LocalRelayClient client = relay.client();
    for (const Case &each : cases) {
        std::map<uid_t, QStringList> tokens;
        std::map<uid_t, QByteArray> commands;
        std::map<std::string, uid_t> posterOf;   // by host
        for (const Host &host : each.hosts) {
            const Account &account = others[host.account];
            Account device;
            device.session = client.signIn(account.name, kPassword, device.key).value_or(Json::object());
            ASSERT_FALSE(device.token().isEmpty()) << each.name;
            std::unique_ptr<LocalRelayClient::Channel> away = hostOf(device.token(), device.device());
            ASSERT_TRUE(away && away->ready()) << each.name;
            away->socket->close();
            ASSERT_TRUE(spinUntil([&] { return away->closed; })) << each.name;
            posterOf[toStd(device.device())] = host.poster;
            tokens[host.poster] << account.token();
            const std::string id = "many-" + std::to_string(host.poster) + "-{n}";
            const Json command{{"host_id", toStd(device.device())}, {"project_id", "p1"},
                               {"text", std::string(std::size_t(text), 'x')}, {"command_id", id}};
            commands[host.poster] += compactJsonBytes(command) + '\n';
        }
        int posted = 0;
        for (auto &[uid, lines] : commands) {
            lines.chop(1);
            const int count = int(tokens[uid].size()) * kRounds;
            const QString file = shared(QStringLiteral("commands-%1.json").arg(uid), lines);
            const QStringList arguments{QStringLiteral("pipeline"), port(), QStringLiteral("1"), QString::number(count),
                                        QStringLiteral("POST"), QStringLiteral("/tessary/api/commands"),
                                        join(tokens[uid]), QLatin1Char('<') + file};
            OtherUser poster(arguments, uid);
            const Json said = poster.next(180000);
            ASSERT_EQ(statusCount(said, 200), count) << each.name << ", user " << uid << ": " << said.dump();
            posted += count;
        }
        int refused = 0;
        std::map<std::size_t, int> waitingOfAccount;
        std::map<uid_t, int> waitingOfUser;
        std::set<std::size_t> accounts;
        for (const Host &host : each.hosts)
            accounts.insert(host.account);
        for (const std::size_t index : accounts) {
            const RelayAnswer listed = client.call("GET", "/api/jobs", std::nullopt, others[index].token());
            ASSERT_TRUE(listed.body.is_array()) << each.name;
            for (const Json &job : listed.body) {
                if (job.value("state", Json()) == Json("queued")) {
                    ++waitingOfAccount[index];
                    ++waitingOfUser[posterOf[job.value("host_id", std::string())]];
                }
                refused += job.value("state", Json()) == Json("failed")
                        && job.value("detail", Json()) == Json("Слишком много поручений ждут компьютер. Повторите позже") ? 1 : 0;
            }
        }
        int waiting = 0;
        if (share == 0) {
            waiting = waitingOfAccount[4];
            EXPECT_GT(waiting, 1) << each.name << ": a host holds a few";
            EXPECT_EQ(waiting + refused, posted) << each.name;
            // Two hosts' worth, as the bytes fall.
            share = 2 * waiting + 1;
            continue;
        }
        for (const auto &[index, count] : waitingOfAccount) {
            EXPECT_LE(count, share) << each.name << ": account " << index << " holds more than its share";
            waiting += count;
        }
        for (const auto &[uid, count] : waitingOfUser)
            EXPECT_LE(count, share) << each.name << ": user " << uid << " holds more than its share";
        EXPECT_GT(waiting, 0) << each.name << ": the shares hold some";
        EXPECT_EQ(waiting + refused, posted) << each.name;
    }
    ownerIsServed("large commands for many hosts that are away");
}
