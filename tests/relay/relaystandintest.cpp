#include "relaytestfixture.h"

#include "relay/relaytrust.h"

#include <QProcess>
#include <QWebSocket>
#include <QCoroWebSocket>

using namespace tessary;
using namespace tessary::test;

namespace {

QUrl bridgeUrl(const RelayStandin &relay, bool tls)
{
    return QUrl(QStringLiteral("%1://127.0.0.1:%2/tessary/bridge").arg(tls ? "wss" : "ws").arg(relay.port()));
}

// Opens a WebSocket with the relay client's trust settings and sends the first frame.
std::unique_ptr<QWebSocket> openBridge(const QUrl &url, const QString &firstFrame)
{
    auto socket = std::make_unique<QWebSocket>();
    socket->setSslConfiguration(RelayTrust::configuration());
    socket->open(url);
    // After 5 seconds without a connection the socket is still returned, never null, and nothing
    // was sent on it; callers must check its state themselves.
    if (!spinUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; }, 5000))
        return socket;
    socket->sendTextMessage(firstFrame);
    return socket;
}

} // namespace

class RelayStandinBridgeTest : public RelayFixture, public ::testing::WithParamInterface<bool>
{
protected:
    void SetUp() override { startRelay(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(WsAndWss, RelayStandinBridgeTest, ::testing::Values(false, true));

TEST_P(RelayStandinBridgeTest, TokenFrameIsAnsweredReadyAndLaterFramesAreRecorded)
{
    auto socket = openBridge(bridgeUrl(relay, GetParam()), link->token());
    ASSERT_EQ(socket->state(), QAbstractSocket::ConnectedState);
    // Connecting the handler this late loses no frame: incoming messages are delivered from the
    // event loop, which does not run between the send in openBridge and this point.
    std::vector<QString> received;
    QObject::connect(socket.get(), &QWebSocket::textMessageReceived,
                     [&received](const QString &text) { received.push_back(text); });
    ASSERT_TRUE(spinUntil([&] { return !received.empty(); }, 5000));
    EXPECT_EQ(received[0], QStringLiteral("{\"type\":\"ready\"}"));

    socket->sendTextMessage(QStringLiteral("{\"type\":\"snapshot\",\"n\":1}"));
    ASSERT_TRUE(spinUntil([&] { return !relay.bridgeMessages().empty(); }, 5000));
    EXPECT_EQ(relay.bridgeMessages()[0]["type"], "snapshot");

    relay.sendToBridge(Json::object({{"type", "command"}, {"job_id", "j1"}}));
    ASSERT_TRUE(spinUntil([&] { return received.size() == 2; }, 5000));
    EXPECT_EQ(received[1], QStringLiteral("{\"type\":\"command\",\"job_id\":\"j1\"}"));

    relay.closeBridges(4009, QStringLiteral("replaced"));
    ASSERT_TRUE(spinUntil([&] { return socket->state() == QAbstractSocket::UnconnectedState; }, 5000));
    EXPECT_EQ(int(socket->closeCode()), 4009);
}

TEST_P(RelayStandinBridgeTest, WrongTokenIsClosedWith4003)
{
    auto socket = openBridge(bridgeUrl(relay, GetParam()), QStringLiteral("wrong"));
    ASSERT_TRUE(spinUntil([&] { return socket->state() == QAbstractSocket::UnconnectedState; }, 5000));
    // A socket that never connected is unconnected too, so it is the close code that proves the
    // relay refused the token.
    EXPECT_EQ(int(socket->closeCode()), 4003);
}

TEST(RelayStandinProgramTest, ServesAsItsOwnProcess)
{
    TempDir temp;
    QProcess program;
    program.start(QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/relay-standin/relay-standin"),
                  {QStringLiteral("--tls"), temp.path(), QStringLiteral("--token"), QStringLiteral("t-0123456789abcdefghij")});
    ASSERT_TRUE(program.waitForStarted(5000));
    ASSERT_TRUE(spinUntil([&] { return program.canReadLine(); }, 10000));
    // The wait above was for a whole line, so this read cannot return half of the port number.
    const QByteArray line = program.readLine().trimmed();
    ASSERT_TRUE(line.startsWith("port "));
    qputenv("SSL_CERT_FILE", temp.file(QStringLiteral("test-ca.pem")).toUtf8());
    // mid(5) drops the five characters of the prefix, so "port 4321" leaves 4321.
    NetworkLink link(nullptr, QUrl(QStringLiteral("https://127.0.0.1:%1/tessary/").arg(QString::fromLatin1(line.mid(5)))));
    link.setSession(QStringLiteral("t-0123456789abcdefghij"), QStringLiteral("host-1"), QStringLiteral("n"),
                    QStringLiteral("u"), true);
    const Json answer = runSync(link.call(QStringLiteral("/api/transfers?host_id=host-1")));
    qunsetenv("SSL_CERT_FILE");
    EXPECT_TRUE(answer["items"].is_array());
    program.kill();
    program.waitForFinished(5000);
}
