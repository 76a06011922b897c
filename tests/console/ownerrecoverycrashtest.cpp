// Owner recovery killed after each of its saves and started again. The recovering console
// is a process of its own (owner-recovery-runner) whose vault lives in the real security
// broker; between them sits a small relay of the broker's socket that counts the vault's
// writes and kills the process (SIGKILL) the moment the broker has confirmed the chosen
// write, before the process hears of it. The restart must repeat nothing the relay already
// saw and finish.
#include "../security/brokerharness.h"
#include "networkpagefixture.h"
#include "security/devicevault.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kRunner = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/owner-recovery-runner/owner-recovery-runner");

// Passes every exchange between a profile's broker socket and the real broker's; counts the
// confirmed vault writes and, once armed, kills the runner after the chosen one.
class BrokerRelay : public QObject
{
public:
    BrokerRelay(const QString &listen, const QString &broker)
        : _broker(broker)
    {
        QLocalServer::removeServer(listen);
        _server.listen(listen);
        connect(&_server, &QLocalServer::newConnection, this, &BrokerRelay::accept);
    }
    bool listening() const { return _server.isListening(); }
    void arm(QProcess *runner, int write)
    {
        _runner = runner;
        _killAt = write;
        _writes = 0;
    }
    void disarm() { _killAt = 0; }
    int writes() const { return _writes; }

private:
    void accept()
    {
        while (QLocalSocket *client = _server.nextPendingConnection()) {
            auto *upstream = new QLocalSocket(client);
            auto *isWrite = new bool(false);
            connect(client, &QObject::destroyed, [isWrite] { delete isWrite; });
            upstream->connectToServer(_broker);
            connect(client, &QLocalSocket::readyRead, upstream, [client, upstream, isWrite] {
                const QByteArray bytes = client->readAll();
                if (bytes.contains("\"op\":\"vault.write\""))
                    *isWrite = true;
                upstream->write(bytes);
            });
            connect(upstream, &QLocalSocket::readyRead, client, [this, client, upstream, isWrite] {
                const QByteArray bytes = upstream->readAll();
                if (*isWrite && bytes.contains('\n')) {
                    ++_writes;
                    if (_killAt > 0 && _writes == _killAt && _runner) {
                        // The broker has the write; the process never learns it.
                        _runner->kill();
                        _runner->waitForFinished(5000);
                        client->abort();
                        return;
                    }
                }
                client->write(bytes);
            });
            connect(upstream, &QLocalSocket::disconnected, client, [client] { client->disconnectFromServer(); });
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        }
    }

    QString _broker;
    QLocalServer _server;
    QProcess *_runner = nullptr;
    int _killAt = 0;
    int _writes = 0;
};

class OwnerRecoveryCrashTest : public NetworkPageFixture, public ::testing::WithParamInterface<int>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(broker.start(QString(), QString()));
        certificates = TestCertificates::create(broker.temp.path());
        qputenv("SSL_CERT_FILE", certificates->caFile.toUtf8());
        ASSERT_NE(relay.start(&*certificates), 0);
        pairing.devices = {PairingStandin::record("host-1", true), PairingStandin::record("console-1", false)};
        QDir().mkpath(installation.path() + QStringLiteral("/security-v1"));
        QDir().mkpath(profileDir());
        proxy = std::make_unique<BrokerRelay>(installation.path() + QStringLiteral("/security-v1/broker.sock"), broker.socket());
        ASSERT_TRUE(proxy->listening());
        // The console's key is made once, before the recovery's saves are counted.
        vault = std::make_shared<DeviceVault>(profileDir(), relay.base().toString(), false);
        recovery.keys[QStringLiteral("console-1")] = runSync(vault->publicKey(), 20000);
        token = auth.issueSession(QStringLiteral("console-1"), false);
    }
    void TearDown() override
    {
        vault.reset();
        qunsetenv("SSL_CERT_FILE");
    }

    QString profileDir() const { return installation.path() + QStringLiteral("/control"); }

    // One run of the runner; its output line. With `killAt` it is killed after that write.
    QString runOnce(int killAt = 0)
    {
        QProcess runner;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("SSL_CERT_FILE"), certificates->caFile);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        runner.setProcessEnvironment(environment);
        runner.setProcessChannelMode(QProcess::SeparateChannels);
        if (killAt > 0)
            proxy->arm(&runner, killAt);
        else
            proxy->disarm();
        runner.start(kRunner, {QStringLiteral("--profile"), profileDir(), QStringLiteral("--relay"), relay.base().toString(),
                               QStringLiteral("--token"), token, QStringLiteral("--device"), QStringLiteral("console-1"),
                               QStringLiteral("--network"), QStringLiteral("net-1")});
        EXPECT_TRUE(runner.waitForStarted(10000));
        spinUntil([&] { return runner.state() == QProcess::NotRunning; }, 60000);
        proxy->disarm();
        if (killAt > 0) {
            EXPECT_EQ(runner.exitStatus(), QProcess::CrashExit) << "killed after write " << killAt;
        }
        return QString::fromUtf8(runner.readAllStandardOutput()).trimmed();
    }

    std::vector<QString> idsPosted(const char *step) const
    {
        std::vector<QString> ids;
        for (const Json &post : recovery.posts) {
            if (post.value("_path", Json()) == Json(std::string("/") + step))
                ids.push_back(jsonString(post, "request_id"));
        }
        return ids;
    }

    TempDir installation;
    std::unique_ptr<BrokerRelay> proxy;
    std::shared_ptr<DeviceVault> vault;
    QString token;
};

