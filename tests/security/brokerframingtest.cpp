/*
 * Checks both ends of the one-line JSON exchange on the broker's local socket. The ClientFraming
 * tests put a scripted server and the client classes on the same event loop: a test fills
 * `broker.replies`, makes a call, then looks at the answer, the failure text or the recorded
 * requests. Replies are used up in order, so the list has to be set before the call that consumes
 * it. The BrokerFraming tests turn this round and send raw bytes to the real broker program. The
 * last test runs that program as another user and is skipped without root.
 */
#include "failureof.h"
#include "brokerharness.h"
#include "common/failure.h"
#include "security/brokerconnection.h"
#include "security/devicevault.h"
#include "security/linuxsecurityingress.h"
#include "security/securityadmissionfailure.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <gtest/gtest.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace tessary;
using namespace tessary::test;

namespace {

// A stand-in broker on the event loop: answers every request line with the next
// scripted bytes; an empty script entry means "say nothing and keep the line open".
class ScriptedBroker
{
public:
    explicit ScriptedBroker(const QString &directory)
    {
        // The folder has to exist first, because a local socket cannot be created in a missing
        // directory.
        QDir().mkpath(directory);
        server.listen(directory + QStringLiteral("/broker.sock"));
        QObject::connect(&server, &QLocalServer::newConnection, &server, [this] { accept(); });
    }

    void accept()
    {
        // One newConnection signal can stand for several waiting clients, so the queue is drained
        // until it gives null. The sockets stay children of the server and are freed with it.
        while (QLocalSocket *socket = server.nextPendingConnection()) {
            ++connections;
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] { answer(socket); });
        }
    }

    void answer(QLocalSocket *socket)
    {
        // A readyRead may bring half a line or several lines. Only whole lines are taken; a
        // partial one stays buffered until more bytes arrive.
        while (socket->canReadLine()) {
            // The request is recorded even when no reply is scripted. Trimming drops the line end,
            // so tests can compare it with bare JSON.
            requests.push_back(socket->readLine().trimmed());
            if (replies.empty())
                return;
            // A copy, not a reference: the erase on the next line would leave a reference
            // dangling.
            const QByteArray reply = replies.front();
            replies.erase(replies.begin());
            socket->write(reply);
            socket->flush();
            // The line closes only after the last scripted reply. With two replies queued, a
            // client can hold a two-step exchange on one connection.
            if (closeAfterReply && replies.empty())
                socket->disconnectFromServer();
        }
    }

    QLocalServer server;
    std::vector<QByteArray> replies;
    std::vector<QByteArray> requests;
    bool closeAfterReply = true;
    int connections = 0;
};

Json status(LinuxSecurityIngress &ingress)
{
    Json request = Json::object();
    request["op"] = "status";
    return runSync(ingress.sessionCall(request), 20000);
}

// Builds a valid reply line of exactly `characters` characters, which must be at least 8: six for
// the opening {"v":" and two for the closing "}. For 524288 the fill is 524280 letters of two
// bytes each, so the line has 1048568 bytes.
QByteArray lineOfLength(qsizetype characters)
{
    // {"v":"…"} with Cyrillic letters, so characters and bytes differ.
    const qsizetype fill = characters - 8;
    return QByteArray("{\"v\":\"") + QString(fill, QChar(0x0416)).toUtf8() + QByteArray("\"}");
}

// Permission bits of the path itself; lstat does not follow a symbolic link. A path that cannot be
// read gives 0, which fails a comparison with 0600 or 0700.
unsigned modeOf(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 0777 : 0;
}

// Stands for the guarded action of a dispatch. It only counts its runs, so the counter must
// outlive the coroutine.
QCoro::Task<> noEffect(int *runs)
{
    ++*runs;
    co_return;
}

} // namespace

// Declaration order matters: `directory` is built from `temp`, and the broker is listening before
// the ingress is made. Destruction runs the other way, so the folder goes last.
class ClientFraming : public testing::Test
{
protected:
    TempDir temp;
    QString directory = temp.path() + QStringLiteral("/security-v1");
    ScriptedBroker broker{directory};
    LinuxSecurityIngress ingress{directory};
};

