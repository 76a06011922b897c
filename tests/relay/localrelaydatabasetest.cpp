// What this computer's relay keeps is in its database: the program "tessary-relay", killed
// in the middle of a burst of changes, starts again with every change it answered for
// (accounts, sessions and renewals, devices, a sign-in under way, usage rows, jobs,
// conversations and the current one, transfers); the files an older relay kept are taken
// in once and put aside; a forgotten device leaves no installation key behind; and the
// database is its owner's alone. Spoken to over real HTTPS and WebSocket.
#include "localrelayclient.h"
#include "localrelayprogram.h"
#include "relayrows.h"
#include "runsync.h"
#include "security/identityresult.h"
#include "security/signing.h"
#include "tempdir.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <set>
#include <sys/stat.h>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kPassword = QStringLiteral("Пароль-надёжный-1");

QString randomId(const char *prefix)
{
    return QString::fromLatin1(prefix) + QString::fromStdString(signing::sha256Hex(signing::randomBytes(8))).left(24);
}

int modeOf(const QString &path)
{
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

// A usage row as a device's ledger uploads it.
Json usageRow(const std::string &requestId)
{
    return Json{{"request_id", requestId}, {"revision", 1}, {"started_at", double(QDateTime::currentSecsSinceEpoch())},
                {"ended_at", nullptr}, {"status", "completed"}, {"operation", "coding"}, {"model", "gpt-5"},
                {"provider", "openai"}, {"quality", "reported"},
                {"counts", Json{{"input_tokens", 100}, {"cached_input_tokens", 40}, {"cache_write_input_tokens", 0},
                                {"output_tokens", 20}, {"reasoning_output_tokens", 5}, {"total_tokens", 120}}},
                {"max_step_input_tokens", 100}, {"mixed_models", false}, {"segments", 1}};
}

Json ingest(const Json &row)
{
    return Json{{"protocol", 1}, {"requests", Json::array({row})}};
}

// Requests sent at once, each answered (or not) on its own: what a relay killed in their
// midst answered for.
class Burst
{
public:
    explicit Burst(const LocalRelayProgram &relay)
        : _relay(relay)
    {
    }

    void post(const QString &path, const Json &body, const QString &bearer, std::string mark)
    {
        QNetworkRequest request(_relay.base().resolved(QUrl(path.mid(1))));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setCaCertificates(configuration.caCertificates() + _relay.authority());
        request.setSslConfiguration(configuration);
        QNetworkReply *reply = _manager.post(request, compactJsonBytes(body));
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply, mark] {
            ++_ended;
            if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200)
                _answered.push_back({mark, tryParseJson(reply->readAll())});
            reply->deleteLater();
        });
        ++_sent;
    }
    int sent() const { return _sent; }
    int ended() const { return _ended; }
    const std::vector<std::pair<std::string, Json>> &answered() const { return _answered; }

private:
    const LocalRelayProgram &_relay;
    QNetworkAccessManager _manager;
    int _sent = 0;
    int _ended = 0;
    std::vector<std::pair<std::string, Json>> _answered;
};

class LocalRelayDatabaseTest : public testing::Test
{
protected:
    // A registered account signed in from a device of the key: its session.
    Json account(const QString &name, const RelayDeviceKey &key) { return relay.client().account(name, kPassword, key); }
    // Binds the session's device to the key's installation, as a device does after its
    // first sign-in.
    void bind(const Json &session, const RelayDeviceKey &key)
    {
        const LocalRelayClient client = relay.client();
        const QString request = randomId("bind-");
        const Json challenge = Json{{"purpose", "bind"}, {"device_id", toStd(sessionDevice(session))}, {"request_id", toStd(request)},
                                    {"result_key_hash", signing::sha256Hex("result")}, {"public_key", toStd(key.publicKey())}};
        const RelayAnswer context = client.call("POST", "/api/auth/installations/challenge", challenge, sessionToken(session));
        ASSERT_EQ(context.status, 200) << context.raw.constData();
        const Json proof = signing::signObject(key.seed, context.body["context"]);
        const RelayAnswer bound = client.call("POST", "/api/auth/installations/bind",
                                              Json{{"request_id", toStd(request)}, {"proof", proof}}, sessionToken(session));
        ASSERT_EQ(bound.status, 200) << bound.raw.constData();
    }
    // Whether the relay would restore the device from its installation key. The question
    // is asked under one request id, so that each asking replaces the last instead of
    // holding one more of the account's places for sign-ins under way.
    int restorable(const Json &owner, const QString &target)
    {
        const Json challenge = Json{{"purpose", "restore"}, {"device_id", toStd(target)}, {"request_id", "restore-check"},
                                    {"result_key_hash", signing::sha256Hex("result")}};
        return relay.client().call("POST", "/api/auth/installations/challenge", challenge, sessionToken(owner)).status;
    }

