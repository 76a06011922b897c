// This computer's relay as the program "tessary-relay", where it could lose what it
// answered for or read past what it was given: a result key of any length but 32 bytes is
// refused, one relay works on a folder, a database of a newer version is refused and a
// row it cannot read is set aside with its account's name kept taken, a database that
// another program holds or that cannot grow answers its writes as failures (keeping
// nothing of them) while reads go on, a console that signs in again and again leaves the
// studio's host session alone, a broker that does not answer holds up no request but the
// sign-in that needs it, and the program holds nothing of the tests. Spoken to over real
// HTTPS and WebSocket, as the studio and the console speak to it.
#include "localrelayclient.h"
#include "localrelayprogram.h"
#include "relayrows.h"
#include "runsync.h"
#include "security/signing.h"
#include "tempdir.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <gtest/gtest.h>
#include <algorithm>
#include <csignal>
#include <set>
#include <sys/resource.h>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kPassword = QStringLiteral("Пароль-надёжный-1");

// Requests sent at once, each answered on its own: their statuses and when each ended.
class Burst
{
public:
    explicit Burst(const LocalRelayProgram &relay)
        : _relay(relay)
    {
        _clock.start();
    }

    int send(const QByteArray &method, const QString &path, const QByteArray &body, const QString &bearer,
             const QByteArray &type = "application/json")
    {
        QNetworkRequest request(_relay.base().resolved(QUrl(path.mid(1))));
        request.setHeader(QNetworkRequest::ContentTypeHeader, type);
        if (!bearer.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setCaCertificates(configuration.caCertificates() + _relay.authority());
        request.setSslConfiguration(configuration);
        const int index = int(_ended.size());
        _ended.push_back({-1, 0, -1, {}, {}});
        _ended[std::size_t(index)].sent = _clock.elapsed();
        QNetworkReply *reply = _manager.sendCustomRequest(request, method, body);
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply, index] {
            Ended &ended = _ended[std::size_t(index)];
            ended.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            ended.at = _clock.elapsed();
            ended.raw = reply->readAll();
            ended.body = tryParseJson(ended.raw);
            reply->deleteLater();
        });
        return index;
    }
    bool done() const
    {
        return std::all_of(_ended.begin(), _ended.end(), [](const Ended &each) { return each.at >= 0; });
    }
    struct Ended
    {
        int status;
        qint64 sent;
        qint64 at;   // -1 until answered
        Json body;
        QByteArray raw;
    };
    const Ended &operator[](int index) const { return _ended[std::size_t(index)]; }
    qint64 now() const { return _clock.elapsed(); }

private:
    const LocalRelayProgram &_relay;
    QNetworkAccessManager _manager;
    QElapsedTimer _clock;
    std::vector<Ended> _ended;
};

class LocalRelaySafetyTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(relay.start()) << relay.errors().constData(); }

    // A transfer of `content` announced to the session's own device: its id.
    QString announce(const Json &session, const QByteArray &content)
    {
        const RelayAnswer announced = relay.client().call("POST", "/api/transfers",
                                                          Json{{"name", "part.bin"},
                                                               {"sha256", signing::sha256Hex(content.toStdString())},
                                                               {"size", content.size()},
                                                               {"host_id", toStd(sessionDevice(session))}},
                                                          sessionToken(session));
        EXPECT_EQ(announced.status, 200) << announced.raw.toStdString();
        return jsonString(announced.body, "id");
    }
    RelayAnswer upload(const Json &session, const QString &id, const QByteArray &content)
    {
        return relay.client().raw("PUT", "/api/transfers/" + id + "/content", content, sessionToken(session),
                                  "application/octet-stream");
    }
    RelayAnswer download(const Json &session, const QString &id)
    {
        return relay.client().raw("GET", "/api/transfers/" + id + "/content", QByteArray(), sessionToken(session));
    }
    // The transfer as the session's device lists it; null when it is not listed.
    Json listed(const Json &session, const QString &id)
    {
        const Json items = relay.client()
                               .call("GET", "/api/transfers?host_id=" + sessionDevice(session), std::nullopt, sessionToken(session))
                               .body["items"];
        for (const Json &item : items) {
            if (jsonString(item, "id") == id)
                return item;
        }
        return Json();
    }
    int contentRows(const QString &id)
    {
        return RelayDatabaseBeside(folder.path(), QStringLiteral("contents.sqlite"))
            .value(QStringLiteral("SELECT count(*) FROM transfer_contents WHERE id = '%1'").arg(id))
            .toInt();
    }

    // A registered account signed in from a device of the key: its session.
    Json account(const QString &name, const RelayDeviceKey &key) { return relay.client().account(name, kPassword, key); }
    int registration(const QString &name)
    {
        return relay.client().call("POST", "/api/register", Json{{"username", toStd(name)}, {"password", toStd(kPassword)}}).status;
    }

    TempDir folder;
    LocalRelayProgram relay{folder.path()};
};

} // namespace