TEST_P(OwnerRecoveryCrashTest, ARestartAfterAKilledSaveRepeatsNothingAndFinishes)
{
    const int killedAfter = GetParam();
    EXPECT_TRUE(runOnce(killedAfter).isEmpty());
    const Json afterCrash = runSync(vault->state(), 20000);
    const std::vector<QString> beganBefore = idsPosted("begin");
    const std::vector<QString> finishedBefore = idsPosted("finish");

    switch (killedAfter) {
    case 1: // the request only: nothing was sent yet
        EXPECT_TRUE(afterCrash["owner_recovery"].is_object());
        EXPECT_FALSE(afterCrash["owner_recovery"].contains("proof"));
        EXPECT_TRUE(recovery.posts.empty());
        break;
    case 2: // the proof: begun, not finished
        EXPECT_TRUE(afterCrash["owner_recovery"].contains("proof"));
        EXPECT_FALSE(afterCrash["owner_recovery"].contains("phase"));
        EXPECT_EQ(beganBefore.size(), 1u);
        EXPECT_TRUE(finishedBefore.empty());
        break;
    case 3: // "finish_sent" saved, the finish itself never left
        EXPECT_EQ(afterCrash["owner_recovery"].value("phase", Json()), Json("finish_sent"));
        EXPECT_TRUE(finishedBefore.empty());
        break;
    default: // the receipt: the relay has admitted the device
        EXPECT_FALSE(afterCrash.contains("owner_recovery"));
        EXPECT_TRUE(afterCrash["owner_recovery_receipt"].is_object());
        EXPECT_EQ(finishedBefore.size(), 1u);
        break;
    }

    const size_t postsBefore = recovery.posts.size();
    QString outcome = runOnce();
    if (killedAfter == 3) {
        // The sent request is asked about first; it had no effect, so it is archived and
        // the next run starts a new one.
        EXPECT_EQ(outcome, QStringLiteral("failed Запрос истёк. Нажмите восстановление ещё раз; старый запрос сохранён."));
        ASSERT_GT(recovery.posts.size(), postsBefore);
        EXPECT_EQ(recovery.posts[postsBefore].value("_path", Json()), Json("/result"));
        EXPECT_EQ(jsonString(recovery.posts[postsBefore], "request_id"), beganBefore.front());
        outcome = runOnce();
    }
    EXPECT_EQ(outcome, QStringLiteral("restored"));

    const std::vector<QString> began = idsPosted("begin");
    const std::vector<QString> finished = idsPosted("finish");
    switch (killedAfter) {
    case 1:
        ASSERT_EQ(began.size(), 1u);
        EXPECT_EQ(began.front(), jsonString(afterCrash["owner_recovery"], "request_id"));
        EXPECT_EQ(finished, began);
        break;
    case 2:
        EXPECT_EQ(began, beganBefore) << "the saved proof is sent without a new begin";
        EXPECT_EQ(finished, began);
        EXPECT_EQ(recovery.posts.back().value("proof", Json()), afterCrash["owner_recovery"]["proof"]);
        break;
    case 3:
        ASSERT_EQ(began.size(), 2u);
        EXPECT_NE(began[1], began[0]);
        EXPECT_EQ(finished, std::vector<QString>{began[1]}) << "the first request is never finished";
        break;
    default:
        EXPECT_EQ(recovery.posts.size(), postsBefore) << "a recovered device asks the relay nothing more about it";
        break;
    }
    EXPECT_TRUE(idsPosted("result").size() == (killedAfter == 3 ? 1u : 0u));
    const Json finalState = runSync(vault->state(), 20000);
    EXPECT_FALSE(finalState.contains("owner_recovery"));
    EXPECT_EQ(finalState["owner_recovery_receipt"].value("restored", Json()), Json(true));
    EXPECT_EQ(jsonString(finalState["owner_recovery_receipt"], "request_id"), finished.empty() ? QString() : finished.back());
}

INSTANTIATE_TEST_SUITE_P(EverySave, OwnerRecoveryCrashTest, ::testing::Values(1, 2, 3, 4));

} // namespace