    TempDir root;
    QString folder = root.file(QStringLiteral("local-relay"));
    LocalRelayProgram relay{folder};
};

} // namespace

TEST_F(LocalRelayDatabaseTest, AKilledRelayStartsAgainWithEveryChangeItAnsweredFor)
{
    ASSERT_TRUE(relay.start());
    const LocalRelayClient client = relay.client();
    const RelayDeviceKey hostKey;
    const Json owner = account(QStringLiteral("mila"), hostKey);
    const Json other = account(QStringLiteral("oleg"), RelayDeviceKey());
    const QString host = sessionDevice(owner);

    // Devices: a phone approved by the owner's computer, the computer renamed.
    const std::optional<Json> phone = client.signIn(QStringLiteral("mila"), kPassword, RelayDeviceKey());
    ASSERT_TRUE(phone);
    ASSERT_EQ(client.call("POST", "/api/devices/" + sessionDevice(*phone) + "/approve", Json::object(), sessionToken(owner)).status, 200);
    ASSERT_EQ(client.call("POST", "/api/devices/" + host + "/settings", Json{{"name", "Домашний"}}, sessionToken(owner)).status, 200);
    // Accounts: a password changed; sessions: one signed out.
    const QString newPassword = QStringLiteral("Новый-пароль-22");
    ASSERT_EQ(client.call("POST", "/api/auth/password",
                          Json{{"current_password", toStd(kPassword)}, {"new_password", toStd(newPassword)}}, sessionToken(other)).status, 200);
    const std::optional<Json> leaving = client.signIn(QStringLiteral("mila"), kPassword, RelayDeviceKey());
    ASSERT_TRUE(leaving);
    ASSERT_EQ(client.call("POST", "/api/logout", Json::object(), sessionToken(*leaving)).status, 200);
    // A renewal used: its successor is what is kept.
    const std::optional<Json> renewed = client.renew(owner, hostKey);
    ASSERT_TRUE(renewed);
    const QString mine = sessionToken(*renewed);

    // A conversation made current, a job its host has taken.
    std::unique_ptr<LocalRelayClient::Channel> channel = client.channel(mine);
    ASSERT_TRUE(channel->ready());
    channel->send(Json{{"type", "snapshot"}, {"projects", Json::array({Json{{"id", "p1"}, {"name", "site"}}})}});
    ASSERT_TRUE(spinUntil([&] { return client.call("GET", "/api/hosts/" + host + "/view", std::nullopt, mine).status == 200; }));
    const RelayAnswer resolved = client.call("GET", "/api/conversations/resolve?host_id=" + host + "&project_id=p1", std::nullopt, mine);
    ASSERT_EQ(resolved.status, 200);
    const QString conversation = jsonString(resolved.body, "conversation_id");
    const RelayAnswer selected = client.call("POST", "/api/conversations/" + conversation + "/select", Json{{"request_id", "sel-1"}}, mine);
    ASSERT_EQ(selected.status, 200);
    const RelayAnswer posted = client.call("POST", "/api/conversations/" + conversation + "/commands",
                                           Json{{"text", "Проверь"}, {"command_id", "cmd-0"}}, mine);
    ASSERT_EQ(posted.status, 200);
    const QString job = jsonString(posted.body, "job_id");
    channel->send(Json{{"type", "job_state"}, {"job_id", toStd(job)}, {"state", "running"}});
    ASSERT_TRUE(spinUntil([&] { return client.call("GET", "/api/jobs", std::nullopt, mine).body[0]["state"] == "running"; }));

    // Transfers: one uploaded, one announced and still to upload.
    const QByteArray file = "содержимое файла";
    const Json announce = Json{{"host_id", toStd(host)}, {"direction", "to_host"}, {"name", "a.txt"}, {"size", file.size()},
                               {"sha256", signing::sha256Hex(file.toStdString())}};
    const RelayAnswer uploaded = client.call("POST", "/api/transfers", announce, mine);
    ASSERT_EQ(uploaded.status, 200);
    ASSERT_EQ(client.raw("PUT", "/api/transfers/" + jsonString(uploaded.body, "id") + "/content", file, mine,
                         "application/octet-stream").status, 200);
    const RelayAnswer waiting = client.call("POST", "/api/transfers", announce, mine);
    ASSERT_EQ(waiting.status, 200);

    // A sign-in begun and not yet finished.
    const RelayDeviceKey laterKey;
    const std::string resultKey = signing::randomBytes(32);
    const Json begin = LocalRelayClient::begin(laterKey, QStringLiteral("mila"), kPassword, randomId("remember-"), resultKey);
    const RelayAnswer begun = client.call("POST", "/api/auth/remembered/login/begin", begin);
    ASSERT_EQ(begun.status, 200);

    // A burst of usage rows and commands, killed in its midst.
    Burst burst(relay);
    for (int i = 0; i < 150; ++i) {
        const std::string row = signing::sha256Hex("row-" + std::to_string(i));
        burst.post(QStringLiteral("/api/usage/ingest"), ingest(usageRow(row)), mine, "row " + row);
        const std::string command = "cmd-" + std::to_string(i + 1);
        burst.post(QStringLiteral("/api/conversations/") + conversation + QStringLiteral("/commands"),
                   Json{{"text", "ещё"}, {"command_id", command}}, mine, "job " + command);
    }
    ASSERT_TRUE(spinUntil([&] { return burst.answered().size() >= 12; }, 60000));
    relay.kill();
    spinUntil([&] { return burst.ended() == burst.sent(); }, 10000);
    ASSERT_LT(int(burst.answered().size()), burst.sent()) << "the kill came in the midst of the burst";

    ASSERT_TRUE(relay.start()) << relay.errors().constData();
    const LocalRelayClient again = relay.client();
    const RelayAnswer me = again.call("GET", "/api/me", std::nullopt, mine);
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.body["trusted"], true);
    EXPECT_EQ(again.call("GET", "/api/me", std::nullopt, sessionToken(*phone)).body["trusted"], true) << "the approval";
    EXPECT_EQ(again.call("GET", "/api/me", std::nullopt, sessionToken(*leaving)).status, 401) << "the sign-out";
    const Json devices = again.call("GET", "/api/devices", std::nullopt, mine).body["items"];
    ASSERT_TRUE(devices.is_array());
    EXPECT_EQ(devices.size(), 3u) << "the computer, the phone and the signed-out one";
    const auto renamed = std::find_if(devices.begin(), devices.end(), [&](const Json &each) { return each["id"] == toStd(host); });
    ASSERT_NE(renamed, devices.end());
    EXPECT_EQ((*renamed)["name"], "Домашний");
    RelayAnswer refused;
    EXPECT_FALSE(again.signIn(QStringLiteral("oleg"), kPassword, RelayDeviceKey(), &refused)) << "the old password";
    EXPECT_TRUE(again.signIn(QStringLiteral("oleg"), newPassword, RelayDeviceKey())) << "the new password";
    EXPECT_TRUE(again.renew(*renewed, hostKey)) << "the renewal";

    const RelayAnswer current = again.call("GET", "/api/conversations/current", std::nullopt, mine);
    EXPECT_EQ(current.status, 200);
    EXPECT_EQ(jsonString(current.body, "conversation_id"), conversation);
    EXPECT_EQ(current.body["selection_revision"], selected.body["selection_revision"]);
    const Json jobs = again.call("GET", "/api/jobs", std::nullopt, mine).body;
    ASSERT_TRUE(jobs.is_array());
    EXPECT_EQ(jobs[0]["id"], toStd(job));
    EXPECT_EQ(jobs[0]["state"], "running");
    EXPECT_FALSE(jobs[0].contains("_user") || jobs[0].contains("_network")) << "who holds a job is the relay's own";
    std::set<std::string> kept;
    for (const Json &each : jobs)
        kept.insert(each.value("command_id", std::string()));
    for (const auto &[mark, answer] : burst.answered()) {
        if (mark.starts_with("job ")) {
            EXPECT_TRUE(kept.count(mark.substr(4))) << mark;
        } else {
            EXPECT_EQ(again.call("GET", "/api/usage/receipt/" + QString::fromStdString(mark.substr(4)), std::nullopt, mine).status, 200)
                << mark;
        }
    }
    // A job made after the restart (its host back on line) is a new one, never one of the kept.
    std::unique_ptr<LocalRelayClient::Channel> back = again.channel(mine);
    ASSERT_TRUE(back->ready());
    back->send(Json{{"type", "snapshot"}, {"projects", Json::array({Json{{"id", "p1"}, {"name", "site"}}})}});
    ASSERT_TRUE(spinUntil([&] { return again.call("GET", "/api/hosts/" + host + "/view", std::nullopt, mine).status == 200; }));
    const RelayAnswer later = again.call("POST", "/api/conversations/" + conversation + "/commands",
                                         Json{{"text", "после"}, {"command_id", "cmd-after"}}, mine);
    ASSERT_EQ(later.status, 200);
    for (const Json &each : jobs)
        EXPECT_NE(each["id"], later.body["job_id"]);

    EXPECT_EQ(again.raw("GET", "/api/transfers/" + jsonString(uploaded.body, "id") + "/content", QByteArray(), mine).raw, file);
    EXPECT_EQ(again.raw("PUT", "/api/transfers/" + jsonString(waiting.body, "id") + "/content", file, mine,
                        "application/octet-stream").status, 200)
        << "an announced transfer is uploaded after the restart";

    const Json finish = Json{{"request_id", begin["request_id"]}, {"auth_secret", begin["auth_secret"]},
                             {"proof", signing::signObject(laterKey.seed, begun.body["context"])},
                             {"result_key", signing::base64UrlEncode(resultKey)}};
    const RelayAnswer finished = again.call("POST", "/api/auth/remembered/finish", finish);
    EXPECT_EQ(finished.status, 200) << "the sign-in begun before the kill finishes after it";
}