// The limit counts characters, not bytes, and leaves out the line feed: 524288 pass although they
// take about twice as many bytes, and one more is refused. The parsed string is UTF-8, hence the
// doubled size expected here.
TEST_F(ClientFraming, ReplyLineLimitIsExactly524288Characters)
{
    broker.replies = {lineOfLength(524288) + "\n"};
    EXPECT_EQ(status(ingress)["v"].get<std::string>().size(), size_t(524280) * 2);
    broker.replies = {lineOfLength(524289) + "\n"};
    EXPECT_EQ(failureOf([&] { status(ingress); }), QStringLiteral("Некорректный ответ службы безопасности"));
}

TEST_F(ClientFraming, LineEndsAreReadAlikeAndOnlyTheFirstLineCounts)
{
    const std::vector<QByteArray> replies = {"{\"a\":1}\n", "{\"a\":1}\r\n", "{\"a\":1}\r{\"b\":2}\n",
                                             "{\"a\":1}\n{\"b\":2}\n", "{\"a\":1}\r"};
    // All five replies go through the same ingress, so a second line kept from one reply would
    // show up as the wrong answer to the next call.
    for (const QByteArray &reply : replies) {
        broker.replies = {reply};
        const Json answer = status(ingress);
        EXPECT_EQ(answer.dump(), "{\"a\":1}") << reply.toStdString();
    }
}

TEST_F(ClientFraming, BadRepliesFail)
{
    // Complete JSON, but the broker closes before any line end. That counts as a lost connection,
    // not as an answer.
    broker.replies = {"{\"a\":1}"};
    EXPECT_EQ(failureOf([&] { status(ingress); }), QStringLiteral("Служба безопасности недоступна"));
    // Valid JSON is not enough: the reply must be an object. The next two cases are a byte that
    // can never occur in UTF-8 and text that is not JSON at all.
    broker.replies = {"[1,2]\n"};
    EXPECT_FALSE(failureOf([&] { status(ingress); }).isEmpty());
    broker.replies = {"{\"a\":\"\xff\"}\n"};
    EXPECT_FALSE(failureOf([&] { status(ingress); }).isEmpty());
    broker.replies = {"not json\n"};
    EXPECT_FALSE(failureOf([&] { status(ingress); }).isEmpty());
}

TEST_F(ClientFraming, OnlySessionOperationsAreSentBySessionCall)
{
    for (const char *op : {"prepare", "dispatch", "finish", "bogus"}) {
        Json request = Json::object();
        request["op"] = op;
        EXPECT_EQ(failureOf([&] { runSync(ingress.sessionCall(request)); }),
                  QStringLiteral("Недопустимая операция сессии"));
    }
    // An `op` that is not text gets the same refusal as an unknown name, rather than a JSON type
    // error.
    Json numeric = Json::object();
    numeric["op"] = 1;
    EXPECT_EQ(failureOf([&] { runSync(ingress.sessionCall(numeric)); }), QStringLiteral("Недопустимая операция сессии"));
    // None of the five refused requests reached the socket: the operation is checked before
    // connecting.
    EXPECT_EQ(broker.connections, 0);
    broker.replies = {"{\"allowed\":false}\n"};
    Json write = Json::object();
    write["op"] = "vault.write";
    write["key"] = "k";
    // `sessionCall` hands a refusal back as an ordinary reply; judging `allowed` is left to its
    // caller. The recorded request keeps the order in which the keys were added.
    EXPECT_EQ(runSync(ingress.sessionCall(write)).dump(), "{\"allowed\":false}");
    EXPECT_EQ(broker.requests.front(), "{\"op\":\"vault.write\",\"key\":\"k\"}");
}

TEST_F(ClientFraming, PrepareRefusalNamesTheCode)
{
    const Json intent = Json::object();
    broker.replies = {"{\"allowed\":false}\n"};
    // A refusal without a code is still reported, with the absent value printed as null.
    EXPECT_EQ(failureOf([&] { runSync(ingress.prepare(intent)); }), QStringLiteral("Подпись не подготовлена: null"));
    // `allowed` alone does not settle it: an envelope that is text instead of an object is refused
    // too. On success only the envelope is returned, not the whole reply.
    broker.replies = {"{\"allowed\":true,\"envelope\":\"text\",\"code\":\"no_envelope\"}\n"};
    EXPECT_EQ(failureOf([&] { runSync(ingress.prepare(intent)); }),
              QStringLiteral("Подпись не подготовлена: no_envelope"));
    broker.replies = {"{\"allowed\":true,\"envelope\":{\"e\":1}}\n"};
    EXPECT_EQ(runSync(ingress.prepare(intent)).dump(), "{\"e\":1}");
}

