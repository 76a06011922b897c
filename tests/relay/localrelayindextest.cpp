// This computer's relay holding many accounts finds what a request names by its indexes:
// a device's network, a host's conversation for a folder, a catalogued VS Code chat. Each
// account's requests get its own devices, conversations and chats and never another's,
// also after the records change under the indexes (a device dropped to make room, a
// session signed out, a conversation set by hand as a test's relay does). The relay is
// filled through its database, as a restart reads it, and spoken to over real HTTP.

#include "localrelay/authroutes.h"
#include "localrelay/consoleroutes.h"
#include "localrelay/deviceroutes.h"
#include "localrelay/historyroutes.h"
#include "localrelay/relaydatabase.h"
#include "localrelay/relayserver.h"
#include "localrelay/relaystore.h"
#include "localrelay/relaytables.h"
#include "localrelayclient.h"
#include "relay-standin/authstandin.h"
#include "relay-standin/relaystandin.h"
#include "relay-standin/routesseam.h"
#include "tempdir.h"

#include <QDateTime>
#include <gtest/gtest.h>
#include <memory>

using namespace tessary;
using namespace tessary::localrelay;
using namespace tessary::test;

namespace {

constexpr int kAccounts = 64;
constexpr int kDevices = 4;

QString network(int account)
{
    return QStringLiteral("net-index-%1").arg(account);
}

QString deviceOf(int account, int device)
{
    return QStringLiteral("device-%1-%2").arg(account).arg(device);
}

QString tokenOf(int account, int device)
{
    return QStringLiteral("tok-index-%1-%2").arg(account).arg(device);
}

// Accounts, each with its devices and a session of each, written as the relay writes them.
void fill(const QString &folder)
{
    RelayDatabase database(folder);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    std::vector<RelayDatabase::Change> rows;
    const auto add = [&rows](const char *table, const QString &id, const Json &body) {
        rows.push_back(RelayDatabase::Change{QString::fromLatin1(table), id, compactJsonBytes(body)});
    };
    for (int account = 0; account < kAccounts; ++account) {
        const QString user = QStringLiteral("user-%1").arg(account);
        add("accounts", user, Json{{"salt", "c2FsdHNhbHRzYWx0c2FsdA=="}, {"hash", "aGFzaA=="}, {"network", toStd(network(account))}});
        for (int device = 0; device < kDevices; ++device) {
            const QString id = deviceOf(account, device);
            add("devices", id, Json{{"id", toStd(id)}, {"name", "Устройство"}, {"platform", "linux"}, {"kind", "host"},
                                    {"trusted", true}, {"_owner", device == 0}, {"access_state", "active"}, {"revoked", false},
                                    {"lifecycle_generation", 0}, {"_network", toStd(network(account))},
                                    {"_public_key", toStd(QStringLiteral("key-%1-%2").arg(account).arg(device))}});
            add("sessions", AuthRoutes::sha256Hex(tokenOf(account, device)),
                Json{{"device_id", toStd(id)}, {"network_id", toStd(network(account))}, {"username", toStd(user)},
                     {"trusted", true}, {"created", now}});
        }
    }
    database.write(rows);
}

// The relay of real accounts with its console and history families, read from `folder`.
struct Relay
{
    explicit Relay(const QString &folder)
        : store(folder, relay)
    {
        relay.setSessionCheck([this](const QString &token) { return auth.hasSession(token); });
        RelayTables(store, RelayTables::Families{relay, auth, devices, &console}).load(folder);
        relay.start();
        client = std::make_unique<LocalRelayClient>(relay.base());
        for (int account = 0; account < kAccounts; ++account)
            RoutesSeam::hostsOf(console)[deviceOf(account, 0)] = Json{{"projects", Json::array()}};
    }
    RelayAnswer call(const QByteArray &method, const QString &path, std::optional<Json> body, int account, int device = 0)
    {
        return client->call(method, path, body, tokenOf(account, device));
    }
    std::vector<std::string> listed(int account)
    {
        std::vector<std::string> ids;
        for (const Json &item : jsonList(call("GET", "/api/devices", std::nullopt, account).body, "items"))
            ids.push_back(item.value("id", std::string()));
        return ids;
    }
    QString resolve(int account, int host, const QString &project)
    {
        const RelayAnswer answer = call("GET", "/api/conversations/resolve?host_id=" + deviceOf(host, 0) + "&project_id=" + project,
                                        std::nullopt, account);
        return answer.status == 200 ? jsonString(answer.body, "conversation_id") : QString::number(answer.status);
    }