// What a caller held before a kill it still holds after it: an account that filled its
// share of sign-ins under way is refused the next one after the restart as before (and
// another account is not), and a renewal begun before the kill is the one a new begin
// with the same refresh token replaces after it.
TEST_F(LocalRelayDatabaseTest, SharesAndRenewalsUnderWayOutliveAKill)
{
    ASSERT_TRUE(relay.start());
    const LocalRelayClient client = relay.client();
    const RelayDeviceKey ownerKey;
    const Json owner = account(QStringLiteral("mila"), ownerKey);
    const RelayDeviceKey fillerKey;
    const Json filler = account(QStringLiteral("oleg"), fillerKey);
    const auto bindBegin = [&](const LocalRelayClient &through) {
        Json body = LocalRelayClient::begin(fillerKey, QString(), QString(), randomId("bind-"), signing::randomBytes(32));
        body["device_id"] = toStd(sessionDevice(filler));
        return through.call("POST", "/api/auth/remembered/bind/begin", body, sessionToken(filler));
    };
    // A sign-in that finished only keeps its answer: each refusal first lets one of the
    // user's go, so the share is full once more refusals came in a row than the two
    // sign-ins above left.
    int held = 0;
    int refusedInARow = 0;
    for (int attempt = 0; attempt < 1000 && refusedInARow < 3; ++attempt) {
        const RelayAnswer begun = bindBegin(client);
        ASSERT_TRUE(begun.status == 200 || begun.status == 503) << begun.status << ' ' << begun.raw.constData();
        held += begun.status == 200;
        refusedInARow = begun.status == 503 ? refusedInARow + 1 : 0;
    }
    ASSERT_EQ(refusedInARow, 3) << "the account's share of sign-ins under way fills";
    ASSERT_GT(held, 0);

    // A renewal begun and not finished: its request and its result key.
    const auto renewalBegin = [&](const LocalRelayClient &through, const std::string &resultKey) {
        Json body = LocalRelayClient::begin(ownerKey, QString(), QString(), randomId("renew-"), resultKey);
        body.erase("username");
        body.erase("password");
        body["auth_secret"] = owner["refresh_token"];
        body["device_id"] = toStd(sessionDevice(owner));
        const RelayAnswer begun = through.call("POST", "/api/auth/remembered/refresh/begin", body);
        EXPECT_EQ(begun.status, 200) << begun.raw.constData();
        return std::pair{body, begun.body["context"]};
    };
    const auto renewalFinish = [&](const LocalRelayClient &through, const std::pair<Json, Json> &begun,
                                   const std::string &resultKey) {
        const Json finish = Json{{"request_id", begun.first["request_id"]}, {"auth_secret", begun.first["auth_secret"]},
                                 {"proof", signing::signObject(ownerKey.seed, begun.second)},
                                 {"result_key", signing::base64UrlEncode(resultKey)}};
        return through.call("POST", "/api/auth/remembered/finish", finish).status;
    };
    const std::string firstKey = signing::randomBytes(32);
    const std::pair<Json, Json> first = renewalBegin(client, firstKey);

    relay.kill();
    ASSERT_TRUE(relay.start()) << relay.errors().constData();
    const LocalRelayClient again = relay.client();
    EXPECT_EQ(bindBegin(again).status, 503) << "the share filled before the kill is still full";
    const RelayAnswer others = again.call("POST", "/api/auth/remembered/bind/begin",
                                          [&] {
                                              Json body = LocalRelayClient::begin(ownerKey, QString(), QString(),
                                                                                  randomId("bind-"), signing::randomBytes(32));
                                              body["device_id"] = toStd(sessionDevice(owner));
                                              return body;
                                          }(),
                                          sessionToken(owner));
    EXPECT_EQ(others.status, 200) << "another account's share is its own: " << others.raw.constData();

    const std::string secondKey = signing::randomBytes(32);
    const std::pair<Json, Json> second = renewalBegin(again, secondKey);
    EXPECT_EQ(renewalFinish(again, first, firstKey), 404) << "the renewal begun before the kill was replaced";
    EXPECT_EQ(renewalFinish(again, second, secondKey), 200) << "the one begun after it renews";
}