TEST_F(ClientFraming, FinishWithoutTerminalReceiptIsDispatched)
{
    // The first reply admits the action, the second answers the `finish` request without a
    // terminal receipt.
    broker.replies = {"{\"admitted\":true}\n", "{\"terminal\":false,\"receipt\":{}}\n"};
    int runs = 0;
    bool dispatched = false;
    // Caught by type instead of through `failureOf`, because the test needs the `dispatched()`
    // flag. It must be true here: the action has already run once, so the outcome is no longer a
    // plain refusal.
    try {
        runSync(ingress.dispatch(Json::object(), QStringLiteral("{}"), std::bind(noEffect, &runs)));
    } catch (const SecurityAdmissionFailure &failure) {
        dispatched = failure.dispatched();
    }
    EXPECT_TRUE(dispatched);
    EXPECT_EQ(runs, 1);
    ASSERT_EQ(broker.requests.size(), 2u);
    EXPECT_EQ(broker.requests[1], "{\"op\":\"finish\",\"state\":\"dispatched\"}");
    EXPECT_EQ(broker.connections, 1);
}

TEST_F(ClientFraming, SilentBrokerTimesOutAndMissingSocketFails)
{
    broker.replies.clear();
    BrokerConnection connection(directory + QStringLiteral("/broker.sock"));
    // A short limit keeps the test quick, since this broker accepts the request and never answers.
    connection.setReplyTimeout(100);
    runSync(connection.open());
    connection.write(Json::object());
    EXPECT_EQ(failureOf([&] { runSync(connection.read()); }), QStringLiteral("Служба безопасности не ответила вовремя. Повторите попытку."));

    // No socket exists at this path. The failure must differ from the one for a connection closed
    // without a reply, so the two causes can be told apart.
    LinuxSecurityIngress nowhere(temp.path() + QStringLiteral("/missing"));
    const QString message = failureOf([&] { status(nowhere); });
    EXPECT_FALSE(message.isEmpty());
    EXPECT_NE(message, QStringLiteral("Служба безопасности недоступна"));
}

TEST_F(ClientFraming, VaultNamesBrokerRefusals)
{
    // The profile folder sits beside security-v1, as in BrokerHarness. The vault is given no
    // socket path of its own, yet its calls have to reach the scripted broker.
    const QString profile = temp.path() + QStringLiteral("/studio");
    DeviceVault vault(profile, QStringLiteral("https://relay.example/tessary/"), true);
    broker.replies = {"{\"allowed\":false,\"code\":\"x\"}\n"};
    EXPECT_EQ(failureOf([&] { runSync(vault.state()); }), QStringLiteral("Защищённое хранилище Linux недоступно"));
    broker.replies = {"{\"allowed\":false}\n"};
    EXPECT_EQ(failureOf([&] { runSync(vault.save(Json::object())); }), QStringLiteral("Защищённая сессия не сохранена"));
    // Both parts are required: protocol 1 and a device key. Protocol 2 with a key fails, and so
    // does protocol 1 without one.
    broker.replies = {"{\"remembered_protocol\":2,\"device_key\":\"k\"}\n"};
    EXPECT_EQ(failureOf([&] { runSync(vault.publicKey()); }), QStringLiteral("Обновите службу безопасности Linux"));
    broker.replies = {"{\"remembered_protocol\":1}\n"};
    EXPECT_EQ(failureOf([&] { runSync(vault.publicKey()); }), QStringLiteral("Обновите службу безопасности Linux"));
    broker.replies = {"{\"allowed\":true,\"proof\":\"text\"}\n"};
    EXPECT_EQ(failureOf([&] { runSync(vault.sign(Json::object())); }), QStringLiteral("Подпись установки не подтверждена"));
    // The stored state travels as text holding JSON. "[1]" parses but is not an object, so it
    // fails, while a null value means nothing is stored and gives an empty object.
    broker.replies = {"{\"allowed\":true,\"value\":\"[1]\"}\n"};
    EXPECT_FALSE(failureOf([&] { runSync(vault.state()); }).isEmpty()) << "a state that is not an object";
    broker.replies = {"{\"allowed\":true,\"value\":null}\n"};
    EXPECT_EQ(runSync(vault.state()), Json::object());
}

class BrokerFraming : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(broker.start()); }
    // Parses everything the broker wrote before closing, so a second answer line would spoil the
    // result. Bad JSON gives a discarded value instead of a parse exception.
    Json reply(const QByteArray &bytes) { return Json::parse(broker.exchange(bytes).toStdString(), nullptr, false); }
    BrokerHarness broker;
};