    RelayStandin relay;
    AuthStandin auth{relay, AuthStandin::Networks::Own};
    DeviceRoutes devices{relay, auth};
    ConsoleRoutes console{relay, auth};
    HistoryRoutes history{relay};
    RelayStore store;
    std::unique_ptr<LocalRelayClient> client;
};

class LocalRelayIndexTest : public testing::Test
{
protected:
    void SetUp() override
    {
        fill(folder.path());
        relay = std::make_unique<Relay>(folder.path());
        ASSERT_TRUE(relay->relay.base().port() > 0);
    }
    std::vector<std::string> own(int account, int devices = kDevices) const
    {
        std::vector<std::string> ids;
        for (int device = 0; device < devices; ++device)
            ids.push_back(toStd(deviceOf(account, device)));
        return ids;
    }

    TempDir folder;
    std::unique_ptr<Relay> relay;
};

} // namespace

// Each account lists its own devices, in the order they were made; one device of another
// account is out of reach whichever way it is named.
TEST_F(LocalRelayIndexTest, EachAccountFindsItsOwnDevices)
{
    for (int account = 0; account < kAccounts; ++account) {
        ASSERT_EQ(relay->listed(account), own(account)) << account;
        const int other = (account + 1) % kAccounts;
        EXPECT_EQ(relay->call("POST", "/api/devices/" + deviceOf(other, 1) + "/approve", Json::object(), account).status, 404)
            << account;
        EXPECT_EQ(relay->call("POST", "/api/devices/" + deviceOf(account, 1) + "/approve", Json::object(), account).status, 200)
            << account;
    }

    // A full network makes room by dropping its forgotten device: the records after it move,
    // and every account still finds its own.
    const int crowded = kAccounts / 2;
    std::vector<std::string> expected = own(crowded);
    for (int device = kDevices; device < DeviceRoutes::kDevicesPerNetwork; ++device) {
        const QString key = QStringLiteral("more-%1").arg(device);
        const AuthRoutes::Assigned made = relay->devices.assign(network(crowded), Json{{"public_key", toStd(key)}}, QString());
        ASSERT_FALSE(made.device.isEmpty()) << device;
        expected.push_back(toStd(made.device));
    }
    ASSERT_EQ(relay->call("POST", "/api/devices/" + deviceOf(crowded, 2) + "/lifecycle", Json{{"action", "forget"}}, crowded).status, 200);
    const AuthRoutes::Assigned newcomer = relay->devices.assign(network(crowded), Json{{"public_key", "newcomer"}}, QString());
    ASSERT_FALSE(newcomer.device.isEmpty()) << newcomer.refusal.toStdString();
    std::erase(expected, toStd(deviceOf(crowded, 2)));
    expected.push_back(toStd(newcomer.device));
    EXPECT_EQ(relay->listed(crowded), expected);
    for (int account = 0; account < kAccounts; ++account) {
        if (account != crowded) {
            ASSERT_EQ(relay->listed(account), own(account)) << account;
        }
    }
    EXPECT_EQ(relay->call("POST", "/api/devices/" + deviceOf(crowded, 2) + "/approve", Json::object(), crowded).status, 404)
        << "the dropped device";
}

// A device with no record of its own is of the network of its sessions, until the last
// of them ends.
TEST_F(LocalRelayIndexTest, ADeviceWithoutARecordIsOfItsSessionsNetwork)
{
    for (const int account : {0, kAccounts / 2, kAccounts - 1}) {
        const QString loose = QStringLiteral("loose-%1").arg(account);
        const QString token = relay->auth.issueSession(loose, true, QStringLiteral("user-%1").arg(account));
        RoutesSeam::hostsOf(relay->console)[loose] = Json{{"projects", Json::array()}};
        const QString view = "/api/hosts/" + loose + "/view";
        EXPECT_EQ(relay->call("GET", view, std::nullopt, account).status, 200) << account;
        EXPECT_EQ(relay->call("GET", view, std::nullopt, (account + 1) % kAccounts).status, 404) << account;
        ASSERT_EQ(relay->client->call("POST", "/api/logout", Json::object(), token).status, 200);
        EXPECT_EQ(relay->call("GET", view, std::nullopt, account).status, 404) << account << ": signed out";
    }
}

