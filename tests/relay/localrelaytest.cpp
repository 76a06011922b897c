// This computer's relay as a relay of real accounts (what `make run` starts): each account a
// network of its own whose first device is trusted, passwords never kept in the clear,
// approvals only from a trusted device of the same network, sessions checked, and all of it
// kept across a restart through its database. Spoken to over real HTTP.

#include "localrelay/authroutes.h"
#include "localrelay/deviceroutes.h"
#include "localrelay/localauthority.h"
#include "localrelay/ownerrecoveryroutes.h"
#include "localrelay/peeruser.h"
#include "localrelay/relaystore.h"
#include "localrelay/relaytables.h"
#include "localrelay/relayserver.h"
#include "localrelayclient.h"
#include "relay-standin/authstandin.h"
#include "relay-standin/relaystandin.h"
#include "runsync.h"
#include "tempdir.h"

#include <QDateTime>
#include <QFile>
#include <QSslCertificate>
#include <QTcpServer>
#include <QTcpSocket>
#include <unistd.h>
#include <QSslCertificateExtension>
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <stdexcept>

using namespace tessary;
using namespace tessary::localrelay;
using namespace tessary::test;

namespace {

// One relay of real accounts, as the program "tessary-relay" assembles it, over real HTTP.
struct LocalRelay
{
    explicit LocalRelay(const QString &folder)
        : store(folder, relay)
    {
        relay.setSessionCheck([this](const QString &token) { return auth.hasSession(token); });
        auth.assignDevice = [this](const QString &network, const Json &begin, std::function<void(AuthRoutes::Assigned)> done) {
            done(devices.choose(network, begin, QString()));
        };
        auth.adoptDevice = [this](const QString &network, const Json &begin, const QString &device) {
            return devices.adopt(network, begin, device);
        };
        RelayTables(store, RelayTables::Families{relay, auth, devices}).load(folder);
        port = relay.start();
        client = std::make_unique<LocalRelayClient>(relay.base());
    }
    RelayAnswer call(const QByteArray &method, const QString &path, std::optional<Json> body = std::nullopt,
                     const QString &token = {})
    {
        return client->call(method, path, body, token);
    }
    Json begin(const QString &key) const
    {
        return Json{{"public_key", toStd(key)}, {"device_name", "Рабочий"}, {"device_kind", "host"}};
    }
    QString token(const std::optional<Json> &session) const { return session ? jsonString(*session, "token") : QString(); }

    RelayStandin relay;
    AuthStandin auth{relay, AuthStandin::Networks::Own};
    DeviceRoutes devices{relay, auth};
    OwnerRecoveryRoutes recovery{relay, auth, &devices};
    RelayStore store;
    quint16 port = 0;
    std::unique_ptr<LocalRelayClient> client;
};

// What the relay keeps on the disk: its database and the database's log.
QByteArray fileOf(const TempDir &folder)
{
    QByteArray kept;
    for (const char *name : {"relay.sqlite", "relay.sqlite-wal"}) {
        QFile file(folder.file(name));
        if (file.open(QIODevice::ReadOnly))
            kept += file.readAll();
    }
    return kept;
}

} // namespace