// The files an older relay kept, in the form it wrote them, are taken in once and put
// aside: a copy put back (as a crash before the put-aside would leave it) is not taken in
// again, and nothing of either is lost.
TEST_F(LocalRelayDatabaseTest, TheOlderFilesAreTakenInOnceAndPutAside)
{
    QDir().mkpath(folder);
    const std::string salt = "0123456789abcdef";
    QByteArray hash(32, '\0');
    const QByteArray secret = kPassword.toUtf8();
    PKCS5_PBKDF2_HMAC(secret.constData(), int(secret.size()), reinterpret_cast<const unsigned char *>(salt.data()),
                      int(salt.size()), 100000, EVP_sha256(), int(hash.size()), reinterpret_cast<unsigned char *>(hash.data()));
    const std::string session = "tok-" + signing::sha256Hex("older");
    const std::string refresh = "refresh-" + signing::sha256Hex("older");
    const RelayDeviceKey hostKey;
    const RelayDeviceKey installationKey;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const Json host = Json{{"id", "device-older"}, {"name", "Старый"}, {"platform", "linux"}, {"kind", "host"},
                           {"trusted", true}, {"_owner", true}, {"access_state", "active"}, {"revoked", false},
                           {"lifecycle_generation", 0}, {"_network", "net-older"}, {"_public_key", toStd(hostKey.publicKey())}};
    const Json state = Json{
        {"schema", 2},
        {"accounts",
         Json{{"users", Json::array({Json{{"name", "mila"}, {"salt", QByteArray::fromStdString(salt).toBase64().toStdString()},
                                          {"hash", hash.toBase64().toStdString()}, {"network", "net-older"}}})},
              {"sessions", Json::array({Json{{"device_id", "device-older"}, {"network_id", "net-older"}, {"username", "mila"},
                                             {"trusted", true}, {"created", now}, {"hash", signing::sha256Hex(session)}}})},
              {"refresh", Json::array({Json{{"session", signing::sha256Hex(session)}, {"device_id", "device-older"},
                                            {"username", "mila"}, {"public_key", toStd(hostKey.publicKey())},
                                            {"expires", now + 3600}, {"hash", signing::sha256Hex(refresh)}}})},
              {"installations", Json::array({Json{{"device", "device-older"}, {"key", toStd(installationKey.publicKey())}}})}}},
        {"devices", Json::array({host})}};
    const std::string row = signing::sha256Hex("older row");
    const Json usage = Json{{"schema", 1},
                            {"rows", Json::array({Json{{"network", "net-older"}, {"username", "mila"}, {"device", "device-older"},
                                                       {"record", usageRow(row)}}})}};
    const QByteArray stateBytes = compactJsonBytes(state);
    const QByteArray usageBytes = compactJsonBytes(usage);
    root.write(QStringLiteral("local-relay/relay-state.json"), stateBytes);
    root.write(QStringLiteral("local-relay/usage-records.json"), usageBytes);

    ASSERT_TRUE(relay.start()) << relay.errors().constData();
    const LocalRelayClient client = relay.client();
    const QString older = QString::fromStdString(session);
    const RelayAnswer me = client.call("GET", "/api/me", std::nullopt, older);
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(me.body["network_id"], "net-older");
    EXPECT_EQ(client.call("GET", "/api/devices", std::nullopt, older).body["items"][0]["name"], "Старый");
    EXPECT_EQ(client.call("GET", "/api/usage/receipt/" + QString::fromStdString(row), std::nullopt, older).status, 200);
    EXPECT_EQ(restorable(Json{{"token", session}}, QStringLiteral("device-older")), 200) << "the installation key";
    EXPECT_TRUE(client.renew(Json{{"refresh_token", refresh}, {"device", Json{{"id", "device-older"}}}}, hostKey))
        << "the renewal";
    const std::optional<Json> signedIn = client.signIn(QStringLiteral("mila"), kPassword, RelayDeviceKey());
    ASSERT_TRUE(signedIn) << "the password, checked against the older hash";

    // Put aside whole, under a name that is never read.
    EXPECT_FALSE(QFile::exists(root.file(QStringLiteral("local-relay/relay-state.json"))));
    EXPECT_FALSE(QFile::exists(root.file(QStringLiteral("local-relay/usage-records.json"))));
    EXPECT_EQ(root.read(QStringLiteral("local-relay/relay-state.json.imported")), stateBytes);
    EXPECT_EQ(root.read(QStringLiteral("local-relay/usage-records.json.imported")), usageBytes);

    // Signed out since; the older file put back is not taken in again.
    ASSERT_EQ(client.call("POST", "/api/logout", Json::object(), older).status, 200);
    relay.stop();
    root.write(QStringLiteral("local-relay/relay-state.json"), stateBytes);
    ASSERT_TRUE(relay.start()) << relay.errors().constData();
    EXPECT_EQ(relay.client().call("GET", "/api/me", std::nullopt, older).status, 401);
    EXPECT_EQ(relay.client().call("GET", "/api/me", std::nullopt, sessionToken(*signedIn)).status, 200);
    EXPECT_FALSE(QFile::exists(root.file(QStringLiteral("local-relay/relay-state.json"))));
    EXPECT_EQ(root.read(QStringLiteral("local-relay/relay-state.json.imported")), stateBytes) << "the first copy stays";
    EXPECT_EQ(QDir(folder).entryList({QStringLiteral("relay-state.json.imported*")}, QDir::Files).size(), 2)
        << "and so does the second";
}