// The result key seals the session with AES-256-GCM: a key of another length, whatever its
// hash, is refused as a bad sign-in, never used.
TEST_F(LocalRelaySafetyTest, AResultKeyOfAnyLengthButThirtyTwoBytesIsRefused)
{
    const LocalRelayClient client = relay.client();
    const RelayDeviceKey key;
    account(QStringLiteral("mila"), key);
    for (const int length : {1, 16, 31, 33, 64}) {
        const std::string resultKey = signing::randomBytes(length);
        const QString requestId = QStringLiteral("remember-length-%1").arg(length);
        const Json begin = LocalRelayClient::begin(key, QStringLiteral("mila"), kPassword, requestId, resultKey);
        const RelayAnswer begun = client.call("POST", "/api/auth/remembered/login/begin", begin);
        ASSERT_EQ(begun.status, 200) << begun.raw.toStdString();
        Json done = Json::object();
        done["request_id"] = begin["request_id"];
        done["auth_secret"] = begin["auth_secret"];
        done["proof"] = signing::signObject(key.seed, begun.body["context"]);
        done["result_key"] = signing::base64UrlEncode(resultKey);
        const RelayAnswer finished = client.call("POST", "/api/auth/remembered/finish", done);
        EXPECT_GE(finished.status, 400) << length << " bytes: " << finished.raw.toStdString();
        EXPECT_LT(finished.status, 500) << length << " bytes: " << finished.raw.toStdString();
        EXPECT_FALSE(finished.body.contains("encrypted_result")) << length << " bytes";
    }
    ASSERT_TRUE(relay.running());
    EXPECT_TRUE(client.signIn(QStringLiteral("mila"), kPassword, key)) << "a key of 32 bytes still signs in";
}

// Two relays on one folder would each answer from their own memory: the second refuses to
// start and says why, and starts once the first has ended.
TEST_F(LocalRelaySafetyTest, ASecondRelayOnTheSameFolderRefusesToStart)
{
    account(QStringLiteral("mila"), RelayDeviceKey());
    LocalRelayProgram second(folder.path());
    EXPECT_FALSE(second.start());
    EXPECT_FALSE(second.running());
    EXPECT_NE(second.exitCode(), 0);
    EXPECT_TRUE(QString::fromUtf8(second.errors()).contains(QStringLiteral("уже обслуживает другой запущенный локальный сервер")))
        << second.errors().toStdString();
    EXPECT_EQ(relay.client().call("GET", "/api/auth/methods").status, 200) << "the first one serves on";

    relay.stop();
    ASSERT_TRUE(second.start()) << second.errors().toStdString();
    EXPECT_TRUE(second.client().signIn(QStringLiteral("mila"), kPassword, RelayDeviceKey()));
}

// The database says which version of the relay wrote it: a newer one is refused rather
// than read wrongly or written over.
TEST_F(LocalRelaySafetyTest, ADatabaseOfANewerVersionIsRefused)
{
    account(QStringLiteral("mila"), RelayDeviceKey());
    relay.stop();
    EXPECT_EQ(RelayDatabaseBeside(folder.path()).value(QStringLiteral("PRAGMA user_version")), QStringLiteral("2"));
    ASSERT_TRUE(RelayDatabaseBeside(folder.path()).run(QStringLiteral("PRAGMA user_version = 7")));
    EXPECT_FALSE(relay.start());
    EXPECT_TRUE(QString::fromUtf8(relay.errors()).contains(QStringLiteral("более новой версией программы")))
        << relay.errors().toStdString();
    EXPECT_EQ(RelayDatabaseBeside(folder.path()).value(QStringLiteral("SELECT count(*) FROM accounts")), QStringLiteral("1"))
        << "nothing of it was touched";

    ASSERT_TRUE(RelayDatabaseBeside(folder.path()).run(QStringLiteral("PRAGMA user_version = 2")));
    ASSERT_TRUE(relay.start()) << relay.errors().toStdString();
    EXPECT_TRUE(relay.client().signIn(QStringLiteral("mila"), kPassword, RelayDeviceKey()));
}