TEST(LocalRelay, AccountsAreNetworksOfTheirOwnAndSurviveARestart)
{
    TempDir folder;
    QString ownerToken;
    QString network;
    {
        LocalRelay relay(folder.path());
        ASSERT_NE(relay.port, 0);
        EXPECT_EQ(relay.call("POST", "/api/register", Json{{"username", "mila"}, {"password", "Пароль-один-1"}}).status, 201);
        EXPECT_EQ(relay.call("POST", "/api/register", Json{{"username", "oleg"}, {"password", "Пароль-два-22"}}).status, 201);
        // A taken name is told only to a well-formed form (a short password is refused
        // as such, whoever has the name).
        EXPECT_EQ(relay.call("POST", "/api/register", Json{{"username", "mila"}, {"password", "другой-пароль-3"}}).status, 409);
        EXPECT_EQ(relay.call("POST", "/api/register", Json{{"username", "mila"}, {"password", "другой"}}).status, 422);
        network = relay.auth.networkOf("mila");
        EXPECT_TRUE(network.startsWith("net-"));
        EXPECT_NE(network, relay.auth.networkOf("oleg"));

        // The first device of a network is its owner's; the same key is the same device.
        const AuthRoutes::Assigned first = relay.devices.assign(network, relay.begin("key-A"), QStringLiteral("host-9"));
        EXPECT_EQ(first.device, "host-9");
        EXPECT_TRUE(first.trusted);
        EXPECT_EQ(relay.devices.assign(network, relay.begin("key-A"), QString()).device, "host-9");
        const AuthRoutes::Assigned second = relay.devices.assign(network, relay.begin("key-B"), QString());
        EXPECT_FALSE(second.trusted);
        EXPECT_NE(second.device, first.device);
        EXPECT_TRUE(relay.devices.assign(relay.auth.networkOf("oleg"), relay.begin("key-C"), QString()).trusted);

        // Only a trusted device of that network approves another; every other path wants a session.
        ownerToken = relay.auth.issueSession(first.device, true, "mila");
        const QString newcomer = relay.auth.issueSession(second.device, false, "mila");
        const QString stranger = relay.auth.issueSession("device-x", true, "oleg");
        EXPECT_EQ(relay.call("GET", "/api/devices").status, 401);
        EXPECT_EQ(relay.call("POST", "/api/devices/" + second.device + "/approve", Json::object(), newcomer).status, 403);
        EXPECT_EQ(relay.call("POST", "/api/devices/" + second.device + "/approve", Json::object(), stranger).status, 404)
            << "another account does not even see the device";
        EXPECT_EQ(relay.call("POST", "/api/devices/" + second.device + "/approve", Json::object(), ownerToken).status, 200);
        const RelayAnswer listed = relay.call("GET", "/api/devices", std::nullopt, ownerToken);
        ASSERT_EQ(listed.status, 200);
        ASSERT_EQ(listed.body["items"].size(), 2u) << "only this network's devices";
        for (const Json &item : listed.body["items"]) {
            EXPECT_TRUE(item["trusted"].get<bool>());
            EXPECT_FALSE(item.contains("_public_key")) << "the relay's own members are never shown";
        }
        EXPECT_EQ(relay.call("GET", "/api/me", std::nullopt, newcomer).body["trusted"], true);
    }

    // The database holds no password, is private, and brings everything back.
    QFile file(folder.file("relay.sqlite"));
    ASSERT_TRUE(file.exists());
    const QByteArray saved = fileOf(folder);
    EXPECT_TRUE(saved.contains("mila"));
    EXPECT_FALSE(saved.contains("Пароль-один-1"));
    EXPECT_EQ(file.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    LocalRelay again(folder.path());
    EXPECT_TRUE(again.auth.hasUser("mila"));
    EXPECT_EQ(again.auth.networkOf("mila"), network);
    EXPECT_EQ(again.call("GET", "/api/me", std::nullopt, ownerToken).status, 200) << "a session outlives the restart";
    EXPECT_EQ(again.call("GET", "/api/devices", std::nullopt, ownerToken).body["items"].size(), 2u);
    RelayAnswer refused;
    EXPECT_FALSE(again.client->signIn("mila", "неверный пароль", RelayDeviceKey(), &refused));
    EXPECT_EQ(refused.status, 401);
    EXPECT_TRUE(again.client->signIn("mila", "Пароль-один-1", RelayDeviceKey())) << "the password is checked against its hash";
}

TEST(LocalRelay, ItsAuthorityIsKeptAndMaySignOnlyForThisComputer)
{
    TempDir folder;
    const LocalAuthority first = LocalAuthority::loadOrCreate(folder.file("relay"));
    const LocalAuthority second = LocalAuthority::loadOrCreate(folder.file("relay"));
    ASSERT_EQ(first.caFile, second.caFile);
    const QList<QSslCertificate> authority = QSslCertificate::fromPath(first.caFile);
    ASSERT_EQ(authority.size(), 1);
    EXPECT_EQ(QSslCertificate::fromPath(second.caFile).first(), authority.first()) << "kept, not made anew";
    EXPECT_NE(first.serverCertificate, second.serverCertificate) << "a fresh server certificate each start";
    EXPECT_EQ(QFile(folder.file("relay/authority-key.pem")).permissions() & (QFile::ReadGroup | QFile::ReadOther),
              QFile::Permissions());
    bool constrained = false;
    for (const QSslCertificateExtension &extension : authority.first().extensions())
        constrained = constrained || extension.oid() == QStringLiteral("2.5.29.30");
    EXPECT_TRUE(constrained) << "name constraints: 127.0.0.1 and localhost only";
}

// A session ends at its "access_expires"; its refresh token renews it once, for the key
// that signed in only; the state file keeps no token in the clear, and an older file that
// did still loads (its tokens hashed on the next write). A logged-out session's renewal is
// refused, not a failure of the relay.
TEST(LocalRelay, SessionsEndRenewalsAreUsedOnceAndNoTokenIsKeptInTheClear)
{
    TempDir folder;
    const RelayDeviceKey key;
    std::optional<Json> session;
    std::optional<Json> renewed;
    {
        LocalRelay relay(folder.path());
        ASSERT_EQ(relay.call("POST", "/api/register", Json{{"username", "mila"}, {"password", "Пароль-один-1"}}).status, 201);
        session = relay.client->signIn("mila", "Пароль-один-1", key);
        ASSERT_TRUE(session);
        // The sign-in's record stays a while for its late questions; the password is not in it.
        ASSERT_FALSE(relay.auth.remembered().empty());
        for (const auto &[id, record] : relay.auth.remembered())
            EXPECT_EQ(compactJson(record).find("Пароль-один-1"), std::string::npos) << id.toStdString();
        EXPECT_TRUE((*session)["access_expires"].is_number());
        EXPECT_EQ(relay.call("GET", "/api/me", std::nullopt, relay.token(session)).status, 200);

        renewed = relay.client->renew(*session, key);
        ASSERT_TRUE(renewed);
        EXPECT_NE(relay.token(renewed), relay.token(session));
        RelayAnswer refused;
        EXPECT_FALSE(relay.client->renew(*session, key, &refused)) << "a refresh token renews once";
        EXPECT_EQ(refused.status, 401);
        EXPECT_FALSE(relay.client->renew(*renewed, RelayDeviceKey(), &refused)) << "only for the key that signed in";
        EXPECT_EQ(refused.status, 403);

        // A session whose access has ended is refused; its renewal still works. (Another
        // device's: a new sign-in of the same device would replace the first one's.)
        const RelayDeviceKey other;
        relay.auth.accessLifetime = -60;
        const std::optional<Json> ended = relay.client->signIn("mila", "Пароль-один-1", other);
        ASSERT_TRUE(ended);
        EXPECT_EQ(relay.call("GET", "/api/me", std::nullopt, relay.token(ended)).status, 401);
        relay.auth.accessLifetime = 3600;
        const std::optional<Json> back = relay.client->renew(*ended, other);
        ASSERT_TRUE(back);
        EXPECT_EQ(relay.call("GET", "/api/me", std::nullopt, relay.token(back)).status, 200);

        // Signed out: the renewal of that session is refused, and the relay goes on.
        EXPECT_EQ(relay.call("POST", "/api/logout", Json::object(), relay.token(back)).status, 200);
        EXPECT_FALSE(relay.client->renew(*back, other, &refused));
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(relay.call("GET", "/api/me", std::nullopt, relay.token(renewed)).status, 200);
    }
    const QByteArray saved = fileOf(folder);
    ASSERT_FALSE(saved.isEmpty());
    for (const Json *kept : {&*session, &*renewed}) {
        EXPECT_FALSE(saved.contains(toStd(jsonString(*kept, "token")).c_str()));
        EXPECT_FALSE(saved.contains(toStd(jsonString(*kept, "refresh_token")).c_str()));
    }
    LocalRelay again(folder.path());
    EXPECT_EQ(again.call("GET", "/api/me", std::nullopt, again.token(renewed)).status, 200) << "kept across a restart";
    EXPECT_TRUE(again.client->renew(*renewed, key)) << "and so is its renewal";
}

TEST(LocalRelay, AnOlderStateFileWithTokensInTheClearStillLoads)
{
    TempDir folder;
    folder.write("relay-state.json", R"({"schema":1,"accounts":{"users":{"mila":{"salt":"c2FsdA==","hash":"aGFzaA==","network":"net-m"}},
        "sessions":{"tok-older":{"device_id":"device-m","network_id":"net-m","username":"mila","trusted":true},
                    "tok-broken":{"device_id":7}},
        "refresh":{"refresh-older":"tok-older"},"installations":{}},"devices":[]})");
    {
        LocalRelay relay(folder.path());
        EXPECT_TRUE(relay.auth.hasUser("mila"));
        EXPECT_EQ(relay.call("GET", "/api/me", std::nullopt, "tok-older").status, 200);
        EXPECT_EQ(relay.call("GET", "/api/me", std::nullopt, "tok-broken").status, 401) << "a damaged record is passed over";
        EXPECT_EQ(relay.call("POST", "/api/register", Json{{"username", "oleg"}, {"password", "Пароль-два-22"}}).status, 201);
    }
    // Taken into the database in the form that keeps no token, and put aside in that form.
    EXPECT_FALSE(QFile::exists(folder.file("relay-state.json")));
    QFile aside(folder.file("relay-state.json.imported"));
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    const QByteArray saved = fileOf(folder) + aside.readAll();
    EXPECT_TRUE(saved.contains("net-m"));
    EXPECT_FALSE(saved.contains("tok-older"));
    EXPECT_FALSE(saved.contains("refresh-older"));
    LocalRelay again(folder.path());
    EXPECT_EQ(again.call("GET", "/api/me", std::nullopt, "tok-older").status, 200);
}