// A relay that let accounts share a network kept that network's current conversation under
// an empty network name. Such a row is nobody's: the relay starts, sets nothing aside for
// it and drops it, while a network's own selection is kept.
TEST_F(LocalRelayDatabaseTest, ASelectionKeptForNoNetworkIsDroppedAtStart)
{
    ASSERT_TRUE(relay.start());
    relay.stop();
    {
        RelayDatabaseBeside database(folder);
        ASSERT_TRUE(database.run(QStringLiteral(
            "INSERT INTO selections (id, body) VALUES ('', '{\"current\":\"conv-host-1-site\",\"revision\":7,\"last\":\"r-1\"}'), "
            "('net-kept', '{\"current\":\"conv-host-2-site\",\"revision\":3,\"last\":\"r-2\"}')")));
    }
    ASSERT_TRUE(relay.start()) << relay.errors().constData();
    const QString file = folder + QStringLiteral("/relay.sqlite");
    const auto ids = [&] {
        std::set<std::string> kept;
        for (const Json &row : relayRows(file, "selections"))
            kept.insert(jsonText(row, "id"));
        return kept;
    };
    EXPECT_TRUE(spinUntil([&] { return !ids().count(""); })) << "the row of no network is dropped";
    EXPECT_EQ(ids(), std::set<std::string>{"net-kept"});
    EXPECT_TRUE(relayRows(file, "aside").empty()) << "nothing is set aside for it";
    EXPECT_FALSE(relay.client().account(QStringLiteral("after"), kPassword, RelayDeviceKey()).empty())
        << "the relay serves after it";
}