// A row in a shape the relay did not write (changed by hand, or by another version) is
// said on the log and kept aside; the account's name stays taken, in any case of letters
// and across starts, so that nobody registers over it.
TEST_F(LocalRelaySafetyTest, ARowThatCannotBeReadIsSetAsideAndItsNameStaysTaken)
{
    account(QStringLiteral("mila"), RelayDeviceKey());
    account(QStringLiteral("oleg"), RelayDeviceKey());
    relay.stop();
    ASSERT_TRUE(RelayDatabaseBeside(folder.path()).run(QStringLiteral("UPDATE accounts SET body = '{\"salt\":1}' WHERE id = 'mila'")));

    ASSERT_TRUE(relay.start()) << relay.errors().toStdString();
    ASSERT_TRUE(spinUntil([&] { return relay.errors().contains("aside"); }, 5000)) << relay.errors().toStdString();
    EXPECT_TRUE(relay.errors().contains("mila"));
    EXPECT_EQ(registration(QStringLiteral("mila")), 409);
    EXPECT_EQ(registration(QStringLiteral("MILA")), 409);
    EXPECT_TRUE(relay.client().signIn(QStringLiteral("oleg"), kPassword, RelayDeviceKey())) << "the other rows are read";
    relay.stop();
    {
        RelayDatabaseBeside database(folder.path());
        EXPECT_EQ(database.value(QStringLiteral("SELECT body FROM aside WHERE source = 'accounts' AND id = 'mila'")),
                  QStringLiteral("{\"salt\":1}"));
        EXPECT_EQ(database.value(QStringLiteral("SELECT count(*) FROM accounts WHERE id = 'mila'")), QStringLiteral("0"));
    }
    ASSERT_TRUE(relay.start()) << relay.errors().toStdString();
    EXPECT_EQ(registration(QStringLiteral("Mila")), 409) << "still taken after another start";
}

// While another program holds the database's write lock, a change is answered 503 and
// kept nowhere, not even in the relay's memory; reads are answered at once meanwhile, and
// once the lock is let go changes are kept again.
TEST_F(LocalRelaySafetyTest, WritesFailWhileAnotherProgramHoldsTheDatabaseAndReadsGoOn)
{
    const LocalRelayClient client = relay.client();
    const Json mila = account(QStringLiteral("mila"), RelayDeviceKey());
    const QString path = QStringLiteral("/api/devices/") + sessionDevice(mila) + QStringLiteral("/settings");
    ASSERT_EQ(client.call("POST", path, Json{{"name", "Кухня"}}, sessionToken(mila)).status, 200);
    {
        RelayDatabaseBeside other(folder.path());
        ASSERT_TRUE(other.run(QStringLiteral("BEGIN IMMEDIATE")));
        Burst burst(relay);
        std::vector<int> writes;
        for (int i = 0; i < 30; ++i)
            writes.push_back(burst.send("POST", path, compactJsonBytes(Json{{"name", "Имя " + std::to_string(i)}}), sessionToken(mila)));
        const int read = burst.send("GET", QStringLiteral("/api/auth/methods"), QByteArray(), QString());
        ASSERT_TRUE(spinUntil([&] { return burst.done(); }, 60000));
        for (const int write : writes) {
            EXPECT_EQ(burst[write].status, 503);
            EXPECT_EQ(jsonString(burst[write].body, "detail"), QStringLiteral("Сервер не смог сохранить изменение. Повторите позже"));
        }
        EXPECT_EQ(burst[read].status, 200);
        // A read that waited for the lock would wait out every write's turn at it.
        EXPECT_LT(burst[read].at - burst[read].sent, 5000);
        const Json listed = client.call("GET", "/api/devices", std::nullopt, sessionToken(mila)).body;
        ASSERT_EQ(jsonList(listed, "items").size(), 1u);
        EXPECT_EQ(listed["items"][0]["name"], "Кухня") << "a change that was not kept is not kept in memory either";
        other.run(QStringLiteral("ROLLBACK"));
    }
    ASSERT_EQ(client.call("POST", path, Json{{"name", "Кабинет"}}, sessionToken(mila)).status, 200);
    relay.kill();
    ASSERT_TRUE(relay.start()) << relay.errors().toStdString();
    EXPECT_EQ(relay.client().call("GET", "/api/devices", std::nullopt, sessionToken(mila)).body["items"][0]["name"], "Кабинет");
}

