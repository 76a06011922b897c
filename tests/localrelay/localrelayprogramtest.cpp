// This computer's relay as the program "tessary-relay" that the studio starts, spoken to
// over real HTTPS and WebSocket as any other user of the computer could: no body ends it
// (nor a kill: it starts again with all its accounts), two accounts reach nothing of each
// other's, a crowd of connections leaves the owner served (another user's, or the owner's
// own that say nothing), and usage and the auto-host lease are served per account.
#include "endwithtest.h"
#include "localrelayclient.h"
#include "localrelayprogram.h"
#include "runsync.h"
#include "tempdir.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QProcess>
#include <QTcpServer>
#include <QSslSocket>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/resource.h>
#include <memory>
#include <set>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kPassword = QStringLiteral("Пароль-надёжный-1");

class LocalRelayProgramTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(relay.start()) << relay.errors().constData(); }

    // A registered account signed in from a computer of its own: its session.
    Json account(const QString &name, const RelayDeviceKey &key) { return relay.client().account(name, kPassword, key); }

    TempDir folder;
    LocalRelayProgram relay{folder.path()};
};

// Every route that takes a body, with the path a caller would use.
const std::vector<std::pair<QByteArray, QString>> &routes()
{
    static const QString pairing = QStringLiteral("0123456789abcdef0123456789abcdef");
    static const QString transfer = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
    static const std::vector<std::pair<QByteArray, QString>> all = {
        {"POST", "/api/register"},
        {"POST", "/api/auth/flows"},
        {"POST", "/api/auth/flows/" + pairing + "/result"},
        {"POST", "/api/auth/remembered/login/begin"},
        {"POST", "/api/auth/remembered/refresh/begin"},
        {"POST", "/api/auth/remembered/bind/begin"},
        {"POST", "/api/auth/remembered/finish"},
        {"POST", "/api/auth/remembered/result"},
        {"POST", "/api/auth/remembered/ack"},
        {"POST", "/api/auth/installations/challenge"},
        {"POST", "/api/auth/installations/bind"},
        {"POST", "/api/auth/installations/restore"},
        {"POST", "/api/auth/installations/result"},
        {"POST", "/api/auth/installations/ack"},
        {"POST", "/api/auth/owner-recovery/begin"},
        {"POST", "/api/auth/owner-recovery/finish"},
        {"POST", "/api/auth/owner-recovery/result"},
        {"POST", "/api/auth/password"},
        {"POST", "/api/logout"},
        {"POST", "/api/devices/device-1/approve"},
        {"POST", "/api/devices/device-1/settings"},
        {"POST", "/api/devices/device-1/lifecycle"},
        {"POST", "/api/security/pairings/" + pairing},
        {"POST", "/api/security/pairings/" + pairing + "/response"},
        {"POST", "/api/transfers"},
        {"PUT", "/api/transfers/" + transfer + "/content"},
        {"POST", "/api/transfers/" + transfer + "/receipt"},
        {"POST", "/api/dictations/" + transfer + "/claim"},
        {"POST", "/api/dictations/" + transfer + "/result"},
        {"POST", "/api/commands"},
        {"POST", "/api/conversations/conv-1/commands"},
        {"POST", "/api/conversations/conv-1/select"},
        {"POST", "/api/conversations/archive"},
        {"POST", "/api/jobs/job-1/stop"},
        {"POST", "/api/jobs/job-1/reply"},
        {"POST", "/api/resource-actions"},
        {"POST", "/api/resource-audio"},
        {"PUT", "/api/resource-audio/" + transfer},
        {"POST", "/api/vscode-history/catalog"},
        {"POST", "/api/vscode-history/conv-1/begin"},
        {"POST", "/api/vscode-history/conv-1/batch"},
        {"POST", "/api/vscode-history/conv-1/finish"},
        {"POST", "/api/usage/ingest"},
        {"POST", "/api/auto-host/pulse"},
    };
    return all;
}

// Bodies no route may take: no JSON, JSON that is no object, nesting far past any record,
// an object of thousands of members, and more than a route without uploads takes.
std::vector<std::pair<const char *, QByteArray>> hostileBodies()
{
    QByteArray wide = "{";
    for (int i = 0; i < 5000; ++i)
        wide += (i ? ",\"k" : "\"k") + QByteArray::number(i) + "\":1";
    wide += "}";
    return {
        {"not JSON", "x"},
        {"a list", "[]"},
        {"a string", "\"text\""},
        {"deep nesting", "{\"username\":" + QByteArray(20000, '[') + QByteArray(20000, ']') + "}"},
        {"five thousand members", wide},
        {"three megabytes", QByteArray(3 * 1024 * 1024, 'x')},
    };
}