// Devices signed in, bound and forgotten again and again: each forgotten one's
// installation key goes with it, also from the database, and stays gone after a restart.
TEST_F(LocalRelayDatabaseTest, AForgottenDeviceLeavesNoInstallationKeyBehind)
{
    ASSERT_TRUE(relay.start());
    const LocalRelayClient client = relay.client();
    const RelayDeviceKey ownerKey;
    const Json owner = account(QStringLiteral("mila"), ownerKey);
    bind(owner, ownerKey);
    for (int round = 0; round < 40; ++round) {
        const RelayDeviceKey key;
        const std::optional<Json> newcomer = client.signIn(QStringLiteral("mila"), kPassword, key);
        ASSERT_TRUE(newcomer) << round;
        bind(*newcomer, key);
        ASSERT_EQ(restorable(owner, sessionDevice(*newcomer)), 200) << round;
        ASSERT_EQ(client.call("POST", "/api/devices/" + sessionDevice(*newcomer) + "/lifecycle", Json{{"action", "forget"}}, sessionToken(owner)).status, 200);
        EXPECT_EQ(restorable(owner, sessionDevice(*newcomer)), 404) << round;
    }
    EXPECT_EQ(RelayDatabaseBeside(folder).rows("installations"), 1) << "only the owner's computer's key";
    EXPECT_LE(RelayDatabaseBeside(folder).rows("devices"), 32);
    relay.kill();
    ASSERT_TRUE(relay.start());
    EXPECT_EQ(RelayDatabaseBeside(folder).rows("installations"), 1);
    EXPECT_EQ(restorable(owner, sessionDevice(owner)), 200);
}