// A begin without the device's key or the result key's hash is refused with 422 and the
// answer carries nothing but the reason.
TEST(LocalRelay, ASignInBeginWithoutItsKeysIsRefusedCleanly)
{
    TempDir folder;
    LocalRelay relay(folder.path());
    ASSERT_EQ(relay.call("POST", "/api/register", Json{{"username", "mila"}, {"password", "Пароль-один-1"}}).status, 201);
    const Json whole = LocalRelayClient::begin(RelayDeviceKey(), "mila", "Пароль-один-1", "remember-1", "k");
    for (const char *missing : {"public_key", "result_key_hash", "request_id", "auth_secret"}) {
        Json body = whole;
        body.erase(missing);
        const RelayAnswer answer = relay.call("POST", "/api/auth/remembered/login/begin", body);
        EXPECT_EQ(answer.status, 422) << missing;
        EXPECT_EQ(answer.body.size(), 1u) << missing << ": " << answer.raw.toStdString();
        EXPECT_TRUE(answer.body.contains("detail")) << missing;
    }
    Json wrongKey = whole;
    wrongKey["public_key"] = std::string(400, 'A');
    EXPECT_EQ(relay.call("POST", "/api/auth/remembered/login/begin", wrongKey).status, 422);
    EXPECT_EQ(relay.call("POST", "/api/auth/remembered/login/begin", whole).status, 200);
}