// A host's folder has one conversation, whoever of its network asks; another network's
// host is out of reach; a host keeps its newest conversations only; one set by hand (as a
// test's relay does) is found as well.
TEST_F(LocalRelayIndexTest, EachHostsFolderHasOneConversation)
{
    std::vector<QString> made;
    for (int account = 0; account < kAccounts; ++account) {
        made.push_back(relay->resolve(account, account, QStringLiteral("site")));
        EXPECT_EQ(relay->resolve(account, (account + 1) % kAccounts, QStringLiteral("site")), QStringLiteral("404")) << account;
    }
    for (int account = 0; account < kAccounts; ++account) {
        EXPECT_EQ(relay->resolve(account, account, QStringLiteral("site")), made[std::size_t(account)]) << account;
        EXPECT_TRUE(made[std::size_t(account)].contains(deviceOf(account, 0))) << toStd(made[std::size_t(account)]);
    }

    const QString host = deviceOf(0, 0);
    for (int project = 0; project < ConsoleRoutes::kConversationsPerHost + 8; ++project)
        relay->resolve(0, 0, QStringLiteral("p%1").arg(project, 3, 10, QLatin1Char('0')));
    EXPECT_EQ(RoutesSeam::conversationsOf(relay->console).on(host).size(), std::size_t(ConsoleRoutes::kConversationsPerHost));
    EXPECT_EQ(RoutesSeam::conversationsOf(relay->console).on(deviceOf(1, 0)).size(), 1u) << "another host keeps its own";
    EXPECT_EQ(relay->resolve(1, 1, QStringLiteral("site")), made[1]);

    RoutesSeam::conversationsOf(relay->console).put(QStringLiteral("by-hand"), Json{{"host_id", toStd(deviceOf(2, 0))}, {"project_id", "manual"}});
    EXPECT_EQ(relay->resolve(2, 2, QStringLiteral("manual")), QStringLiteral("by-hand"));
    RoutesSeam::conversationsOf(relay->console).remove(QStringLiteral("by-hand"));
    EXPECT_EQ(relay->resolve(2, 2, QStringLiteral("manual")), QStringLiteral("conv-") + deviceOf(2, 0) + QStringLiteral("-manual"));
}

// Each host uploads the chats of its own catalogue; another host's chat is not found for it.
TEST_F(LocalRelayIndexTest, EachHostUploadsOnlyItsOwnCatalogue)
{
    std::vector<std::string> conversations;
    for (int account = 0; account < kAccounts; ++account) {
        Json items = Json::array();
        for (int chat = 0; chat < 8; ++chat)
            items.push_back(Json{{"thread_id", "thread-" + std::to_string(chat)}, {"title", "Чат"}});
        const RelayAnswer posted = relay->call("POST", "/api/vscode-history/catalog", Json{{"items", items}}, account);
        ASSERT_EQ(posted.status, 200) << posted.raw.constData();
        ASSERT_EQ(posted.body["items"].size(), 8u);
        conversations.push_back(posted.body["items"][7]["conversation_id"].get<std::string>());
    }
    for (int account = 0; account < kAccounts; ++account) {
        const QString own = "/api/vscode-history/" + QString::fromStdString(conversations[std::size_t(account)]);
        const QString other = "/api/vscode-history/" + QString::fromStdString(conversations[std::size_t((account + 1) % kAccounts)]);
        EXPECT_EQ(relay->call("POST", other + "/load", Json::object(), account).status, 404) << account;
        ASSERT_EQ(relay->call("POST", own + "/load", Json::object(), account).status, 200) << account;
        EXPECT_EQ(relay->call("POST", other + "/begin", Json{{"generation", 1}}, account).status, 404) << account;
        const RelayAnswer begun = relay->call("POST", own + "/begin", Json{{"generation", 1}}, account);
        ASSERT_EQ(begun.status, 200) << account;
        Json batch = begun.body;
        batch["pending"] = false;
        batch["offset"] = 0;
        batch["messages"] = Json::array({Json{{"item_id", "u1"}, {"role", "user"}, {"text", "Привет"}}});
        ASSERT_EQ(relay->call("POST", own + "/batch", batch, account).status, 200);
        Json finish = begun.body;
        finish["expected"] = 1;
        ASSERT_EQ(relay->call("POST", own + "/finish", finish, account).status, 200);
        const RelayAnswer resolved = relay->call("GET", "/api/vscode-history/resolve?host_id=" + deviceOf(account, 0)
                                                 + "&thread_id=thread-7", std::nullopt, account);
        EXPECT_EQ(resolved.body["conversation_id"], conversations[std::size_t(account)]) << account;
        const RelayAnswer page = relay->call("GET", "/api/conversations/" + QString::fromStdString(conversations[std::size_t(account)])
                                             + "/messages", std::nullopt, account);
        EXPECT_EQ(page.status, 200) << account << ' ' << page.raw.constData();
        EXPECT_EQ(page.body["items"].size(), 1u) << page.raw.constData();
    }
}