// A device whose record could not be read back (set aside at start) while its installation
// key was kept: restoring that installation gives a session, but never a trusted one, as
// only the device list knows which devices were approved.
TEST_F(LocalRelayDatabaseTest, AnInstallationWhoseDeviceRecordWasSetAsideComesBackUntrusted)
{
    ASSERT_TRUE(relay.start());
    const LocalRelayClient client = relay.client();
    const RelayDeviceKey computerKey, phoneKey;
    const Json computer = account(QStringLiteral("mila"), computerKey);
    ASSERT_TRUE(jsonIsTrue(jsonMember(computer, "device"), "trusted")) << "the account's first device is trusted";
    bind(computer, computerKey);
    const std::optional<Json> phone = client.signIn(QStringLiteral("mila"), kPassword, phoneKey);
    ASSERT_TRUE(phone);
    relay.stop();
    ASSERT_TRUE(RelayDatabaseBeside(folder).run(
        QStringLiteral("UPDATE devices SET body = '{\"id\":' WHERE id = '%1'").arg(sessionDevice(computer))));
    ASSERT_TRUE(relay.start()) << relay.errors().constData();

    const std::string resultKey = signing::randomBytes(32);
    const Json challenge{{"purpose", "restore"}, {"device_id", toStd(sessionDevice(computer))}, {"request_id", "restore-aside"},
                         {"result_key_hash", signing::sha256Hex(resultKey)}};
    const RelayAnswer context = client.call("POST", "/api/auth/installations/challenge", challenge, sessionToken(*phone));
    ASSERT_EQ(context.status, 200) << context.raw.constData();
    const RelayAnswer restored = client.call("POST", "/api/auth/installations/restore",
        Json{{"request_id", "restore-aside"}, {"proof", signing::signObject(computerKey.seed, context.body["context"])},
             {"result_key", signing::base64UrlEncode(resultKey)}});
    ASSERT_EQ(restored.status, 200) << restored.raw.constData();
    const QString associated = QString::fromStdString(signing::sha256Hex((sessionDevice(*phone) + QStringLiteral("|restore-aside")).toStdString()))
        + QLatin1Char('|') + jsonString(restored.body, "request_hash");
    const Json session = decryptIdentityResult(jsonString(restored.body, "encrypted_result"),
                                               QString::fromStdString(signing::base64UrlEncode(resultKey)), associated);
    ASSERT_EQ(sessionDevice(session), sessionDevice(computer)) << session.dump();
    EXPECT_EQ(jsonMember(session, "device").value("trusted", Json()), Json(false)) << session.dump();
    EXPECT_EQ(client.call("GET", "/api/me", std::nullopt, sessionToken(session)).body["trusted"], false);
}

