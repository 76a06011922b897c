// This computer's relay as a relay of real accounts (what `make run` starts): each account a
// network of its own whose first device is trusted, passwords never kept in the clear,
// approvals only from a trusted device of the same network, sessions checked, and all of it
// kept across a restart through its state file. Spoken to over real HTTP.

#include "localrelay/authroutes.h"
#include "localrelay/deviceroutes.h"
#include "localrelay/historyroutes.h"
#include "localrelay/localauthority.h"
#include "localrelay/relaystate.h"
#include "localrelay/relayserver.h"
#include "runsync.h"
#include "tempdir.h"

#include <QCoroNetworkReply>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslCertificateExtension>
#include <gtest/gtest.h>
#include <memory>

using namespace tessary;
using namespace tessary::localrelay;
using namespace tessary::test;

namespace {

struct Answer
{
    int status = 0;
    Json body;
};

QCoro::Task<Answer> exchange(QUrl url, QByteArray method, std::optional<Json> body, QString token)
{
    static QNetworkAccessManager *manager = new QNetworkAccessManager();
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    if (!token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    QNetworkReply *reply = manager->sendCustomRequest(request, method, body ? compactJsonBytes(*body) : QByteArray());
    co_await reply;
    Answer answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                  Json::parse(reply->readAll().toStdString(), nullptr, false)};
    reply->deleteLater();
    co_return answer;
}

// One relay of real accounts, as the program "tessary-relay" assembles it.
struct LocalRelay
{
    explicit LocalRelay(const QString &folder)
        : state(folder, auth, devices)
    {
        relay.setRecording(false);
        auth.ownNetworks = true;
        relay.setSessionCheck([this](const QString &token) { return auth.sessions().count(token) > 0; });
        auth.assignDevice = [this](const QString &network, const Json &begin) {
            return devices.assign(network, begin, QString());
        };
        state.load();
        QObject::connect(&relay, &RelayServer::requestReceived, &relay, [this] { state.saveIfChanged(); });
        port = relay.start();
    }
    Answer call(const QByteArray &method, const QString &path, std::optional<Json> body = std::nullopt,
                const QString &token = {})
    {
        return runSync(exchange(QUrl(QStringLiteral("http://127.0.0.1:%1/tessary%2").arg(port).arg(path)), method,
                                std::move(body), token));
    }
    Json begin(const QString &key) const
    {
        return Json{{"public_key", toStd(key)}, {"device_name", "Рабочий"}, {"device_kind", "host"}};
    }

    RelayServer relay;
    AuthRoutes auth{relay};
    DeviceRoutes devices{relay, auth};
    HistoryRoutes history{relay, &auth};
    RelayState state;
    quint16 port = 0;
};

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
        EXPECT_EQ(relay.call("POST", "/api/register", Json{{"username", "mila"}, {"password", "другой"}}).status, 409);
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
        EXPECT_EQ(relay.call("POST", "/api/devices/" + second.device + "/approve", Json::object(), stranger).status, 403);
        EXPECT_EQ(relay.call("POST", "/api/devices/" + second.device + "/approve", Json::object(), ownerToken).status, 200);
        const Answer listed = relay.call("GET", "/api/devices", std::nullopt, ownerToken);
        ASSERT_EQ(listed.status, 200);
        ASSERT_EQ(listed.body["items"].size(), 2u) << "only this network's devices";
        for (const Json &item : listed.body["items"]) {
            EXPECT_TRUE(item["trusted"].get<bool>());
            EXPECT_FALSE(item.contains("_public_key")) << "the relay's own members are never shown";
        }
        EXPECT_EQ(relay.call("GET", "/api/me", std::nullopt, newcomer).body["trusted"], true);
    }

    // The state file holds no password, is private, and brings everything back.
    QFile file(folder.file("relay-state.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray saved = file.readAll();
    EXPECT_FALSE(saved.contains("Пароль-один-1"));
    EXPECT_EQ(file.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    LocalRelay again(folder.path());
    EXPECT_TRUE(again.auth.hasUser("mila"));
    EXPECT_EQ(again.auth.networkOf("mila"), network);
    EXPECT_EQ(again.call("GET", "/api/me", std::nullopt, ownerToken).status, 200) << "a session outlives the restart";
    EXPECT_EQ(again.call("GET", "/api/devices", std::nullopt, ownerToken).body["items"].size(), 2u);
    EXPECT_EQ(again.call("POST", "/api/auth/remembered/login/begin",
                         Json{{"username", "mila"}, {"password", "неверный"}, {"request_id", "r1"}}).status, 401);
    EXPECT_EQ(again.call("POST", "/api/auth/remembered/login/begin",
                         Json{{"username", "mila"}, {"password", "Пароль-один-1"}, {"request_id", "r2"},
                              {"public_key", "key-A"}}).status, 200)
        << "the password is checked against its hash";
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

// A computer's VS Code chats: before it has uploaded any, its catalogue is empty (not an
// unknown device); once it uploads, the catalogue is its own, whatever the relay's devices
// are called.
TEST(LocalRelay, AComputersChatCatalogueIsItsOwnAndEmptyBeforeItsFirstUpload)
{
    TempDir folder;
    LocalRelay relay(folder.path());
    ASSERT_EQ(relay.call("POST", "/api/register", Json{{"username", "mila"}, {"password", "Пароль-один-1"}}).status, 201);
    const AuthRoutes::Assigned computer =
        relay.devices.assign(relay.auth.networkOf("mila"), relay.begin("key-A"), QStringLiteral("pc-mila"));
    const QString token = relay.auth.issueSession(computer.device, true, "mila");
    const QString catalogue = QStringLiteral("/api/vscode-history/catalog?host_id=pc-mila");

    const Answer before = relay.call("GET", catalogue, std::nullopt, token);
    ASSERT_EQ(before.status, 200);
    EXPECT_EQ(before.body, (Json{{"protocol", 1}, {"items", Json::array()}, {"next_cursor", nullptr}}));
    EXPECT_EQ(relay.call("GET", catalogue).status, 401) << "only a session reads it";

    const Json upload{{"protocol", 1}, {"items", Json::array({Json{{"thread_id", "chat-1"}, {"title", "Сайт кафе"}}})}};
    ASSERT_EQ(relay.call("POST", "/api/vscode-history/catalog", upload, token).status, 200);
    const Answer after = relay.call("GET", catalogue, std::nullopt, token);
    ASSERT_EQ(after.status, 200);
    ASSERT_EQ(after.body["items"].size(), 1u);
    EXPECT_EQ(after.body["items"][0]["id"], "chat-1");
    EXPECT_EQ(after.body["items"][0]["name"], "Сайт кафе");
}