// Guessing passwords: ten failures of one local user on one account hold that account's
// attempts from that user back (the right password included); another account of the same
// user is not held back by them. Names and passwords of new accounts are checked.
TEST(LocalRelay, PasswordsAreTriedAtABoundedRateAndNewAccountsAreChecked)
{
    TempDir folder;
    LocalRelay relay(folder.path());
    ASSERT_EQ(relay.call("POST", "/api/register", Json{{"username", "mila"}, {"password", "Пароль-один-1"}}).status, 201);
    ASSERT_EQ(relay.call("POST", "/api/register", Json{{"username", "oleg"}, {"password", "Пароль-два-22"}}).status, 201);
    RelayAnswer refused;
    for (int attempt = 0; attempt < SignInGuard::kFailuresPerAccount; ++attempt) {
        EXPECT_FALSE(relay.client->signIn("mila", QStringLiteral("догадка-%1").arg(attempt), RelayDeviceKey(), &refused));
        EXPECT_EQ(refused.status, 401);
    }
    EXPECT_FALSE(relay.client->signIn("mila", "Пароль-один-1", RelayDeviceKey(), &refused)) << "held back, right or wrong";
    EXPECT_EQ(refused.status, 429);
    EXPECT_TRUE(relay.client->signIn("oleg", "Пароль-два-22", RelayDeviceKey())) << "another account is not held back";
    // A name nobody has counts the same way.
    for (int attempt = 0; attempt < SignInGuard::kFailuresPerAccount; ++attempt)
        relay.client->signIn("nobody", "догадка-долгая", RelayDeviceKey(), &refused);
    EXPECT_FALSE(relay.client->signIn("nobody", "догадка-долгая", RelayDeviceKey(), &refused));
    EXPECT_EQ(refused.status, 429);

    const struct
    {
        const char *name;
        std::string username;
        const char *password;
        int status;
    } cases[] = {
        {"a line break", "alice\n", "Пароль-долгий-1", 422},
        {"a control character", std::string("al\x01ice"), "Пароль-долгий-1", 422},
        {"a look-alike letter", "аnna", "Пароль-долгий-1", 422},
        {"a name too long", std::string(65, 'a'), "Пароль-долгий-1", 422},
        {"a name too short", "al", "Пароль-долгий-1", 422},
        {"the same name in capitals", "MILA", "Пароль-долгий-1", 409},
        {"a short password", "alice", "123456789", 422},
        {"a one-letter password", "alice", "x", 422},
        {"a good pair", "alice", "Пароль-долгий-1", 201},
    };
    for (const auto &item : cases) {
        const RelayAnswer answer
            = relay.call("POST", "/api/register", Json{{"username", item.username}, {"password", item.password}});
        EXPECT_EQ(answer.status, item.status) << item.name;
    }
    EXPECT_FALSE(relay.auth.hasUser("MILA"));
}