// The database, its log and its index, and the file of transfers' contents, are the
// owner's alone; a link or a folder put where one of them belongs is refused and left as
// it is.
TEST_F(LocalRelayDatabaseTest, TheDatabaseIsItsOwnersAlone)
{
    ASSERT_TRUE(relay.start());
    account(QStringLiteral("mila"), RelayDeviceKey());
    EXPECT_EQ(modeOf(folder), 0700);
    for (const char *name : {"relay.sqlite", "relay.sqlite-wal", "relay.sqlite-shm", "contents.sqlite"})
        EXPECT_EQ(modeOf(folder + QLatin1Char('/') + QLatin1String(name)), 0600) << name;
    relay.stop();

    // A database left readable by others is made the owner's again.
    ::chmod(QFile::encodeName(folder + QStringLiteral("/relay.sqlite")).constData(), 0644);
    ASSERT_TRUE(relay.start());
    EXPECT_EQ(modeOf(folder + QStringLiteral("/relay.sqlite")), 0600);
    relay.stop();

    const QString elsewhere = root.file(QStringLiteral("elsewhere"));
    root.write(QStringLiteral("elsewhere"), "not the relay's");
    struct Case
    {
        const char *name;
        bool folder;   // a folder instead of a link
    };
    for (const Case &planted : {Case{"relay.sqlite", false}, Case{"relay.sqlite-wal", false}, Case{"relay.sqlite-shm", false},
                                Case{"relay.sqlite", true}, Case{"contents.sqlite", false}, Case{"contents.sqlite-wal", false},
                                Case{"contents.sqlite", true}}) {
        TempDir other;
        const QString place = other.file(QStringLiteral("local-relay"));
        QDir().mkpath(place);
        const QString path = place + QLatin1Char('/') + QLatin1String(planted.name);
        if (planted.folder)
            QDir().mkpath(path);
        else
            QFile::link(elsewhere, path);
        LocalRelayProgram refused(place);
        EXPECT_FALSE(refused.start()) << planted.name;
        EXPECT_EQ(refused.exitCode(), 1) << planted.name;
        EXPECT_EQ(root.read(QStringLiteral("elsewhere")), "not the relay's") << planted.name;
        EXPECT_EQ(QFileInfo(path).isSymLink(), !planted.folder) << planted.name;
    }
}

// An older usage file that cannot be read is kept aside as it was (the devices send their
// rows again), and the relay starts; a damaged older state file, which holds accounts no
// device can send again, stops the start and is left in place.
TEST_F(LocalRelayDatabaseTest, DamagedOlderFilesAreKeptAsTheyWere)
{
    QDir().mkpath(folder);
    root.write(QStringLiteral("local-relay/usage-records.json"), "{not json");
    ASSERT_TRUE(relay.start()) << relay.errors().constData();
    EXPECT_EQ(root.read(QStringLiteral("local-relay/usage-records.json.damaged")), "{not json");
    relay.stop();

    TempDir other;
    other.write(QStringLiteral("relay-state.json"), "{not json");
    LocalRelayProgram refused(other.path());
    EXPECT_FALSE(refused.start());
    EXPECT_EQ(refused.exitCode(), 1);
    EXPECT_EQ(other.read(QStringLiteral("relay-state.json")), "{not json");
}