// A read of the account whose change is still being written waits for that write: while
// another program holds the database's write lock, a rename is refused after a while, and
// no read of the same account made meanwhile shows the name that was then lost (it waits
// and is refused with it, or comes after it and shows the kept name). Another account's
// change made while the refused one waits fails with it, and is not kept either.
TEST_F(LocalRelaySafetyTest, AReadOfTheSameAccountNeverShowsAChangeThatIsThenRefused)
{
    const LocalRelayClient client = relay.client();
    const Json mila = account(QStringLiteral("mila"), RelayDeviceKey());
    const Json oleg = account(QStringLiteral("oleg"), RelayDeviceKey());
    const auto settings = [](const Json &session) {
        return QStringLiteral("/api/devices/") + sessionDevice(session) + QStringLiteral("/settings");
    };
    const auto rename = [](const char *name) { return compactJsonBytes(Json{{"name", name}}); };
    ASSERT_EQ(client.call("POST", settings(mila), Json{{"name", "Кухня"}}, sessionToken(mila)).status, 200);
    ASSERT_EQ(client.call("POST", settings(oleg), Json{{"name", "Гараж"}}, sessionToken(oleg)).status, 200);
    {
        RelayDatabaseBeside other(folder.path());
        ASSERT_TRUE(other.run(QStringLiteral("BEGIN IMMEDIATE")));
        Burst burst(relay);
        const int lost = burst.send("POST", settings(mila), rename("Подвал"), sessionToken(mila));
        const int after = burst.send("POST", settings(oleg), rename("Чердак"), sessionToken(oleg));
        // Reads one after another until the rename is answered, and a few more.
        std::vector<int> reads;
        int afterAnswer = 0;
        while (afterAnswer < 3) {
            const bool answered = burst[lost].at >= 0;
            const int read = burst.send("GET", QStringLiteral("/api/devices"), QByteArray(), sessionToken(mila));
            reads.push_back(read);
            ASSERT_TRUE(spinUntil([&] { return burst[read].at >= 0; }, 60000));
            afterAnswer += answered ? 1 : 0;
        }
        ASSERT_TRUE(spinUntil([&] { return burst.done(); }, 60000));
        EXPECT_EQ(burst[lost].status, 503);
        EXPECT_EQ(burst[after].status, 503) << "written after a refused change, it is refused too";
        for (const int read : reads) {
            if (burst[read].status == 503)
                continue;
            ASSERT_EQ(burst[read].status, 200);
            const Json items = burst[read].body["items"];
            ASSERT_EQ(items.size(), 1u);
            EXPECT_EQ(items[0]["name"], "Кухня") << "a read answered from a change that was then lost";
        }
        other.run(QStringLiteral("ROLLBACK"));
    }
    EXPECT_EQ(client.call("GET", "/api/devices", std::nullopt, sessionToken(oleg)).body["items"][0]["name"], "Гараж");
    relay.stop();
    ASSERT_TRUE(relay.start()) << relay.errors().toStdString();
    const LocalRelayClient again = relay.client();
    EXPECT_EQ(again.call("GET", "/api/devices", std::nullopt, sessionToken(mila)).body["items"][0]["name"], "Кухня");
    EXPECT_EQ(again.call("GET", "/api/devices", std::nullopt, sessionToken(oleg)).body["items"][0]["name"], "Гараж");
}

// A relay stopped (SIGTERM) while changes are still coming in keeps every change it
// answered for: each transfer announced with a 200 is there after the restart.
TEST_F(LocalRelaySafetyTest, AStoppedRelayKeepsEveryChangeItAnswered)
{
    const Json mila = account(QStringLiteral("mila"), RelayDeviceKey());
    const QString host = sessionDevice(mila);
    Burst burst(relay);
    std::vector<int> announced;
    for (int i = 0; i < 40; ++i) {
        const Json body{{"name", "part-" + std::to_string(i) + ".bin"}, {"sha256", std::string(64, 'a')}, {"size", 1000},
                        {"host_id", toStd(host)}};
        announced.push_back(burst.send("POST", QStringLiteral("/api/transfers"), compactJsonBytes(body), sessionToken(mila)));
    }
    ASSERT_TRUE(spinUntil([&] { return std::any_of(announced.begin(), announced.end(), [&](int each) { return burst[each].at >= 0; }); },
                          60000));
    relay.stop();
    spinUntil([&] { return burst.done(); }, 10000);
    std::set<std::string> answered;
    for (const int each : announced) {
        if (burst[each].status == 200)
            answered.insert(jsonText(burst[each].body, "id"));
    }
    ASSERT_FALSE(answered.empty());
    ASSERT_TRUE(relay.start()) << relay.errors().toStdString();
    const RelayAnswer listed = relay.client().call("GET", "/api/transfers?host_id=" + host, std::nullopt, sessionToken(mila));
    ASSERT_EQ(listed.status, 200) << listed.raw.toStdString();
    std::set<std::string> kept;
    for (const Json &item : jsonList(listed.body, "items"))
        kept.insert(jsonText(item, "id"));
    for (const std::string &id : answered)
        EXPECT_TRUE(kept.count(id)) << "answered, then lost: " << id;
}