// A device the owner has not approved names itself but never trusts itself: the settings
// take only a name, usage, platform and form; owner recovery is its network owner's alone.
TEST(LocalRelay, AnUnapprovedDeviceCannotTrustItself)
{
    TempDir folder;
    LocalRelay relay(folder.path());
    ASSERT_EQ(relay.call("POST", "/api/register", Json{{"username", "mila"}, {"password", "Пароль-один-1"}}).status, 201);
    const RelayDeviceKey owner;
    const RelayDeviceKey second;
    ASSERT_TRUE(relay.client->signIn("mila", "Пароль-один-1", owner));
    const std::optional<Json> newcomer = relay.client->signIn("mila", "Пароль-один-1", second);
    ASSERT_TRUE(newcomer);
    const QString id = jsonString((*newcomer)["device"], "id");
    const QString token = relay.token(newcomer);
    EXPECT_EQ((*newcomer)["device"]["trusted"], false);

    Json settings = Json{{"name", "Ноутбук"}, {"trusted", true}, {"_network", "net-other"}, {"_owner", true},
                         {"online", true}, {"extra", std::string(1000, 'x')}};
    const RelayAnswer answer = relay.call("POST", "/api/devices/" + id + "/settings", settings, token);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body["name"], "Ноутбук");
    EXPECT_EQ(answer.body["trusted"], false);
    EXPECT_FALSE(answer.body.contains("extra"));
    const Json *record = relay.devices.device(id);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["trusted"], false);
    EXPECT_NE((*record)["_network"], "net-other");
    EXPECT_EQ((*record)["_owner"], false);
    EXPECT_EQ(relay.call("POST", "/api/devices/" + id + "/settings", Json{{"name", std::string(65, 'x')}}, token).status, 422);
    EXPECT_EQ(relay.call("POST", "/api/devices/" + id + "/approve", Json::object(), token).status, 403);
    EXPECT_EQ(relay.call("GET", "/api/auth/owner-recovery/status", std::nullopt, token).body["eligible"], false);
    EXPECT_EQ(relay.call("POST", "/api/auth/owner-recovery/begin", Json{{"request_id", "recover-1"}}, token).status, 403);
    EXPECT_EQ(relay.call("GET", "/api/me", std::nullopt, token).body["trusted"], false);
}