// `count` of one user's connections, each answered once, opened a few at a time (more that
// say nothing at once would wait their turn, and give way); fewer when they were not all
// answered within a minute.
std::vector<std::unique_ptr<QSslSocket>> answeredOnce(size_t count, quint16 port)
{
    std::vector<std::unique_ptr<QSslSocket>> held;
    while (held.size() < count) {
        for (int i = 0; i < 8 && held.size() < count; ++i) {
            held.push_back(std::make_unique<QSslSocket>());
            held.back()->setPeerVerifyMode(QSslSocket::VerifyNone);
            held.back()->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
            held.back()->write("GET /tessary/api/auth/methods HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        }
        const bool answered = spinUntil([&] {
            return std::all_of(held.begin(), held.end(), [](const auto &socket) { return socket->bytesAvailable() > 0; });
        }, 60000);
        if (!answered) {
            held.clear();
            break;
        }
    }
    return held;
}

} // namespace

TEST_F(LocalRelayProgramTest, NoBodyEndsTheRelayAndAKillOnlyRestartsIt)
{
    const LocalRelayClient client = relay.client();
    const Json owner = account(QStringLiteral("mila"), RelayDeviceKey());
    for (const QString &caller : {QString(), sessionToken(owner)}) {
        for (const auto &[method, path] : routes()) {
            for (const auto &[name, body] : hostileBodies()) {
                const RelayAnswer answer = client.raw(method, path, body, caller);
                EXPECT_GE(answer.status, 400) << method.constData() << ' ' << path.toStdString() << ": " << name;
                EXPECT_LT(answer.status, 500) << method.constData() << ' ' << path.toStdString() << ": " << name;
            }
        }
        ASSERT_TRUE(relay.running());
    }
    EXPECT_EQ(client.call("GET", "/api/me", std::nullopt, sessionToken(owner)).status, 200);
    EXPECT_LT(relay.peakKilobytes(), 200 * 1024) << "no body was taken in whole";

    // Killed, it starts again on the same folder with everything it kept.
    relay.kill();
    ASSERT_TRUE(relay.start()) << relay.errors().constData();
    const LocalRelayClient again = relay.client();
    EXPECT_EQ(again.call("GET", "/api/me", std::nullopt, sessionToken(owner)).status, 200);
    EXPECT_TRUE(again.signIn(QStringLiteral("mila"), kPassword, RelayDeviceKey()));
}

// Two accounts of the same computer: the second reaches nothing of the first's host, its
// jobs, conversations, transfers and devices, and its own host's channel moves none of
// the first's jobs.
TEST_F(LocalRelayProgramTest, TwoAccountsCannotSeeOrChangeEachOthersThings)
{
    const LocalRelayClient client = relay.client();
    const Json victim = account(QStringLiteral("mila"), RelayDeviceKey());
    const Json other = account(QStringLiteral("oleg"), RelayDeviceKey());
    const QString host = sessionDevice(victim);
    const QString mine = sessionToken(victim);
    const QString theirs = sessionToken(other);

    // The victim's host is on line and has said what it has.
    std::unique_ptr<LocalRelayClient::Channel> channel = client.channel(mine);
    ASSERT_TRUE(channel->ready());
    channel->send(Json{{"type", "snapshot"}, {"email", "mila@example.org"}, {"projects", Json::array({Json{{"id", "p1"}, {"name", "site"}}})}});
    ASSERT_TRUE(spinUntil([&] { return client.call("GET", "/api/hosts/" + host + "/view", std::nullopt, mine).status == 200; }));
    const RelayAnswer conversation
        = client.call("GET", "/api/conversations/resolve?host_id=" + host + "&project_id=p1", std::nullopt, mine);
    ASSERT_EQ(conversation.status, 200);
    const QString conversationId = jsonString(conversation.body, "conversation_id");
    const RelayAnswer posted
        = client.call("POST", "/api/commands", Json{{"host_id", toStd(host)}, {"project_id", "p1"}, {"text", "Проверь"}, {"command_id", "cmd-1"}}, mine);
    ASSERT_EQ(posted.status, 200);
    const QString job = jsonString(posted.body, "job_id");
    ASSERT_TRUE(spinUntil([&] { return !channel->frames.empty() && channel->frames.back().value("type", Json()) == "command"; }));
    EXPECT_EQ(channel->frames.back()["sender_id"], toStd(host));

    // What the other account gets of it: nothing.
    EXPECT_EQ(client.call("GET", "/api/hosts/" + host + "/view", std::nullopt, theirs).status, 404);
    EXPECT_EQ(client.call("GET", "/api/conversations/resolve?host_id=" + host + "&project_id=p1", std::nullopt, theirs).status, 404);
    EXPECT_EQ(client.call("GET", "/api/conversations/" + conversationId, std::nullopt, theirs).status, 404);
    EXPECT_EQ(client.call("POST", "/api/conversations/" + conversationId + "/select", Json::object(), theirs).status, 404);
    EXPECT_EQ(client.call("GET", "/api/conversations/current", std::nullopt, theirs).status, 404);
    EXPECT_EQ(client.call("GET", "/api/jobs", std::nullopt, theirs).body, Json::array());
    EXPECT_EQ(client.call("POST", "/api/jobs/" + job + "/stop", Json::object(), theirs).status, 404);
    EXPECT_EQ(client.call("POST", "/api/commands", Json{{"host_id", toStd(host)}, {"text", "x"}, {"command_id", "cmd-2"}}, theirs).status, 422);
    // Its own host takes commands, but another account's command id tells it nothing.
    std::unique_ptr<LocalRelayClient::Channel> intruder = client.channel(theirs);
    ASSERT_TRUE(intruder->ready());
    intruder->send(Json{{"type", "snapshot"}, {"projects", Json::array()}});
    ASSERT_TRUE(spinUntil([&] { return client.call("GET", "/api/hosts/" + sessionDevice(other) + "/view", std::nullopt, theirs).status == 200; }));
    const RelayAnswer reused
        = client.call("POST", "/api/commands", Json{{"host_id", toStd(sessionDevice(other))}, {"text", "x"}, {"command_id", "cmd-1"}}, theirs);
    EXPECT_EQ(reused.status, 409);
    EXPECT_FALSE(reused.body.contains("job_id"));
    EXPECT_EQ(client.call("GET", "/api/devices", std::nullopt, theirs).body["items"].size(), 1u);
    EXPECT_EQ(client.call("POST", "/api/devices/" + host + "/settings", Json{{"name", "взлом"}}, theirs).status, 404);
    EXPECT_EQ(client.call("POST", "/api/devices/" + host + "/lifecycle", Json{{"action", "block"}}, theirs).status, 404);
    EXPECT_EQ(client.call("GET", "/api/vscode-history/catalog?host_id=" + host, std::nullopt, theirs).status, 404);
    EXPECT_EQ(client.call("GET", "/api/resource-capabilities/" + host, std::nullopt, theirs).status, 404);
    const QByteArray file = "не ваш файл";
    const Json announce = Json{{"host_id", toStd(host)}, {"direction", "to_host"}, {"name", "a.txt"}, {"size", file.size()},
                               {"sha256", signing::sha256Hex(file.toStdString())}};
    EXPECT_EQ(client.call("POST", "/api/transfers", announce, theirs).status, 404) << "nothing goes to another account's host";
    EXPECT_EQ(client.call("GET", "/api/transfers?host_id=" + host, std::nullopt, theirs).status, 404);

    // A transfer of the victim's own is the victim's: the other account neither lists,
    // reads, confirms nor deletes it.
    const RelayAnswer own = client.call("POST", "/api/transfers", announce, mine);
    ASSERT_EQ(own.status, 200);
    EXPECT_EQ(own.body["sender"], toStd(host)) << "the relay names the sender itself";
    const QString transfer = jsonString(own.body, "id");
    EXPECT_EQ(client.raw("PUT", "/api/transfers/" + transfer + "/content", file, theirs, "application/octet-stream").status, 404);
    ASSERT_EQ(client.raw("PUT", "/api/transfers/" + transfer + "/content", file, mine, "application/octet-stream").status, 200);
    EXPECT_EQ(client.raw("GET", "/api/transfers/" + transfer + "/content", QByteArray(), theirs).status, 404);
    EXPECT_EQ(client.call("POST", "/api/transfers/" + transfer + "/receipt", Json{{"sha256", announce["sha256"]}}, theirs).status, 404);
    EXPECT_EQ(client.raw("DELETE", "/api/transfers/" + transfer, QByteArray(), theirs).status, 404);
    EXPECT_EQ(client.raw("GET", "/api/transfers/" + transfer + "/content", QByteArray(), mine).raw, file);
    // Files go both ways between the devices of one network: another device of the
    // victim's own account (a phone, a console) reads what its computer sent.
    const std::optional<Json> phone = client.signIn(QStringLiteral("mila"), kPassword, RelayDeviceKey());
    ASSERT_TRUE(phone);
    EXPECT_EQ(client.raw("GET", "/api/transfers/" + transfer + "/content", QByteArray(), sessionToken(*phone)).raw, file);

    // The other account's own host channel cannot move the victim's job.
    intruder->send(Json{{"type", "job_state"}, {"job_id", toStd(job)}, {"state", "completed"}});
    channel->send(Json{{"type", "job_state"}, {"job_id", toStd(job)}, {"state", "running"}});
    ASSERT_TRUE(spinUntil([&] {
        const Json jobs = client.call("GET", "/api/jobs", std::nullopt, mine).body;
        return jobs.is_array() && jobs.size() == 1 && jobs[0]["state"] == "running";
    }));
    EXPECT_EQ(client.call("GET", "/api/jobs", std::nullopt, mine).body[0]["state"], "running");
    ASSERT_TRUE(relay.running());
}

// Another user's crowd of idle connections does not keep the owner out; bodies and channel
// frames beyond their bounds are refused without being taken in.
TEST_F(LocalRelayProgramTest, CrowdsAndFloodsLeaveTheOwnerServed)
{
    const Json owner = account(QStringLiteral("mila"), RelayDeviceKey());
    // The crowd is as large as the test's own descriptors allow, a thousand at most.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const int size = int(std::min<rlim_t>(1000, limit.rlim_cur > 200 ? limit.rlim_cur - 200 : 100));
    std::vector<std::unique_ptr<QTcpSocket>> crowd;
    for (int i = 0; i < size; ++i) {
        crowd.push_back(std::make_unique<QTcpSocket>());
        crowd.back()->connectToHost(QHostAddress::LocalHost, relay.port());
    }
    spinUntil([&] {
        return std::all_of(crowd.begin(), crowd.end(),
                           [](const auto &socket) { return socket->state() != QAbstractSocket::ConnectingState; });
    }, 30000);
    const LocalRelayClient client = relay.client();
    EXPECT_EQ(client.call("GET", "/api/me", std::nullopt, sessionToken(owner)).status, 200) << "the owner is served";
    EXPECT_TRUE(client.signIn(QStringLiteral("mila"), kPassword, RelayDeviceKey())) << "and signs in";
    crowd.clear();

    EXPECT_EQ(client.raw("POST", "/api/register", QByteArray(20 * 1024 * 1024, ' ')).status, 413);
    // Far past the bound the relay stops reading and closes: never an account.
    EXPECT_NE(client.raw("POST", "/api/register", QByteArray(64 * 1024 * 1024, ' ')).status, 201);
    const RelayAnswer settings
        = client.raw("POST", "/api/devices/" + sessionDevice(owner) + "/settings", QByteArray(17 * 1024 * 1024, ' '), sessionToken(owner));
    EXPECT_EQ(settings.status, 413) << settings.raw.left(200).toStdString();

    std::unique_ptr<LocalRelayClient::Channel> channel = client.channel(sessionToken(owner));
    ASSERT_TRUE(channel->ready());
    channel->socket->sendTextMessage(QString(9 * 1024 * 1024, QLatin1Char('x')));
    EXPECT_TRUE(spinUntil([&] { return channel->closed; }, 30000)) << "a frame past the bound ends the channel";
    EXPECT_LT(relay.peakKilobytes(), 250 * 1024);
    EXPECT_EQ(client.call("GET", "/api/me", std::nullopt, sessionToken(owner)).status, 200);
}

// A request whose body is being sent: its head read (the relay asked for the body with
// "100 Continue") and half its body sent, the rest when the test says.
class UnfinishedRequest
{
public:
    UnfinishedRequest(const LocalRelayProgram &relay, const QString &path, const QByteArray &body, const QString &token)
        : _rest(body.mid(body.size() / 2))
    {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setCaCertificates(configuration.caCertificates() + relay.authority());
        _socket.setSslConfiguration(configuration);
        QObject::connect(&_socket, &QSslSocket::readyRead, &_socket, [this] { _received += _socket.readAll(); });
        _socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), relay.port());
        _socket.write("POST " + path.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "Authorization: Bearer " + token.toUtf8() + "\r\nExpect: 100-continue\r\nConnection: close\r\n"
                      "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n");
        if (spinUntil([this] { return _received.contains("100 Continue\r\n\r\n"); }, 60000))
            _socket.write(body.left(body.size() / 2));
    }
    bool bodyAsked() const { return _received.contains("100 Continue\r\n\r\n"); }
    // The rest of the body; the answer's status (0: the connection ended unanswered).
    int finish()
    {
        _socket.write(_rest);
        spinUntil([this] { return _socket.state() == QAbstractSocket::UnconnectedState; }, 60000);
        _received += _socket.readAll();
        const QRegularExpression status(QStringLiteral("HTTP/1\\.1 100 Continue\r\n\r\nHTTP/1\\.1 (\\d{3}) "));
        const QRegularExpressionMatch found = status.match(QString::fromLatin1(_received));
        return found.hasMatch() ? found.captured(1).toInt() : 0;
    }