// A disk that takes no more (here: files the system lets grow no further) answers uploads
// as not kept; what was answered for is all there after a restart, and the relay goes on
// serving reads meanwhile.
TEST_F(LocalRelaySafetyTest, AFullDiskFailsWritesAndLosesNothingAnswered)
{
    const Json mila = account(QStringLiteral("mila"), RelayDeviceKey());
    relay.stop();
    const qint64 held = QFileInfo(folder.file(QStringLiteral("relay.sqlite"))).size()
        + QFileInfo(folder.file(QStringLiteral("relay.sqlite-wal"))).size();
    const rlim_t limit = rlim_t(held + 640 * 1024);
    relay.setChildSetup([limit] {
        rlimit bound{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &bound);
    });
    ASSERT_TRUE(relay.start()) << relay.errors().toStdString();
    const LocalRelayClient client = relay.client();
    std::vector<std::pair<QString, QByteArray>> kept;
    std::vector<QString> refused;
    for (int i = 0; i < 30 && refused.size() < 3; ++i) {
        const QByteArray content = QByteArray::fromStdString(signing::randomBytes(160 * 1024));
        const RelayAnswer announced = client.call("POST", "/api/transfers",
                                                  Json{{"name", "part-" + std::to_string(i) + ".bin"},
                                                       {"sha256", signing::sha256Hex(content.toStdString())},
                                                       {"size", content.size()}, {"host_id", toStd(sessionDevice(mila))}},
                                                  sessionToken(mila));
        if (announced.status != 200) {
            EXPECT_EQ(announced.status, 503) << announced.raw.toStdString();
            refused.push_back(QString());
            continue;
        }
        const QString id = jsonString(announced.body, "id");
        const RelayAnswer uploaded = client.raw("PUT", "/api/transfers/" + id + "/content", content, sessionToken(mila),
                                                "application/octet-stream");
        if (uploaded.status == 200) {
            kept.emplace_back(id, content);
        } else {
            EXPECT_EQ(uploaded.status, 503) << uploaded.raw.toStdString();
            refused.push_back(id);
        }
    }
    ASSERT_FALSE(kept.empty());
    ASSERT_FALSE(refused.empty()) << "the files never reached their bound";
    ASSERT_TRUE(relay.running()) << relay.errors().toStdString();
    EXPECT_EQ(client.call("GET", "/api/me", std::nullopt, sessionToken(mila)).status, 200);
    for (const QString &id : refused) {
        if (id.isEmpty())
            continue;
        EXPECT_EQ(client.raw("GET", "/api/transfers/" + id + "/content", QByteArray(), sessionToken(mila)).status, 404)
            << "an upload that was not kept is not offered";
    }

    relay.stop();
    relay.setChildSetup({});
    ASSERT_TRUE(relay.start()) << relay.errors().toStdString();
    const LocalRelayClient again = relay.client();
    for (const auto &[id, content] : kept) {
        const RelayAnswer read = again.raw("GET", "/api/transfers/" + id + "/content", QByteArray(), sessionToken(mila));
        EXPECT_EQ(read.status, 200) << id.toStdString();
        EXPECT_EQ(read.raw, content) << id.toStdString();
    }
}

// A transfer's content is kept in a file of its own before its transfer is marked
// uploaded: a relay killed in between (its database's write lock held by another program,
// so that the mark waits) keeps neither half after a restart: the transfer is still being
// uploaded, its content is not offered and is gone from the file, and it is uploaded again.
// An uploaded transfer whose content is lost from the file is not listed after a restart.
TEST_F(LocalRelaySafetyTest, ARelayKilledBetweenAContentAndItsTransferKeepsNeitherHalf)
{
    const Json mila = account(QStringLiteral("mila"), RelayDeviceKey());
    const QByteArray content = QByteArray::fromStdString(signing::randomBytes(512 * 1024));
    const QString id = announce(mila, content);
    {
        RelayDatabaseBeside other(folder.path());
        ASSERT_TRUE(other.run(QStringLiteral("BEGIN IMMEDIATE")));
        Burst burst(relay);
        const int sent = burst.send("PUT", QStringLiteral("/api/transfers/") + id + QStringLiteral("/content"), content,
                                    sessionToken(mila), "application/octet-stream");
        // Killed once the content is kept, or (on a slow machine) once the mark was
        // refused: either way no half of it may stay.
        ASSERT_TRUE(spinUntil([&] { return contentRows(id) == 1 || burst.done(); }, 60000));
        relay.kill();
        other.run(QStringLiteral("ROLLBACK"));
        spinUntil([&] { return burst.done(); }, 60000);
        EXPECT_NE(burst[sent].status, 200) << "answered as uploaded while its transfer was not kept";
    }
    ASSERT_TRUE(relay.start()) << relay.errors().toStdString();
    EXPECT_EQ(listed(mila, id).value("state", Json()), "uploading");
    EXPECT_EQ(download(mila, id).status, 404);
    EXPECT_EQ(contentRows(id), 0) << "a content no uploaded transfer names stayed";
    ASSERT_EQ(upload(mila, id, content).status, 200);
    const RelayAnswer read = download(mila, id);
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.raw, content);

    relay.stop();
    ASSERT_TRUE(RelayDatabaseBeside(folder.path(), QStringLiteral("contents.sqlite"))
                    .run(QStringLiteral("DELETE FROM transfer_contents WHERE id = '%1'").arg(id)));
    ASSERT_TRUE(relay.start()) << relay.errors().toStdString();
    EXPECT_TRUE(listed(mila, id).is_null()) << "listed as uploaded without its content";
    EXPECT_EQ(download(mila, id).status, 404);
    EXPECT_EQ(RelayDatabaseBeside(folder.path()).rows("transfers"), 0);
}