TEST_F(BrokerFraming, RefusesEverythingButOneJsonObjectLine)
{
    EXPECT_EQ(reply("{\"op\":\"status\"}\n{\"op\":\"status\"}\n")["code"], "framing");
    EXPECT_EQ(reply("[1]\n")["code"], "bad_request");
    EXPECT_EQ(reply("{\"op\":\"status\"\n")["code"], "bad_request");
    EXPECT_EQ(reply("{\"op\":\"status\",\"x\":\"\xff\"}\n")["code"], "bad_request");
    // One byte more than 1024 * 1024 and no line feed: the size is refused without waiting for the
    // line to end.
    EXPECT_EQ(reply(QByteArray(1048577, 'a'))["code"], "request_too_large");
    EXPECT_EQ(reply("{\"op\":\"nope\"}\n")["code"], "unknown_op");
    // Without a line feed the request is not complete, so the broker stays silent and the client
    // gives up after 300 ms.
    EXPECT_TRUE(broker.exchange("{\"op\":\"status\"}", 300).isEmpty()) << "no line, no answer";
}

TEST_F(BrokerFraming, AnswersOneExchangeAndKeepsItsFilesPrivate)
{
    // A carriage return before the line feed is accepted in requests as well.
    const QByteArray bytes = broker.exchange("{\"op\":\"status\"}\r\n");
    EXPECT_EQ(bytes.count('\n'), 1);
    const Json answer = Json::parse(bytes.toStdString());
    EXPECT_EQ(answer["resource_protocol"], 1);
    EXPECT_EQ(answer["remembered_protocol"], 1);
    EXPECT_EQ(answer["session_protocol"], 1);
    EXPECT_EQ(answer["device"], "host-1");
    EXPECT_EQ(answer["networks"], Json::array({"net-1"}));
    EXPECT_EQ(modeOf(broker.security), 0700);
    EXPECT_EQ(modeOf(broker.socket()), 0600);
    EXPECT_EQ(modeOf(broker.security + QStringLiteral("/credentials.json")), 0600);
    EXPECT_EQ(modeOf(broker.security + QStringLiteral("/policy.json")), 0600);
    const QByteArray credentials = broker.temp.read(QStringLiteral("security-v1/credentials.json"));
    const QByteArray policy = broker.temp.read(QStringLiteral("security-v1/policy.json"));
    // The device seed belongs in credentials.json only and must not turn up in the policy file.
    EXPECT_FALSE(policy.contains(Json::parse(credentials.toStdString())["device_seed"].get<std::string>().c_str()));
}

TEST(BrokerPeer, RefusesAPeerOfAnotherUser)
{
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    // Only root can switch the child process to another user, and setpriv is the tool that does
    // it.
    if (::geteuid() != 0 || setpriv.isEmpty())
        GTEST_SKIP() << "needs root and setpriv to run the broker as another user";
    BrokerHarness broker;
    // Provisioning runs as root and leaves root's files behind, so the whole data folder changes
    // owner before the broker starts.
    ASSERT_EQ(broker.provision(QStringLiteral("host-1"), QStringLiteral("net-1")), 0);
    // The broker runs as "nobody"; this test process (root) is then a foreign peer.
    QStringList chown;
    chown << QStringLiteral("-R") << QStringLiteral("65534:65534") << broker.data;
    ASSERT_EQ(QProcess::execute(QStringLiteral("chown"), chown), 0);
    QStringList arguments;
    arguments << QStringLiteral("--reuid=65534") << QStringLiteral("--regid=65534") << QStringLiteral("--clear-groups")
              << BrokerHarness::program() << QStringLiteral("--directory") << broker.security;
    // Started by hand, because `start()` would run the broker as the current user. The harness
    // destructor still stops it.
    broker.process.start(setpriv, arguments);
    ASSERT_TRUE(broker.process.waitForStarted(5000));
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(broker.socket()); }, 5000));
    // Root can open the socket despite its 0600 mode, so this refusal has to come from the
    // broker's own look at the peer. The answer must not give away the device key.
    LinuxSecurityIngress ingress(broker.security);
    const Json answer = status(ingress);
    EXPECT_EQ(answer["allowed"], false);
    EXPECT_EQ(answer["code"], "peer_denied");
    EXPECT_FALSE(answer.contains("device_key"));
}