// Every user of the computer connects from 127.0.0.1: the kernel's socket tables tell
// which user holds the other end of a connection, and so whose attempts count where.
TEST(LocalRelay, TheUserAtTheOtherEndOfAConnectionIsKnown)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(client.waitForConnected(5000));
    ASSERT_TRUE(spinUntil([&] { return server.hasPendingConnections(); }));
    EXPECT_EQ(PeerUser::of(client.localPort(), server.serverPort()), std::optional<uint>(::getuid()));
    EXPECT_EQ(PeerUser::source(client.localPort(), server.serverPort()), QStringLiteral("user:%1").arg(::getuid()));
    client.abort();
    EXPECT_EQ(PeerUser::of(1, server.serverPort()), std::nullopt) << "a connection nobody holds";
    EXPECT_EQ(PeerUser::source(0, 0), QStringLiteral("unknown"));

    // Other users' sockets, as the table lists them (IPv4 and IPv6 forms).
    const QByteArray table = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
                             "   0: 0100007F:B9D6 0100007F:BA5D 01 00000000:00000000 00:00000000 00000000  1001        0 1 1\n"
                             "   1: 0000000000000000FFFF00000100007F:C001 0000000000000000FFFF00000100007F:BA5D 01 0:0 0:0 0 1002 0 2 1\n";
    EXPECT_EQ(PeerUser::find(table, 0xB9D6, 0xBA5D), std::optional<uint>(1001));
    EXPECT_EQ(PeerUser::find(table, 0xC001, 0xBA5D), std::optional<uint>(1002));
    EXPECT_EQ(PeerUser::find(table, 0xB9D6, 0x1F90), std::nullopt);
}

// The sign-in families on their own, with nothing set on them (no device list): a restored
// installation is not trusted and its session ends, a sign-in never takes a device id that
// something already holds nor trusts one by its proposal alone, and a relay with nowhere to
// keep anything answers no request as done.
TEST(LocalRelay, WhatNobodySetFallsToTheSafeChoice)
{
    TempDir folder;
    RelayServer relay;
    RelayStore store(folder.path(), relay);
    AuthRoutes auth(relay);
    relay.setSessionCheck([&auth](const QString &token) { return auth.hasSession(token); });
    ASSERT_NE(relay.start(), 0);
    const LocalRelayClient client(relay.base());
    const QString password = QStringLiteral("Пароль-один-1");
    const RelayDeviceKey phoneKey, laptopKey, installationKey;
    const Json phone = client.account("mila", password, phoneKey);
    const std::optional<Json> laptop = client.signIn("mila", password, laptopKey);
    ASSERT_TRUE(laptop);
    ASSERT_NE(sessionDevice(phone), sessionDevice(*laptop));

    // The phone binds its installation; the laptop restores it.
    const auto challenge = [&](const QString &purpose, const QString &requestId, const std::string &resultKey,
                               const QString &token) {
        Json body{{"purpose", toStd(purpose)}, {"device_id", toStd(sessionDevice(phone))},
                  {"request_id", toStd(requestId)}, {"result_key_hash", signing::sha256Hex(resultKey)}};
        if (purpose == QLatin1String("bind"))
            body["public_key"] = toStd(installationKey.publicKey());
        return client.call("POST", "/api/auth/installations/challenge", body, token);
    };
    const RelayAnswer binding = challenge("bind", "bind-1", signing::randomBytes(32), sessionToken(phone));
    ASSERT_EQ(binding.status, 200) << binding.raw.toStdString();
    const RelayAnswer bound = client.call("POST", "/api/auth/installations/bind",
        Json{{"request_id", "bind-1"}, {"proof", signing::signObject(installationKey.seed, binding.body["context"])}});
    ASSERT_EQ(bound.status, 200) << bound.raw.toStdString();
    const std::string resultKey = signing::randomBytes(32);
    const RelayAnswer restoring = challenge("restore", "restore-1", resultKey, sessionToken(*laptop));
    ASSERT_EQ(restoring.status, 200) << restoring.raw.toStdString();
    const RelayAnswer restored = client.call("POST", "/api/auth/installations/restore",
        Json{{"request_id", "restore-1"}, {"proof", signing::signObject(installationKey.seed, restoring.body["context"])},
             {"result_key", signing::base64UrlEncode(resultKey)}});
    ASSERT_EQ(restored.status, 200) << restored.raw.toStdString();
    const QString associated = AuthRoutes::sha256Hex(sessionDevice(*laptop) + QStringLiteral("|restore-1")) + QLatin1Char('|')
        + jsonString(restored.body, "request_hash");
    const Json session = decryptIdentityResult(jsonString(restored.body, "encrypted_result"),
                                               QString::fromStdString(signing::base64UrlEncode(resultKey)), associated);
    EXPECT_EQ(sessionDevice(session), sessionDevice(phone));
    EXPECT_FALSE(jsonIsTrue(jsonMember(session, "device"), "trusted"));
    const Json *kept = auth.session(sessionToken(session));
    ASSERT_NE(kept, nullptr);
    EXPECT_FALSE(jsonIsTrue(*kept, "trusted"));
    const Json expires = jsonMember(*kept, "expires");
    ASSERT_TRUE(expires.is_number_integer()) << "a restored session that never ends";
    EXPECT_LE(expires.get<qint64>(), QDateTime::currentSecsSinceEpoch() + AuthRoutes::kRestoredLifetime);

    // A sign-in proposed a device something holds: refused, and the phone keeps its own.
    // One nothing holds is taken, untrusted whatever the proposal said.
    QString proposed = sessionDevice(phone);
    auth.assignDevice = [&proposed](const QString &, const Json &, std::function<void(AuthRoutes::Assigned)> done) {
        done(AuthRoutes::Assigned{proposed, true, QString()});
    };
    const RelayDeviceKey strangerKey;
    RelayAnswer refused;
    EXPECT_FALSE(client.signIn("mila", password, strangerKey, &refused));
    EXPECT_EQ(refused.status, 409) << refused.raw.toStdString();
    EXPECT_NE(auth.session(sessionToken(phone)), nullptr);
    proposed = QStringLiteral("device-nobody-holds");
    const std::optional<Json> adopted = client.signIn("mila", password, strangerKey);
    ASSERT_TRUE(adopted);
    EXPECT_EQ(sessionDevice(*adopted), proposed);
    EXPECT_FALSE(jsonIsTrue(jsonMember(*adopted, "device"), "trusted"));

    // Without a store nothing is kept, so nothing is answered as done.
    RelayServer unkept;
    AuthRoutes unkeptAuth(unkept);
    ASSERT_NE(unkept.start(), 0);
    const RelayAnswer registered = LocalRelayClient(unkept.base())
        .call("POST", "/api/register", Json{{"username", "oleg"}, {"password", "Пароль-два-22"}});
    EXPECT_EQ(registered.status, 503) << registered.raw.toStdString();
}