// A transfer whose removal the database refused is put back as the database holds it, with
// its content left in its file. When the content's record cannot be read back (here the
// database's old table of contents, empty since they moved, is gone) it goes with the next
// change, and the content is left as it is: never read on the relay's thread to be written
// again, so that no read waits for such a write (another program holds the contents' file
// too, which would refuse it, and the read with it). The content is served whole, before
// and after a restart.
TEST_F(LocalRelaySafetyTest, AContentPutBackAfterARefusedRemovalIsLeftAsItIs)
{
    const Json mila = account(QStringLiteral("mila"), RelayDeviceKey());
    const QByteArray content = QByteArray::fromStdString(signing::randomBytes(512 * 1024));
    const QString id = announce(mila, content);
    ASSERT_EQ(upload(mila, id, content).status, 200);
    {
        RelayDatabaseBeside database(folder.path());
        RelayDatabaseBeside contents(folder.path(), QStringLiteral("contents.sqlite"));
        ASSERT_EQ(database.rows("transfer_contents"), 0);
        ASSERT_TRUE(database.run(QStringLiteral("DROP TABLE transfer_contents")));
        ASSERT_TRUE(database.run(QStringLiteral("BEGIN IMMEDIATE")));
        ASSERT_TRUE(contents.run(QStringLiteral("BEGIN IMMEDIATE")));
        const RelayAnswer removed = relay.client().call("DELETE", "/api/transfers/" + id, std::nullopt, sessionToken(mila));
        EXPECT_EQ(removed.status, 503) << removed.raw.toStdString();
        const RelayAnswer read = relay.client().call("GET", "/api/transfers?host_id=" + sessionDevice(mila), std::nullopt,
                                                     sessionToken(mila));
        EXPECT_EQ(read.status, 200) << "a read waited for a kept content to be written again: " << read.raw.toStdString();
        ASSERT_TRUE(contents.run(QStringLiteral("ROLLBACK")));
        ASSERT_TRUE(database.run(QStringLiteral("ROLLBACK")));
        EXPECT_EQ(listed(mila, id).value("state", Json()), "ready") << "the refused removal is not kept in memory either";
        const RelayAnswer served = download(mila, id);
        EXPECT_EQ(served.status, 200);
        EXPECT_TRUE(served.raw == content) << served.raw.size() << " bytes";
        // As the relay made it, so that it starts again.
        ASSERT_TRUE(database.run(QStringLiteral("CREATE TABLE transfer_contents (id TEXT PRIMARY KEY NOT NULL, body BLOB NOT NULL)")));
    }
    relay.stop();
    ASSERT_TRUE(relay.start()) << relay.errors().toStdString();
    EXPECT_EQ(contentRows(id), 1);
    const RelayAnswer again = download(mila, id);
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.raw == content) << again.raw.size() << " bytes";
}

// A folder of an older relay keeps transfers' contents in its database: they are moved
// into their own file at start and served as before, and the database says it no longer
// holds them (an older relay refuses it rather than offering transfers without content).
TEST_F(LocalRelaySafetyTest, AnOlderFoldersContentsAreMovedAndStillServed)
{
    const Json mila = account(QStringLiteral("mila"), RelayDeviceKey());
    const QByteArray content = QByteArray::fromStdString(signing::randomBytes(300 * 1024));
    const QString uploaded = announce(mila, content);
    ASSERT_EQ(upload(mila, uploaded, content).status, 200);
    const QString announced = announce(mila, content);
    relay.stop();
    {
        // As the older relay left it: the contents in the database's own table.
        RelayDatabaseBeside older(folder.path());
        ASSERT_TRUE(older.run(QStringLiteral("ATTACH DATABASE '%1' AS apart").arg(folder.file(QStringLiteral("contents.sqlite")))));
        ASSERT_TRUE(older.run(QStringLiteral("INSERT INTO transfer_contents SELECT id, body FROM apart.transfer_contents")));
        ASSERT_TRUE(older.run(QStringLiteral("DETACH DATABASE apart")));
        ASSERT_TRUE(older.run(QStringLiteral("PRAGMA user_version = 1")));
        ASSERT_EQ(older.rows("transfer_contents"), 1);
    }
    for (const char *file : {"contents.sqlite", "contents.sqlite-wal", "contents.sqlite-shm"})
        QFile::remove(folder.file(QString::fromLatin1(file)));

    ASSERT_TRUE(relay.start()) << relay.errors().toStdString();
    const RelayAnswer read = download(mila, uploaded);
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.raw, content);
    EXPECT_EQ(listed(mila, announced).value("state", Json()), "uploading");
    ASSERT_EQ(upload(mila, announced, content).status, 200);
    relay.stop();
    RelayDatabaseBeside database(folder.path());
    EXPECT_EQ(database.rows("transfer_contents"), 0);
    EXPECT_EQ(database.value(QStringLiteral("PRAGMA user_version")), QStringLiteral("2"));
    EXPECT_EQ(RelayDatabaseBeside(folder.path(), QStringLiteral("contents.sqlite")).rows("transfer_contents"), 2);
}