private:
    QSslSocket _socket;
    QByteArray _received;
    QByteArray _rest;
};

// A crowd of one user's own connections that say nothing, or that set up TLS and say
// nothing, never keeps that user's next request out: the oldest quiet ones give way to it,
// while the user's host channel and a request whose body it is sending stay.
TEST_F(LocalRelayProgramTest, OneUsersSilentConnectionsGiveWayToItsNextRequest)
{
    const Json owner = account(QStringLiteral("mila"), RelayDeviceKey());
    const LocalRelayClient client = relay.client();
    std::unique_ptr<LocalRelayClient::Channel> host = client.channel(sessionToken(owner));
    ASSERT_TRUE(host->ready());
    host->send(Json{{"type", "snapshot"}, {"projects", Json::array({Json{{"id", "p1"}, {"name", "site"}}})}});
    ASSERT_TRUE(spinUntil([&] {
        return client.call("GET", "/api/hosts/" + sessionDevice(owner) + "/view", std::nullopt, sessionToken(owner)).status == 200;
    }));
    struct Crowd
    {
        const char *name;
        int size;
        bool tls;
    };
    const Crowd crowds[] = {
        {"20 connections that say nothing", 20, false},
        {"300 connections that say nothing", 300, false},
        {"20 connections that set up TLS and say nothing", 20, true},
        {"300 connections that set up TLS and say nothing", 300, true},
    };
    for (const Crowd &crowd : crowds) {
        const std::string command = std::string("unfinished-") + std::to_string(crowd.size) + (crowd.tls ? "-tls" : "");
        UnfinishedRequest unfinished(relay, QStringLiteral("/tessary/api/commands"),
            compactJsonBytes(Json{{"host_id", toStd(sessionDevice(owner))}, {"project_id", "p1"}, {"text", "Проверь"}, {"command_id", command}}),
            sessionToken(owner));
        ASSERT_TRUE(unfinished.bodyAsked()) << crowd.name;
        std::vector<std::unique_ptr<QSslSocket>> silent;
        for (int i = 0; i < crowd.size; ++i) {
            silent.push_back(std::make_unique<QSslSocket>());
            if (crowd.tls) {
                silent.back()->setPeerVerifyMode(QSslSocket::VerifyNone);
                silent.back()->connectToHostEncrypted(QStringLiteral("127.0.0.1"), relay.port());
            } else {
                silent.back()->connectToHost(QHostAddress::LocalHost, relay.port());
            }
        }
        // Every one of them is in the relay's queue before the request that follows (and
        // with TLS, some were set up by the relay).
        ASSERT_TRUE(spinUntil([&] {
            const bool connected = std::none_of(silent.begin(), silent.end(), [](const auto &socket) {
                return socket->state() == QAbstractSocket::HostLookupState || socket->state() == QAbstractSocket::ConnectingState;
            });
            return connected
                && (!crowd.tls || std::any_of(silent.begin(), silent.end(), [](const auto &socket) { return socket->isEncrypted(); }));
        }, 60000)) << crowd.name;

        const RelayAnswer me = client.fresh("GET", "/api/me", {}, sessionToken(owner));
        EXPECT_EQ(me.status, 200) << crowd.name << ": " << me.raw.toStdString();
        EXPECT_EQ(jsonString(me.body, "username").toStdString(), "mila") << crowd.name;
        EXPECT_EQ(unfinished.finish(), 200) << crowd.name << ": the request being sent was cut";
        EXPECT_TRUE(spinUntil([&] {
            return std::any_of(host->frames.begin(), host->frames.end(),
                               [&](const Json &frame) { return frame.value("command_id", Json()) == command; });
        }, 60000)) << crowd.name << ": the task never reached the host";
        EXPECT_FALSE(host->closed) << crowd.name << ": the host channel was closed " << host->closeCode;
        EXPECT_TRUE(std::any_of(silent.begin(), silent.end(), [](const auto &socket) {
            return socket->state() == QAbstractSocket::UnconnectedState;
        })) << crowd.name << ": the crowd's oldest gave way";
    }
}