// A relay told of no sessions knows no caller: every path outside sign-in is refused,
// whatever token comes, and nobody is let in as the tests' relay lets them in.
TEST(LocalRelay, ARelayOfNoSessionsLetsNobodyIn)
{
    TempDir folder;
    RelayServer relay;
    RelayStore store(folder.path(), relay);
    ASSERT_NE(relay.start(), 0);
    const LocalRelayClient client(relay.base());
    for (const QString &token : {QString(), QStringLiteral("tok-anything")}) {
        for (const char *path : {"/api/transfers?host_id=host-1", "/api/dictations?host_id=host-1", "/api/conversations/conv-1"})
            EXPECT_EQ(client.call("GET", path, std::nullopt, token).status, 401) << path;
        const Json transfer{{"name", "a.txt"}, {"sha256", std::string(64, 'a')}, {"size", 3}, {"host_id", "host-1"}};
        EXPECT_EQ(client.call("POST", "/api/transfers", transfer, token).status, 401);
    }
}

namespace {

std::vector<QString> logged;

void keepLogged(QtMsgType, const QMessageLogContext &, const QString &message)
{
    logged.push_back(message);
}

} // namespace

// Whatever a route throws is answered as the relay's own failure, in Russian, and the log
// says which route failed and why.
TEST(LocalRelay, ARoutesExceptionIsLoggedWithItsRoute)
{
    RelayStandin relay;
    relay.route("GET", QStringLiteral("/api/explode/([a-z]+)"), [](const RelayRequest &) -> RelayReply {
        throw std::runtime_error("очередь переполнена");
    });
    ASSERT_NE(relay.start(), 0);
    logged.clear();
    const QtMessageHandler before = qInstallMessageHandler(keepLogged);
    const RelayAnswer answer = LocalRelayClient(relay.base()).call("GET", "/api/explode/now");
    qInstallMessageHandler(before);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(jsonString(answer.body, "detail"), QStringLiteral("Сервер не смог выполнить запрос. Повторите позже"));
    const bool said = std::any_of(logged.begin(), logged.end(), [](const QString &line) {
        return line.contains(QStringLiteral("GET /api/explode/now")) && line.contains(QStringLiteral("очередь переполнена"));
    });
    EXPECT_TRUE(said) << (logged.empty() ? std::string("nothing logged") : logged.back().toStdString());
}