// Contents kept before a restart are read from their file off the relay's thread and
// answered once read: asked for at once by two accounts beside their other requests, the
// largest a transfer may be and a small one come whole to each asker, and one whose content
// went from the file meanwhile is not found.
TEST_F(LocalRelaySafetyTest, ContentsAskedForAfterARestartComeWholeBesideOtherRequests)
{
    const Json mila = account(QStringLiteral("mila"), RelayDeviceKey());
    const Json oleg = account(QStringLiteral("oleg"), RelayDeviceKey());
    const QByteArray large = QByteArray::fromStdString(signing::randomBytes(25 * 1024 * 1024));
    const QByteArray small = QByteArray::fromStdString(signing::randomBytes(1000));
    const QString largeId = announce(mila, large);
    const QString smallId = announce(oleg, small);
    const QString lostId = announce(mila, small);
    ASSERT_EQ(upload(mila, largeId, large).status, 200);
    ASSERT_EQ(upload(oleg, smallId, small).status, 200);
    ASSERT_EQ(upload(mila, lostId, small).status, 200);
    relay.stop();
    ASSERT_TRUE(relay.start()) << relay.errors().toStdString();
    ASSERT_FALSE(listed(mila, lostId).is_null());
    ASSERT_TRUE(RelayDatabaseBeside(folder.path(), QStringLiteral("contents.sqlite"))
                    .run(QStringLiteral("DELETE FROM transfer_contents WHERE id = '%1'").arg(lostId)));

    struct Asked
    {
        const char *what;
        QString path;
        const Json &session;
        int status;
        const QByteArray *content;
    };
    const Asked asked[] = {
        {"the large content", "/api/transfers/" + largeId + "/content", mila, 200, &large},
        {"the small content", "/api/transfers/" + smallId + "/content", oleg, 200, &small},
        {"the lost content", "/api/transfers/" + lostId + "/content", mila, 404, nullptr},
        {"the other account's list", "/api/transfers?host_id=" + sessionDevice(oleg), oleg, 200, nullptr},
        {"the large content again", "/api/transfers/" + largeId + "/content", mila, 200, &large},
        {"the asker's list", "/api/transfers?host_id=" + sessionDevice(mila), mila, 200, nullptr},
    };
    Burst burst(relay);
    std::vector<int> sent;
    for (const Asked &each : asked)
        sent.push_back(burst.send("GET", each.path, QByteArray(), sessionToken(each.session)));
    ASSERT_TRUE(spinUntil([&] { return burst.done(); }, 120000));
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const Burst::Ended &answer = burst[sent[i]];
        EXPECT_EQ(answer.status, asked[i].status) << asked[i].what << ": " << answer.raw.left(200).toStdString();
        if (asked[i].content) {
            EXPECT_TRUE(answer.raw == *asked[i].content) << asked[i].what << ": " << answer.raw.size() << " bytes";
        }
    }
    EXPECT_EQ(jsonString(burst[sent[2]].body, "detail"), QStringLiteral("Передача не найдена"));
    EXPECT_EQ(jsonList(burst[sent[3]].body, "items").size(), 1u);
    EXPECT_EQ(jsonList(burst[sent[5]].body, "items").size(), 2u);
}

// A new sign-in of a device replaces that device's own older sessions: a console signing
// in again and again never ends the studio's host session, whose channel stays open and
// whose renewal still works, while the console's older renewals are refused.
TEST_F(LocalRelaySafetyTest, AConsoleSigningInAgainAndAgainLeavesTheHostSessionAlone)
{
    const LocalRelayClient client = relay.client();
    const RelayDeviceKey hostKey;
    const RelayDeviceKey consoleKey;
    const Json host = account(QStringLiteral("mila"), hostKey);
    std::unique_ptr<LocalRelayClient::Channel> channel = client.channel(sessionToken(host));
    ASSERT_TRUE(channel->ready());
    std::vector<Json> consoles;
    for (int i = 0; i < 20; ++i) {
        RelayAnswer refused;
        const std::optional<Json> console = client.signIn(QStringLiteral("mila"), kPassword, consoleKey, &refused);
        ASSERT_TRUE(console) << i << ": " << refused.raw.toStdString();
        consoles.push_back(*console);
    }
    EXPECT_EQ(sessionDevice(consoles.front()), sessionDevice(consoles.back())) << "one console, one device";
    EXPECT_FALSE(spinUntil([&] { return channel->closed; }, 2500)) << "closed with " << channel->closeCode;
    EXPECT_EQ(client.call("GET", "/api/me", std::nullopt, sessionToken(host)).status, 200);
    EXPECT_EQ(client.call("GET", "/api/me", std::nullopt, sessionToken(consoles.back())).status, 200);
    RelayAnswer refused;
    EXPECT_FALSE(client.renew(consoles.front(), consoleKey, &refused)) << "the replaced sign-in renews nothing";
    EXPECT_EQ(refused.status, 401);
    EXPECT_TRUE(client.renew(consoles.back(), consoleKey));
    EXPECT_TRUE(client.renew(host, hostKey)) << "the host's own renewal still works";
}