// A connection that is closing (its body refused, its client still sending it) holds a
// place among its user's connections like any other: once they are all taken, it gives way
// to the user's next connection instead of keeping the room from ever being made, which
// left every new connection of the user refused unanswered for as long as that client liked.
TEST_F(LocalRelayProgramTest, AClosingConnectionGivesWayToTheNextOne)
{
    const auto open = [&](const QByteArray &request) {
        auto socket = std::make_unique<QSslSocket>();
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), relay.port());
        socket->write(request);
        return socket;
    };
    const auto answered = [](const std::unique_ptr<QSslSocket> &socket) { return socket->bytesAvailable() > 0; };
    std::unique_ptr<QSslSocket> closing = open("POST /tessary/api/commands HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                               "application/json\r\nContent-Length: 104857600\r\n\r\n{");
    ASSERT_TRUE(spinUntil([&] { return answered(closing); }, 60000));
    EXPECT_TRUE(closing->readAll().startsWith("HTTP/1.1 413 ")) << "the body is refused; its client goes on sending it";
    // Every other place of the user's connections taken by one that was answered and stays,
    // a few at a time (more that say nothing at once would wait their turn, and give way).
    // The refused body's client goes on sending meanwhile: a closing connection whose client
    // stays quiet for seconds is ended by the relay, and on a loaded machine making so many
    // connections takes that long.
    std::vector<std::unique_ptr<QSslSocket>> held;
    while (held.size() < 255) {
        closing->write(QByteArray(1024, ' '));
        for (int i = 0; i < 5 && held.size() < 255; ++i)
            held.push_back(open("GET /tessary/api/auth/methods HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        ASSERT_TRUE(spinUntil([&] { return std::all_of(held.begin(), held.end(), answered); }, 60000)) << held.size();
    }
    ASSERT_EQ(closing->state(), QAbstractSocket::ConnectedState);

    const RelayAnswer next = relay.client().fresh("GET", "/api/auth/methods");
    EXPECT_EQ(next.status, 200) << next.raw.toStdString();
    EXPECT_TRUE(spinUntil([&] { return closing->state() == QAbstractSocket::UnconnectedState; }, 30000))
        << "the closing connection gave way";
    EXPECT_EQ(std::count_if(held.begin(), held.end(), [](const auto &socket) { return socket->state() == QAbstractSocket::ConnectedState; }),
              255) << "the connections answered before stay";
}

// Room made among a user's connections never swallows a request: the connection that gives
// way, having sent part of a request (a head, or a head and part of its body) that had no
// answer yet, answers it that the relay is busy before it closes.
TEST_F(LocalRelayProgramTest, AConnectionGivingWayAnswersItsRequestBusy)
{
    struct Case
    {
        const char *name;
        QByteArray unfinished;
    };
    const Case cases[] = {
        {"part of a head", "GET /tessary/api/auth/methods HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
        {"a head and part of its body",
         "POST /tessary/api/register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{"},
    };
    const auto sent = [](const std::unique_ptr<QSslSocket> &socket) {
        return socket->bytesToWrite() == 0 && socket->encryptedBytesToWrite() == 0;
    };
    for (const Case &each : cases) {
        // Every place of the user's connections taken by one that was answered once.
        std::vector<std::unique_ptr<QSslSocket>> held = answeredOnce(256, relay.port());
        ASSERT_EQ(held.size(), 256u) << each.name;
        for (const auto &socket : held) {
            socket->readAll();
            socket->write(each.unfinished);
        }
        ASSERT_TRUE(spinUntil([&] { return std::all_of(held.begin(), held.end(), sent); }, 60000)) << each.name;

        const RelayAnswer next = relay.client().fresh("GET", "/api/auth/methods");
        EXPECT_EQ(next.status, 200) << each.name << ": " << next.raw.toStdString();
        const auto ended = [](const std::unique_ptr<QSslSocket> &socket) { return socket->state() == QAbstractSocket::UnconnectedState; };
        EXPECT_TRUE(spinUntil([&] { return std::any_of(held.begin(), held.end(), ended); }, 30000)) << each.name << ": room was made";
        for (const auto &socket : held) {
            if (!ended(socket))
                continue;
            const QString answer = QString::fromUtf8(socket->readAll());
            EXPECT_TRUE(answer.startsWith(QStringLiteral("HTTP/1.1 503 "))) << each.name << ": " << answer.toStdString();
            EXPECT_TRUE(answer.contains(QStringLiteral("Connection: close\r\n"))) << each.name;
            EXPECT_TRUE(answer.contains(QStringLiteral("Сервер занят. Повторите позже"))) << each.name << ": " << answer.toStdString();
        }
        held.clear();
        // The relay has let them all go before the next case fills its places again.
        ASSERT_TRUE(spinUntil([&] { return relay.client().fresh("GET", "/api/auth/methods").status == 200; }, 30000));
    }
}

// A connection between requests whose client sent more requests and takes none of the
// answers (the relay reads no further once a large answer waits unsent) is the first to
// give way for room, and its requests not yet read are answered busy too: after the answer
// it asked for first, its client finds the refusal, never a connection cut without a word.
TEST_F(LocalRelayProgramTest, AConnectionGivingWayWithUnreadRequestsAnswersThemBusy)
{
    const LocalRelayClient client = relay.client();
    const Json mila = account(QStringLiteral("mila"), RelayDeviceKey());
    // More than the system holds of a connection's unread bytes on both its ends.
    QByteArray content(16 * 1024 * 1024, 'a');
    for (qsizetype i = 0; i < content.size(); i += 4093)
        content[i] = char('a' + i % 23);
    const Json announce = Json{{"host_id", toStd(sessionDevice(mila))}, {"direction", "to_host"}, {"name", "a.bin"},
                               {"size", content.size()}, {"sha256", signing::sha256Hex(content.toStdString())}};
    const RelayAnswer announced = client.call("POST", "/api/transfers", announce, sessionToken(mila));
    ASSERT_EQ(announced.status, 200) << announced.raw.toStdString();
    const QByteArray path = "/tessary/api/transfers/" + jsonString(announced.body, "id").toLatin1() + "/content";
    ASSERT_EQ(client.raw("PUT", QString::fromLatin1(path.mid(8)), content, sessionToken(mila), "application/octet-stream").status, 200);

    // Every other place of the user's connections taken by one that was answered once and
    // is sending its next head (a request under way: it gives way only after the others).
    std::vector<std::unique_ptr<QSslSocket>> held = answeredOnce(255, relay.port());
    ASSERT_EQ(held.size(), 255u);
    for (const auto &socket : held) {
        socket->readAll();
        socket->write("GET /tessary/api/auth/methods HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    const auto sent = [](const QSslSocket &socket) { return socket.bytesToWrite() == 0 && socket.encryptedBytesToWrite() == 0; };
    ASSERT_TRUE(spinUntil([&] { return std::all_of(held.begin(), held.end(), [&](const auto &socket) { return sent(*socket); }); }, 60000));

    // The client takes almost nothing of what comes back: once the first answer is coming,
    // the relay holds most of it unsent and the requests after it unread.
    QSslSocket piped;
    piped.setPeerVerifyMode(QSslSocket::VerifyNone);
    piped.setReadBufferSize(16 * 1024);
    piped.connectToHostEncrypted(QStringLiteral("127.0.0.1"), relay.port());
    ASSERT_TRUE(spinUntil([&] { return piped.isEncrypted(); }, 60000));
    piped.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 64 * 1024);
    const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
        + sessionToken(mila).toUtf8() + "\r\n\r\n";
    piped.write(request.repeated(4));
    ASSERT_TRUE(spinUntil([&] { return sent(piped) && piped.bytesAvailable() > 0; }, 60000));

    // Room is made as the relay takes the next connection, before its TLS is set up; the
    // client that gave way has only so long to take its last answer, and reads on at once.
    QSslSocket next;
    next.setPeerVerifyMode(QSslSocket::VerifyNone);
    QByteArray nextAnswer;
    QObject::connect(&next, &QSslSocket::readyRead, &next, [&] { nextAnswer += next.readAll(); });
    next.connectToHostEncrypted(QStringLiteral("127.0.0.1"), relay.port());
    next.write("GET /tessary/api/auth/methods HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(spinUntil([&] { return next.isEncrypted() || next.state() == QAbstractSocket::UnconnectedState; }, 60000));
    QByteArray received;
    QObject::connect(&piped, &QSslSocket::readyRead, &piped, [&] { received += piped.readAll(); });
    piped.setReadBufferSize(0);
    received += piped.readAll();
    ASSERT_TRUE(spinUntil([&] {
        return piped.state() == QAbstractSocket::UnconnectedState && next.state() == QAbstractSocket::UnconnectedState;
    }, 30000)) << "room was made of it: " << (piped.state() == QAbstractSocket::UnconnectedState);
    received += piped.readAll();
    nextAnswer += next.readAll();
    EXPECT_TRUE(nextAnswer.startsWith("HTTP/1.1 200 ")) << nextAnswer.left(300).toStdString();
    EXPECT_EQ(std::count_if(held.begin(), held.end(), [](const auto &socket) { return socket->state() == QAbstractSocket::ConnectedState; }),
              255) << "a connection sending its request gave way before the one between requests";
    const qsizetype head = received.indexOf("\r\n\r\n");
    ASSERT_GT(head, 0);
    EXPECT_TRUE(received.startsWith("HTTP/1.1 200 ")) << received.left(200).toStdString();
    EXPECT_TRUE(received.mid(head + 4, content.size()) == content) << "the first answer came broken: " << received.size() << " bytes";
    const QString rest = QString::fromUtf8(received.mid(head + 4 + content.size()));
    EXPECT_TRUE(rest.startsWith(QStringLiteral("HTTP/1.1 503 "))) << rest.left(300).toStdString();
    EXPECT_TRUE(rest.contains(QStringLiteral("Connection: close\r\n"))) << rest.toStdString();
    EXPECT_TRUE(rest.contains(QStringLiteral("Сервер занят. Повторите позже"))) << rest.toStdString();
    EXPECT_EQ(rest.count(QStringLiteral("HTTP/1.1 ")), 1) << "more than one answer after the first";
}

// Usage rows of an account are its own: acknowledged, read back, reported to it alone.
TEST_F(LocalRelayProgramTest, UsageIsKeptAndReportedPerAccount)
{
    const LocalRelayClient client = relay.client();
    const Json owner = account(QStringLiteral("mila"), RelayDeviceKey());
    const Json other = account(QStringLiteral("oleg"), RelayDeviceKey());
    const std::string request(64, 'a');
    Json row = Json{{"request_id", request}, {"revision", 2}, {"started_at", double(QDateTime::currentSecsSinceEpoch())},
                    {"ended_at", nullptr}, {"status", "completed"}, {"operation", "coding"}, {"model", "gpt-5"},
                    {"provider", "openai"}, {"quality", "reported"},
                    {"counts", Json{{"input_tokens", 100}, {"cached_input_tokens", 40}, {"cache_write_input_tokens", 0},
                                    {"output_tokens", 20}, {"reasoning_output_tokens", 5}, {"total_tokens", 120}}},
                    {"max_step_input_tokens", 100}, {"mixed_models", false}, {"segments", 1},
                    {"ai_account", Json{{"state", "observed"}, {"kind", "chatgpt"}, {"id", std::string(64, 'b')}, {"label", "mi***@example.org"}}}};
    Json body = Json{{"protocol", 1}, {"app_version", "1.0"}, {"requests", Json::array({row})}};
    EXPECT_EQ(client.call("GET", "/api/usage/access", std::nullopt, sessionToken(owner)).body["can_view"], true);
    const RelayAnswer ingested = client.call("POST", "/api/usage/ingest", body, sessionToken(owner));
    ASSERT_EQ(ingested.status, 200);
    EXPECT_EQ(ingested.body["acks"][0]["revision"], 2);
    // An older revision sent again gets the relay's newer copy back.
    row["revision"] = 1;
    const RelayAnswer older = client.call("POST", "/api/usage/ingest", Json{{"protocol", 1}, {"requests", Json::array({row})}}, sessionToken(owner));
    EXPECT_EQ(older.body["acks"][0]["record"]["revision"], 2);
    EXPECT_EQ(client.call("GET", "/api/usage/receipt/" + QString::fromStdString(request), std::nullopt, sessionToken(owner)).body["record"]["revision"], 2);
    EXPECT_EQ(client.call("GET", "/api/usage/receipt/" + QString::fromStdString(request), std::nullopt, sessionToken(other)).status, 404);

    const QString period = QStringLiteral("/api/usage/report?start=%1&end=%2&operation=all&offset=0&limit=50")
                               .arg(QDateTime::currentDateTimeUtc().addDays(-1).toString(Qt::ISODateWithMs),
                                    QDateTime::currentDateTimeUtc().addDays(1).toString(Qt::ISODateWithMs));
    const Json mine = client.call("GET", period, std::nullopt, sessionToken(owner)).body;
    EXPECT_EQ(mine["summary"]["requests"], 1);
    EXPECT_EQ(mine["summary"]["tokens"]["sum"], 120);
    ASSERT_EQ(mine["items"].size(), 1u);
    EXPECT_EQ(mine["items"][0]["username"], "mila");
    EXPECT_EQ(mine["codex_accounts"].size(), 1u);
    EXPECT_EQ(mine["codex_accounts"][0]["requests"], 1);
    EXPECT_EQ(mine["summary"]["tokens"]["totals"], (Json{{"input_tokens", 100}, {"cached_input_tokens", 40}, {"cache_write_input_tokens", 0},
                                                         {"output_tokens", 20}, {"reasoning_output_tokens", 5}}));
    EXPECT_EQ(mine["groups"]["coding"], (Json{{"requests", 1}, {"tokens", Json{{"mean", 120.0}}}}));
    EXPECT_EQ(mine["groups"]["household"]["requests"], 0);
    // Each filter of the period picks the row or leaves it out (no operation is all of them).
    const struct
    {
        std::string filter;
        int requests;
    } filters[] = {{"operation=household", 0}, {"ai_account_id=" + std::string(64, 'b'), 1}, {"ai_account_id=unknown", 0},
                   {"ai_account_id=" + std::string(64, 'e'), 0}};
    for (const auto &each : filters) {
        const QString filtered = QString(period).replace(QStringLiteral("operation=all"), QString::fromStdString(each.filter));
        EXPECT_EQ(client.call("GET", filtered, std::nullopt, sessionToken(owner)).body["summary"]["requests"], each.requests) << each.filter;
    }
    EXPECT_EQ(client.call("GET", period, std::nullopt, sessionToken(other)).body["summary"]["requests"], 0);
    // The same period asked again is worked out anew once its own account's rows changed,
    // whichever account's rows changed last.
    const auto ingestOne = [&](const Json &session, char id) {
        Json next = row;
        next["request_id"] = std::string(64, id);
        return client.call("POST", "/api/usage/ingest", Json{{"protocol", 1}, {"requests", Json::array({next})}}, sessionToken(session)).status;
    };
    ASSERT_EQ(ingestOne(other, 'c'), 200);
    EXPECT_EQ(client.call("GET", period, std::nullopt, sessionToken(other)).body["summary"]["requests"], 1);
    EXPECT_EQ(client.call("GET", period, std::nullopt, sessionToken(owner)).body["summary"]["requests"], 1);
    ASSERT_EQ(ingestOne(owner, 'd'), 200);
    EXPECT_EQ(client.call("GET", period, std::nullopt, sessionToken(owner)).body["summary"]["requests"], 2);
    EXPECT_EQ(client.call("GET", period, std::nullopt, sessionToken(other)).body["summary"]["requests"], 1);

    Json bad = row;
    bad["counts"]["total_tokens"] = 7;
    EXPECT_EQ(client.call("POST", "/api/usage/ingest", Json{{"protocol", 1}, {"requests", Json::array({bad})}}, sessionToken(owner)).status, 422);
    relay.stop();
    ASSERT_TRUE(relay.start()) << relay.errors().constData();
    EXPECT_EQ(relay.client().call("GET", "/api/usage/receipt/" + QString::fromStdString(request), std::nullopt, sessionToken(owner)).status, 200)
        << "rows outlive the relay";
}

// A trusted computer's pulses hold the network's lease and keep it on line; the voice
// store wants a session.
TEST_F(LocalRelayProgramTest, PulsesKeepTheComputerOnLineAndAudioWantsASession)
{
    const LocalRelayClient client = relay.client();
    const Json owner = account(QStringLiteral("mila"), RelayDeviceKey());
    const RelayAnswer pulse = client.call("POST", "/api/auto-host/pulse",
                                          Json{{"instance_id", std::string(32, 'a')}, {"platform", "linux"}}, sessionToken(owner));
    ASSERT_EQ(pulse.status, 200);
    EXPECT_EQ(pulse.body["protocol"], "auto-host-v1");
    EXPECT_EQ(pulse.body["owner"], toStd(sessionDevice(owner)));
    EXPECT_EQ(pulse.body["execution_enabled"], false);
    const double length = pulse.body["lease_until"].get<double>() - pulse.body["server_time"].get<double>();
    EXPECT_GT(length, 0);
    EXPECT_LE(length, 31);
    const Json listed = client.call("GET", "/api/devices", std::nullopt, sessionToken(owner)).body["items"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["online"], true);
    EXPECT_TRUE(listed[0]["last_seen"].is_number());

    const QString audio = QStringLiteral("/api/resource-audio/0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(client.raw("GET", audio, QByteArray()).status, 401);
    EXPECT_EQ(client.raw("PUT", audio, "RIFF", QString(), "audio/wav").status, 401);
}

// The ids the relay hands out never repeat, however often it is killed: a host that took
// "job-1" once would refuse the next "job-1" and its task would be lost. A job the host
// refuses stays listed as failed with the host's own sentence, and a console is never
// offered full access.
TEST_F(LocalRelayProgramTest, ItsIdsNeverRepeatAcrossKillsAndAHostsRefusalIsListed)
{
    const Json owner = account(QStringLiteral("mila"), RelayDeviceKey());
    const QString host = sessionDevice(owner);
    const QString mine = sessionToken(owner);
    const QRegularExpression jobId(QStringLiteral("\\Ajob-[A-Za-z0-9_-]{22}\\z"));
    const QRegularExpression archiveId(QStringLiteral("\\Aarchive-[A-Za-z0-9_-]{22}\\z"));
    std::set<std::string> seen;
    std::string last;
    int command = 0;
    for (int life = 0; life < 3; ++life) {
        SCOPED_TRACE(life);
        const LocalRelayClient client = relay.client();
        std::unique_ptr<LocalRelayClient::Channel> channel = client.channel(mine);
        ASSERT_TRUE(channel->ready());
        channel->send(Json{{"type", "snapshot"}, {"full_access", true}, {"projects", Json::array({Json{{"id", "p1"}, {"name", "site"}}})}});
        ASSERT_TRUE(spinUntil([&] { return client.call("GET", "/api/hosts/" + host + "/view", std::nullopt, mine).status == 200; }));
        EXPECT_EQ(client.call("GET", "/api/hosts/" + host + "/view", std::nullopt, mine).body["relay_full_access"], false)
            << "this computer's relay grants consoles no full access";
        for (int i = 0; i < 3; ++i) {
            const Json body{{"host_id", toStd(host)}, {"project_id", "p1"}, {"text", "Проверь"},
                            {"command_id", "cmd-" + std::to_string(++command)}};
            const RelayAnswer posted = client.call("POST", "/api/commands", body, mine);
            ASSERT_EQ(posted.status, 200) << posted.raw.toStdString();
            const std::string job = posted.body["job_id"];
            EXPECT_TRUE(jobId.match(QString::fromStdString(job)).hasMatch()) << job;
            EXPECT_TRUE(seen.insert(job).second) << "repeated: " << job;
            last = job;
        }
        const RelayAnswer archived = client.call("POST", "/api/conversations/archive",
            Json{{"project_id", "p1"}, {"thread_id", "t1"}, {"title", "Разговор"}, {"model", ""}, {"effort", ""},
                 {"messages", Json::array({Json{{"item_id", "i1"}, {"role", "user"}, {"text", "Проверь"}}})}}, mine);
        ASSERT_EQ(archived.status, 200) << archived.raw.toStdString();
        EXPECT_TRUE(archiveId.match(jsonString(archived.body, "id")).hasMatch()) << archived.raw.toStdString();
        EXPECT_TRUE(seen.insert(archived.body["id"]).second);

        // The host refuses the last job in its own words: the job says them.
        const std::string refusal = "Повторная доставка отклонена. Проверьте состояние.";
        channel->send(Json{{"type", "job_state"}, {"job_id", last}, {"state", "failed"}, {"detail", refusal}});
        ASSERT_TRUE(spinUntil([&] {
            const Json jobs = client.call("GET", "/api/jobs", std::nullopt, mine).body;
            return jobs.is_array() && !jobs.empty() && jobs.back()["id"] == last && jobs.back()["state"] == "failed";
        }));
        EXPECT_EQ(client.call("GET", "/api/jobs", std::nullopt, mine).body.back()["detail"], refusal);

        relay.kill();
        ASSERT_TRUE(relay.start()) << relay.errors().constData();
    }
    EXPECT_EQ(seen.size(), 12u);
}

// What the device list says of presence: a device that asks something is on line through
// that recent contact, a computer whose channel is open is on line outright, and both say
// when they were last seen.
TEST_F(LocalRelayProgramTest, DevicesSeenOnTheRelayAreListedOnLine)
{
    const LocalRelayClient client = relay.client();
    const Json computer = account(QStringLiteral("mila"), RelayDeviceKey());
    const std::optional<Json> console = client.signIn(QStringLiteral("mila"), kPassword, RelayDeviceKey());
    ASSERT_TRUE(console);
    const auto listed = [&](const Json &session, const QString &id) {
        const Json items = client.call("GET", "/api/devices", std::nullopt, sessionToken(session)).body["items"];
        for (const Json &item : items) {
            if (item["id"] == toStd(id))
                return item;
        }
        return Json();
    };
    const double before = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - 1;

    // Just signed in, no channel yet: its own list shows the computer on line.
    Json self = listed(computer, sessionDevice(computer));
    EXPECT_EQ(self["online"], true) << self.dump();
    EXPECT_EQ(self["presence_source"], "recent_contact");
    ASSERT_TRUE(self["last_seen"].is_number()) << self.dump();
    EXPECT_GE(self["last_seen"].get<double>(), before);

    // The console asks for its jobs; the computer sees it on line.
    EXPECT_EQ(client.call("GET", "/api/jobs", std::nullopt, sessionToken(*console)).status, 200);
    const Json seenConsole = listed(computer, sessionDevice(*console));
    EXPECT_EQ(seenConsole["online"], true) << seenConsole.dump();
    EXPECT_EQ(seenConsole["presence_source"], "recent_contact");
    EXPECT_GE(seenConsole["last_seen"].get<double>(), before);

    // The computer's channel opens: it is on line outright.
    std::unique_ptr<LocalRelayClient::Channel> channel = client.channel(sessionToken(computer));
    ASSERT_TRUE(channel->ready());
    const Json connected = listed(*console, sessionDevice(computer));
    EXPECT_EQ(connected["online"], true) << connected.dump();
    EXPECT_FALSE(connected.contains("presence_source")) << connected.dump();
    EXPECT_GE(connected["last_seen"].get<double>(), before);
}

// Names cannot be listed: a form that is not well formed gets the same answer for a taken
// name as for a free one, and every well-formed attempt counts toward the caller's
// registrations before the relay says whether the name is free, so that past the bound a
// taken name and a free one get the same refusal. A finish whose result key is no
// base64url is refused as a bad request, never as the relay's failure.
TEST_F(LocalRelayProgramTest, NamesCannotBeListedAndABadResultKeyIsRefused)
{
    const LocalRelayClient client = relay.client();
    const RelayDeviceKey key;
    account(QStringLiteral("mila"), key);
    const auto attempt = [&](const char *name, const char *password) {
        return client.call("POST", "/api/register", Json{{"username", name}, {"password", password}});
    };
    const RelayAnswer takenShort = attempt("mila", "short");
    const RelayAnswer freeShort = attempt("free-name", "short");
    EXPECT_EQ(takenShort.status, 422);
    EXPECT_EQ(takenShort.raw, freeShort.raw) << "a bad form tells nothing of the name";
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(attempt("mila", "Пароль-надёжный-2").status, 409);
    const RelayAnswer takenLimited = attempt("mila", "Пароль-надёжный-2");
    const RelayAnswer freeLimited = attempt("free-name", "Пароль-надёжный-2");
    EXPECT_EQ(takenLimited.status, 429);
    EXPECT_EQ(freeLimited.status, 429);
    EXPECT_EQ(takenLimited.body, freeLimited.body);

    const std::string resultKey = signing::randomBytes(32);
    const Json begin = LocalRelayClient::begin(key, QStringLiteral("mila"), kPassword, QStringLiteral("remember-bad-key"), resultKey);
    const RelayAnswer begun = client.call("POST", "/api/auth/remembered/login/begin", begin);
    ASSERT_EQ(begun.status, 200) << begun.raw.toStdString();
    for (const char *bad : {"!!!", "", "%%%%"}) {
        Json done = Json::object();
        done["request_id"] = begin["request_id"];
        done["auth_secret"] = begin["auth_secret"];
        done["proof"] = signing::signObject(key.seed, begun.body["context"]);
        done["result_key"] = bad;
        const RelayAnswer finished = client.call("POST", "/api/auth/remembered/finish", done);
        EXPECT_GE(finished.status, 400) << bad;
        EXPECT_LT(finished.status, 500) << bad << ": " << finished.raw.toStdString();
    }
}

// What an account has finished never keeps it from going on: the sign-ins it completed
// make room for its next one (even when the same user of the computer signed in to another
// account before), and the tasks its host completed make room for its next task, past
// the shares that bound what is kept of each.
TEST_F(LocalRelayProgramTest, FinishedSignInsAndTasksNeverFillAnAccountsShare)
{
    const LocalRelayClient client = relay.client();
    const Json earlier = account(QStringLiteral("oleg"), RelayDeviceKey());
    RelayDeviceKey key;
    const Json mila = account(QStringLiteral("mila"), key);
    ASSERT_FALSE(sessionToken(earlier).isEmpty());
    for (int i = 0; i < 40; ++i) {
        RelayAnswer refused;
        const std::optional<Json> again = client.signIn(QStringLiteral("mila"), kPassword, key, &refused);
        ASSERT_TRUE(again) << "sign-in " << i << ": " << refused.status << ' ' << refused.raw.toStdString();
        ASSERT_EQ(client.call("POST", "/api/logout", Json::object(), jsonString(*again, "token")).status, 200);
    }

    const QString host = sessionDevice(mila);
    std::unique_ptr<LocalRelayClient::Channel> channel = client.channel(sessionToken(mila));
    ASSERT_TRUE(channel->ready());
    channel->send(Json{{"type", "snapshot"}, {"projects", Json::array({Json{{"id", "p1"}, {"name", "site"}}})}});
    ASSERT_TRUE(spinUntil([&] { return client.call("GET", "/api/hosts/" + host + "/view", std::nullopt, sessionToken(mila)).status == 200; }));
    const auto post = [&](int n) {
        return client.call("POST", "/api/commands",
                           Json{{"host_id", toStd(host)}, {"project_id", "p1"}, {"text", "x"}, {"command_id", "task-" + std::to_string(n)}},
                           sessionToken(mila));
    };
    // A whole share of tasks, each completed by the host.
    for (int n = 0; n < 200; ++n) {
        const RelayAnswer posted = post(n);
        ASSERT_EQ(posted.status, 200) << "task " << n << ": " << posted.raw.toStdString();
        channel->send(Json{{"type", "job_state"}, {"job_id", posted.body["job_id"]}, {"state", "completed"}});
    }
    ASSERT_TRUE(spinUntil([&] {
        const Json listed = client.call("GET", "/api/jobs", std::nullopt, sessionToken(mila)).body;
        const Json items = listed.is_array() ? listed : jsonMember(listed, "items");
        return items.is_array() && !items.empty()
            && std::all_of(items.begin(), items.end(), [](const Json &job) { return job.value("state", Json()) == "completed"; });
    }, 20000));
    for (int n = 200; n < 210; ++n) {
        const RelayAnswer posted = post(n);
        EXPECT_EQ(posted.status, 200) << "task " << n << " after a share of finished ones: " << posted.raw.toStdString();
    }
}

// A sign-in's proof counts only as the device's key's signature over the very context the
// relay handed out: another key's, one over a context changed in one member, a signature
// of other bytes, or a proof of no form are refused, and the right one then signs in.
TEST_F(LocalRelayProgramTest, OnlyTheDevicesSignatureOverTheExactContextSignsIn)
{
    const LocalRelayClient client = relay.client();
    const RelayDeviceKey key;
    account(QStringLiteral("mila"), key);
    const std::string resultKey = signing::randomBytes(32);
    const Json begin = LocalRelayClient::begin(key, QStringLiteral("mila"), kPassword, QStringLiteral("remember-proofs"), resultKey);
    const RelayAnswer begun = client.call("POST", "/api/auth/remembered/login/begin", begin);
    ASSERT_EQ(begun.status, 200) << begun.raw.toStdString();
    const Json context = begun.body["context"];
    Json changed = context;
    changed["expires"] = changed["expires"].get<qint64>() + 1;
    Json otherBytes = signing::signObject(key.seed, context);
    otherBytes["signature"] = signing::signObject(key.seed, changed)["signature"];
    const struct
    {
        const char *name;
        Json proof;
    } forged[] = {
        {"another key's signature", signing::signObject(RelayDeviceKey().seed, context)},
        {"a context changed in one member", signing::signObject(key.seed, changed)},
        {"the signature of other bytes", otherBytes},
        {"a signature cut short",
         Json{{"body", signing::signObject(key.seed, context)["body"]}, {"signature", signing::base64Encode(std::string(63, 'x'))}}},
        {"no base64", Json{{"body", "!!!"}, {"signature", "???"}}},
        {"no object", Json("proof")},
    };
    const auto finish = [&](const Json &proof) {
        Json done = Json::object();
        done["request_id"] = begin["request_id"];
        done["auth_secret"] = begin["auth_secret"];
        done["proof"] = proof;
        done["result_key"] = signing::base64UrlEncode(resultKey);
        return client.call("POST", "/api/auth/remembered/finish", done);
    };
    for (const auto &item : forged) {
        const RelayAnswer refused = finish(item.proof);
        EXPECT_EQ(refused.status, 403) << item.name << ": " << refused.raw.toStdString();
    }
    const RelayAnswer signedIn = finish(signing::signObject(key.seed, context));
    EXPECT_EQ(signedIn.status, 200) << signedIn.raw.toStdString();
}

// An upload is kept only when its content is the one announced, whether the relay hashes
// it in the request's turn (a small one) or ahead of it (a large one): another content of
// the same size is refused and leaves the transfer waiting for the right one.
TEST_F(LocalRelayProgramTest, AnUploadIsKeptOnlyWhenItsContentIsTheOneAnnounced)
{
    const LocalRelayClient client = relay.client();
    const Json mila = account(QStringLiteral("mila"), RelayDeviceKey());
    const QString host = sessionDevice(mila);
    const QString mine = sessionToken(mila);
    const struct
    {
        const char *what;
        qsizetype size;
    } cases[] = {{"a small file", 100}, {"a large file", 3 * 1024 * 1024 + 7}};
    for (const auto &each : cases) {
        QByteArray file(each.size, 'a');
        for (qsizetype i = 0; i < file.size(); i += 97)
            file[i] = char('a' + i % 23);
        QByteArray other = file;
        other[other.size() / 2] = 'Z';
        const Json announce = Json{{"host_id", toStd(host)}, {"direction", "to_host"}, {"name", "a.bin"}, {"size", file.size()},
                                   {"sha256", signing::sha256Hex(file.toStdString())}};
        const RelayAnswer announced = client.call("POST", "/api/transfers", announce, mine);
        ASSERT_EQ(announced.status, 200) << each.what;
        const QString content = "/api/transfers/" + jsonString(announced.body, "id") + "/content";
        const RelayAnswer refused = client.raw("PUT", content, other, mine, "application/octet-stream");
        EXPECT_EQ(refused.status, 409) << each.what;
        EXPECT_EQ(jsonString(refused.body, "detail"), QStringLiteral("Содержимое не совпадает")) << each.what;
        EXPECT_EQ(client.raw("GET", content, QByteArray(), mine).status, 404) << each.what << ": nothing was kept";
        EXPECT_EQ(client.raw("PUT", content, file.left(file.size() - 1), mine, "application/octet-stream").status, 409) << each.what;
        const RelayAnswer kept = client.raw("PUT", content, file, mine, "application/octet-stream");
        ASSERT_EQ(kept.status, 200) << each.what;
        EXPECT_EQ(kept.body["state"], "ready") << each.what;
        EXPECT_EQ(client.raw("GET", content, QByteArray(), mine).raw, file) << each.what;
        EXPECT_EQ(client.raw("PUT", content, file, mine, "application/octet-stream").status, 409) << each.what << ": already uploaded";
    }
}

namespace {

// A client's TLS handshake seen through a go-between that passes what the client says on
// only until the relay has answered its first message, or nothing at all: a client that
// stops in the middle of its handshake (its last message never reaches the relay, while it
// counts itself done), or before it.
class StalledHandshake
{
public:
    StalledHandshake(quint16 relayPort, bool clientHelloPasses)
    {
        _between.listen(QHostAddress::LocalHost);
        QObject::connect(&_between, &QTcpServer::newConnection, &_between, [this, relayPort, clientHelloPasses] {
            _near.reset(_between.nextPendingConnection());
            _far.connectToHost(QHostAddress::LocalHost, relayPort);
            QObject::connect(_near.get(), &QTcpSocket::readyRead, _near.get(), [this, clientHelloPasses] {
                const QByteArray said = _near->readAll();
                if (clientHelloPasses && !_relaySpoke)
                    _far.write(said);
            });
        });
        QObject::connect(&_far, &QTcpSocket::readyRead, &_far, [this] {
            _relaySpoke = true;
            if (_near)
                _near->write(_far.readAll());
        });
        QObject::connect(&_far, &QTcpSocket::disconnected, &_far, [this] { _cut = true; });
        _client.setPeerVerifyMode(QSslSocket::VerifyNone);
        _client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), _between.serverPort());
    }
    bool relaySpoke() const { return _relaySpoke; }
    bool cut() const { return _cut; }

private:
    QTcpServer _between;
    std::unique_ptr<QTcpSocket> _near;
    QTcpSocket _far;
    QSslSocket _client;
    bool _relaySpoke = false;
    bool _cut = false;
};

} // namespace

// TLS is set up for a crowd of clients at once, each of which sends its requests with the
// last message of its handshake: every request is read and answered on its connection.
// A client that stops in the middle of its handshake, or says nothing, is cut once the
// handshake's time is up (alone, so that no crowd of its user's makes it give way).
TEST_F(LocalRelayProgramTest, HandshakesServeWhatFollowsThemAndEndStalledClients)
{
    struct Client
    {
        std::unique_ptr<QSslSocket> socket = std::make_unique<QSslSocket>();
        QByteArray received;
    };
    std::vector<Client> crowd(48);
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(configuration.caCertificates() + relay.authority());
    for (std::size_t i = 0; i < crowd.size(); ++i) {
        Client &client = crowd[i];
        client.socket->setSslConfiguration(configuration);
        QObject::connect(client.socket.get(), &QSslSocket::readyRead, client.socket.get(),
                         [&client] { client.received += client.socket->readAll(); });
        client.socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), relay.port());
        // Held until TLS is set up, then sent at once; the second request on the same
        // connection follows in the same piece.
        client.socket->write("GET /tessary/api/auth/methods HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                             "GET /tessary/api/auth/methods HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    }
    EXPECT_TRUE(spinUntil([&] {
        return std::all_of(crowd.begin(), crowd.end(),
                           [](const Client &client) { return client.socket->state() == QAbstractSocket::UnconnectedState; });
    }, 120000)) << "connections left open";
    for (std::size_t i = 0; i < crowd.size(); ++i) {
        crowd[i].received += crowd[i].socket->readAll();
        EXPECT_EQ(crowd[i].received.count("HTTP/1.1 200 OK\r\n"), 2)
            << "client " << i << ": " << crowd[i].socket->errorString().toStdString() << ": " << crowd[i].received.left(200).toStdString();
    }

    crowd.clear();

    StalledHandshake midway(relay.port(), true);
    StalledHandshake silent(relay.port(), false);
    ASSERT_TRUE(spinUntil([&] { return midway.relaySpoke(); }, 60000)) << "the relay never answered the client's first message";
    EXPECT_TRUE(spinUntil([&] { return midway.cut() && silent.cut(); }, 60000))
        << "stalled in the middle of its handshake: cut " << midway.cut() << "; silent: cut " << silent.cut();
    EXPECT_EQ(relay.client().call("GET", "/api/auth/methods").status, 200);
    ASSERT_TRUE(relay.running());
}