// The security broker is asked without holding the relay: while it says nothing, a sign-in
// that needs its answer waits and every other request is answered; once it answers, a
// sign-in with its key gets its device id.
TEST_F(LocalRelaySafetyTest, ABrokerThatDoesNotAnswerHoldsUpOnlyTheSignInThatNeedsIt)
{
    const RelayDeviceKey key;
    account(QStringLiteral("mila"), RelayDeviceKey());
    relay.stop();
    TempDir security;
    QLocalServer broker;
    ASSERT_TRUE(broker.listen(security.file(QStringLiteral("broker.sock"))));
    std::vector<std::unique_ptr<QLocalSocket>> asked;
    std::vector<Json> requests;
    Json status;   // what the broker answers "status" with (null: nothing)
    QObject::connect(&broker, &QLocalServer::newConnection, &broker, [&] {
        while (QLocalSocket *socket = broker.nextPendingConnection()) {
            asked.emplace_back(socket);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [&, socket] {
                while (socket->canReadLine()) {
                    const Json request = tryParseJson(socket->readLine().trimmed());
                    requests.push_back(request);
                    if (request.value("op", Json()) == "status" && status.is_object())
                        socket->write(compactJsonBytes(status) + '\n');
                    else if (request.value("op", Json()) == "network.add")
                        socket->write("{\"allowed\":true}\n");
                }
            });
        }
    });
    relay.setExtraArguments({QStringLiteral("--broker"), security.path()});
    ASSERT_TRUE(relay.start()) << relay.errors().toStdString();

    Burst burst(relay);
    const std::string resultKey = signing::randomBytes(32);
    const int signIn = burst.send("POST", QStringLiteral("/api/auth/remembered/login/begin"),
                                  compactJsonBytes(LocalRelayClient::begin(key, QStringLiteral("mila"), kPassword,
                                                                           QStringLiteral("remember-quiet-broker"), resultKey)),
                                  QString());
    // The sign-in's password is checked, and the broker asked, before anything else is sent.
    ASSERT_TRUE(spinUntil([&] { return !requests.empty() && burst.now() > burst[signIn].sent + 500; }, 20000));
    const int read = burst.send("GET", QStringLiteral("/api/auth/methods"), QByteArray(), QString());
    ASSERT_TRUE(spinUntil([&] { return burst.done(); }, 30000));
    EXPECT_EQ(burst[read].status, 200);
    EXPECT_LT(burst[read].at, burst[signIn].at) << "the read did not wait for the broker";
    EXPECT_EQ(burst[signIn].status, 200) << "a sign-in goes on without the broker once it has waited";

    relay.stop();
    status = Json{{"device", "computer-7"}, {"device_key", toStd(key.publicKey())}, {"networks", Json::array()}};
    ASSERT_TRUE(relay.start()) << relay.errors().toStdString();
    const std::optional<Json> session = relay.client().signIn(QStringLiteral("mila"), kPassword, key);
    ASSERT_TRUE(session);
    EXPECT_EQ(sessionDevice(*session), QStringLiteral("computer-7"));
}

// What only tests need lives beside the tests, never in the program: no test's names, no
// request recording, no route overrides.
TEST(LocalRelayProgram, HoldsNothingOfTheTests)
{
    QFile program(kLocalRelayProgram);
    ASSERT_TRUE(program.open(QIODevice::ReadOnly));
    const QByteArray bytes = program.readAll();
    for (const QString &name : {QStringLiteral("phone-1"), QStringLiteral("host-1"), QStringLiteral("net-1"),
                                QStringLiteral("?state=s1"), QStringLiteral("anna")}) {
        const QByteArray wide(reinterpret_cast<const char *>(name.utf16()), name.size() * 2);
        EXPECT_FALSE(bytes.contains(name.toUtf8())) << name.toStdString();
        EXPECT_FALSE(bytes.contains(wide)) << name.toStdString();
    }
    // Functions by their names as the symbol table spells them (the length, the name, its end).
    for (const char *hook : {"10requestsToE", "13clearRequestsE", "12setRecordingE", "11addTransferE", "16sendTextToBridgeE",
                             "16setWithholdReadyE", "15dropAfterActingE", "12issueSessionE", "10passwordOfE", "8overrideE",
                             "17rememberDeliveredE"})
        EXPECT_FALSE(bytes.contains(hook)) << hook;
}
