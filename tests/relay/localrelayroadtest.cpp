// The console's road on this computer's own relay, every part a real program: the relay
// ("tessary-relay") started as the studio starts it, the account registered and this
// computer signed in as its first device, the owner key of the new network then in this
// computer's broker, "Показать код подключения" answered by that broker, and the console
// ("tessary --remote-ui") in a data folder of its own on this computer, paired through the
// link, signed in, confirmed, giving tasks, answering the agent's request and stopping a
// long task run by the headless node ("tessary --background-node"), with the scripted
// agent and with the real Codex agent offline.
#include "../security/brokerharness.h"
#include "accessiblescreen.h"
#include "agent/tessarycontroller.h"
#include "endwithtest.h"
#include "modelstandin.h"
#include "offlinecodexhome.h"
#include "oneturnagentscript.h"
#include "programprocess.h"
#include "relay/linkassembly.h"
#include "relay/localservices.h"
#include "relay/networklink.h"
#include "relay/networklinksession.h"
#include "runsync.h"
#include "scopedenv.h"
#include "security/devicevault.h"
#include "security/linuxsecurityingress.h"
#include "security/peersigner.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QThread>
#include <gtest/gtest.h>
#include <memory>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kPrograms = QStringLiteral(TESSARY_TEST_BINARY_DIR "/src");
const QString kFakeAgent = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/fake-agent/fake-agent");
const QString kScreens = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/console/screens/");
const QString kUser = QStringLiteral("mila_road");
const QString kPassword = QStringLiteral("Надёжный пароль 7");
const QString kComposer = QStringLiteral("Что поручить Codex?");
const std::string kAnswer = "Отчёт готов: три файла проверены";
const std::string kApproved = "Временные файлы удалены";

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}



ScreenQuery pushButton(const QString &name)
{
    return ScreenQuery::of(QStringLiteral("push button"), name);
}

class LocalRelayRoadTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(hostBroker.start(QString(), QString()));
        ASSERT_TRUE(consoleBroker.start(QString(), QString()));
        ASSERT_TRUE(QDir().mkpath(home.path() + QStringLiteral("/work/site")));
        // This computer's relay, started as the studio starts it.
        services = std::make_unique<LocalServices>(hostBroker.data, kPrograms);
        runSync(services->start(endpoint), 60000);
        registerAndSignIn();
        signInTheConsole();
        pasteTheHostsCode();
        useAgentScript(threeTurnAgentScript(kAnswer, kApproved));
    }
    void TearDown() override
    {
        node.reset();
        if (services)
            services->stop();
    }

    // The person registers on this computer and signs it in, as the network page does.
    void registerAndSignIn()
    {
        QDir().mkpath(hostBroker.profile);
        TessaryController controller(hostBroker.profile);
        std::unique_ptr<NetworkLink> link(LinkAssembly::build(&controller, endpoint, false, nullptr));
        NetworkLinkSession *session = NetworkLinkSession::of(link.get());
        runSync(session->registerAccount(kUser, kPassword), 30000);
        runSync(session->login(kUser, kPassword, QStringLiteral("Рабочий ПК")), 30000);
        ASSERT_TRUE(link->signedIn());
        ASSERT_TRUE(link->trusted()) << "the first device of the network is its owner's";
        network = link->networkId();
        ASSERT_FALSE(network.isEmpty());
    }

    // The console signs in once with the same account, not yet trusted.
    void signInTheConsole()
    {
        const QString profile = consoleBroker.data + QStringLiteral("/control");
        QDir().mkpath(profile);
        TessaryController controller(profile);
        std::unique_ptr<NetworkLink> link(LinkAssembly::build(&controller, endpoint, true, nullptr));
        runSync(NetworkLinkSession::of(link.get())->login(kUser, kPassword, QStringLiteral("Пульт на компьютере")), 30000);
        ASSERT_TRUE(link->signedIn());
        ASSERT_FALSE(link->trusted());
    }

    // "Показать код подключения" on this computer: its broker holds the network now. The
    // person pastes the code into the console before starting it.
    void pasteTheHostsCode()
    {
        LinuxSecurityIngress ingress(hostBroker.security);
        const Json status = runSync(ingress.sessionCall(Json{{"op", "status"}}), 20000);
        EXPECT_TRUE(std::find(status["networks"].begin(), status["networks"].end(), Json(toStd(network))) != status["networks"].end())
            << status.dump();
        const Json shown = runSync(ingress.sessionCall(Json{{"op", "peer.invite"}, {"network", toStd(network)}}), 20000);
        ASSERT_EQ(shown.value("allowed", Json()), Json(true)) << shown.dump();
        auto vault = std::make_shared<DeviceVault>(consoleBroker.data + QStringLiteral("/control"), endpoint.toString(), false);
        PeerSigner scanner(vault);
        runSync(scanner.acceptLink(QString::fromStdString(shown.value("link", std::string()))), 20000);
    }

    void useAgentScript(const Json &rules)
    {
        agentDir.write(QStringLiteral("scenario.json"), compactJsonBytes(rules));
        environment.insert(QStringLiteral("TESSARY_CODEX_BIN"), kFakeAgent);
        environment.insert(QStringLiteral("FAKE_AGENT_SCENARIO"), agentDir.file(QStringLiteral("scenario.json")));
        environment.insert(QStringLiteral("FAKE_AGENT_LOG"), agentDir.file(QStringLiteral("agent.log")));
    }

    QProcessEnvironment base() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        env.insert(QStringLiteral("TESSARY_RELAY_URL"), endpoint.toString());
        env.remove(QStringLiteral("SSL_CERT_FILE"));
        return env;
    }

    // The headless node on this computer's data folder: it finds the relay and the broker
    // running and restores the sign-in.
    void startNode()
    {
        QProcessEnvironment env = base();
        env.insert(QStringLiteral("TESSARY_DATA_DIR"), hostBroker.data);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("TESSARY_PROJECT_ROOTS"), home.path() + QStringLiteral("/work"));
        env.remove(QStringLiteral("TESSARY_AUTOCONNECT"));
        for (const QString &key : environment.keys())
            env.insert(key, environment.value(key));
        for (const QString &key : unset)
            env.remove(key);
        node = std::make_unique<ProgramProcess>(env);
        ASSERT_TRUE(node->start({QStringLiteral("--background-node")}));
    }

    // The console in its own data folder, on a display of its own, once the host has
    // admitted it: the task field shows.
    void openConsole()
    {
        QProcessEnvironment env = base();
        env.insert(QStringLiteral("TESSARY_DATA_DIR"), consoleBroker.data);
        env.insert(QStringLiteral("TESSARY_AUTOCONNECT"), QStringLiteral("0"));
        env.insert(QStringLiteral("TESSARY_CODEX_BIN"), home.file(QStringLiteral("no-agent")));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        // The console runs as the same user as the studio and so shares its runtime folder,
        // where the relay's starter left its note; the screen gives its program a runtime
        // folder of its own, so the console is started with this user's one again.
        const QStringList arguments{QStringLiteral("XDG_RUNTIME_DIR=") + runtime.path(), kProgram, QStringLiteral("--remote-ui")};
        ASSERT_TRUE(screen.start(QStringLiteral("/usr/bin/env"), arguments, QStringLiteral("tessary"), env)) << screen.problem().toStdString();
        ASSERT_TRUE(screen.display().waitForWindow(QStringLiteral("console"), 30000));
        ASSERT_TRUE(screen.find(ScreenQuery::of(QStringLiteral("text"), kComposer), 120000))
            << "the console was never confirmed: " << screen.programErrors().toStdString();
    }

    void pickHostAndFolder()
    {
        ASSERT_TRUE(screen.click(ScreenQuery::of(QStringLiteral("combo box"), QStringLiteral("Компьютер для поручений"))));
        ASSERT_TRUE(screen.click(ScreenQuery::of(QStringLiteral("menu item"), QStringLiteral("Рабочий ПК"))));
        ASSERT_TRUE(screen.click(ScreenQuery::of(QStringLiteral("list item"), QStringLiteral("site"))));
        ASSERT_TRUE(screen.find(pushButton(QStringLiteral("Codex готов")), 60000));
    }

    void typeAndSend(const QString &task)
    {
        ASSERT_TRUE(screen.typeInto(ScreenQuery::of(QStringLiteral("text"), kComposer), task));
        ASSERT_TRUE(screen.click(pushButton(QStringLiteral("Отправить"))));
    }

    ScreenNode answerShown(const std::string &text, int ms = 60000)
    {
        return screen.find(ScreenQuery::of(QStringLiteral("panel"), QStringLiteral("Итоговый ответ")).described(QString::fromStdString(text)), ms);
    }

    void photograph(const QString &name)
    {
        // The last change may still be on its way to the screen.
        QThread::msleep(400);
        const ScreenNode frame = screen.find(ScreenQuery::of(QStringLiteral("frame"), QStringLiteral("Велмиран Пульт")));
        screen.photograph(frame.rect, kScreens + name + QStringLiteral(".png"));
    }

    // What the node says of itself; an empty object while it writes it.
    Json nodeStatus() const
    {
        QFile file(hostBroker.profile + QStringLiteral("/node-runtime.json"));
        const Json status = file.open(QIODevice::ReadOnly) ? tryParseJson(file.readAll()) : Json();
        return status.is_object() ? status : Json::object();
    }

    // What the agent read from the node, in order, that `wanted` picks.
    std::vector<Json> agentRead(const std::function<bool(const Json &)> &wanted) const
    {
        std::vector<Json> found;
        QFile file(agentDir.file(QStringLiteral("agent.log")));
        if (!file.open(QIODevice::ReadOnly))
            return found;
        while (!file.atEnd()) {
            const Json record = tryParseJson(file.readLine().trimmed());
            if (!record.is_object() || !record.contains("received"))
                continue;
            const Json message = tryParseJson(QByteArray::fromStdString(record["received"].get<std::string>()));
            if (message.is_object() && wanted(message))
                found.push_back(message);
        }
        return found;
    }
    std::vector<Json> agentReceived(const std::string &method) const
    {
        return agentRead([&](const Json &message) { return message.value("method", Json()) == method; });
    }

    TempDir home;
    TempDir runtime;
    TempDir agentDir;
    ScopedEnv homeVariable{"HOME", home.path().toUtf8()};
    ScopedEnv runtimeVariable{"XDG_RUNTIME_DIR", runtime.path().toUtf8()};
    BrokerHarness hostBroker;
    BrokerHarness consoleBroker;
    QUrl endpoint{QStringLiteral("https://127.0.0.1:%1/tessary/").arg(freePort())};
    std::unique_ptr<LocalServices> services;
    QString network;
    QProcessEnvironment environment;   // added to the node's environment
    QStringList unset;                 // taken out of it
    std::unique_ptr<ProgramProcess> node;
    AccessibleScreen screen{{1400, 900}};
};

} // namespace

TEST_F(LocalRelayRoadTest, AConsoleOnThisComputerPairsGivesApprovesAndStopsTasks)
{
    startNode();
    openConsole();
    photograph(QStringLiteral("local-relay-road-confirmed"));
    pickHostAndFolder();

    typeAndSend(QStringLiteral("Проверь файлы и напиши отчёт"));
    ASSERT_TRUE(answerShown(kAnswer)) << "the answer never reached the console";
    ASSERT_EQ(agentReceived("turn/start").size(), 1u);
    EXPECT_NE(agentReceived("turn/start")[0].dump().find("Проверь файлы и напиши отчёт"), std::string::npos);

    // The second task needs the person's approval on the way.
    ASSERT_TRUE(screen.find(pushButton(QStringLiteral("Codex готов")), 30000));
    typeAndSend(QStringLiteral("Удали временные файлы"));
    ASSERT_TRUE(screen.find(pushButton(QStringLiteral("Нужен ответ")), 60000));
    ASSERT_TRUE(screen.click(pushButton(QStringLiteral("Codex ждёт разрешения"))));
    ASSERT_TRUE(screen.click(pushButton(QStringLiteral("Разрешить"))));
    ASSERT_TRUE(answerShown(kApproved)) << "the approved turn never finished";
    const std::vector<Json> answers = agentRead([](const Json &message) { return !message.contains("method") && message.contains("result"); });
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["result"], Json::object({{"decision", "accept"}}));

    // The third runs until "Стоп".
    ASSERT_TRUE(screen.find(pushButton(QStringLiteral("Codex готов")), 30000));
    typeAndSend(QStringLiteral("Переделай весь сайт"));
    ASSERT_TRUE(screen.find(pushButton(QStringLiteral("Codex работает")), 60000));
    const ScreenNode stop = screen.waitFor(pushButton(QStringLiteral("Стоп")), [](const ScreenNode &node) { return node.has("enabled"); }, 30000);
    ASSERT_TRUE(screen.click(stop));
    ASSERT_TRUE(screen.find(pushButton(QStringLiteral("Отправить")), 60000)) << "the stopped task never ended";
    EXPECT_EQ(agentReceived("turn/interrupt").size(), 1u);
    EXPECT_EQ(agentReceived("turn/start").size(), 3u);
    photograph(QStringLiteral("local-relay-road-stopped"));
}

// The same console's task answered by the real agent offline.
class LocalRelayRoadRealAgentTest : public LocalRelayRoadTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFileInfo(OfflineCodexHome::codexExecutable()).isExecutable())
            << "the pinned Codex agent is missing; run `make deps`";
        ASSERT_TRUE(model.listen());
        codexHome = std::make_unique<OfflineCodexHome>(model.port());
        LocalRelayRoadTest::SetUp();
        environment.insert(QStringLiteral("TESSARY_CODEX_BIN"), OfflineCodexHome::codexExecutable());
        environment.insert(QStringLiteral("CODEX_HOME"), codexHome->path());
        unset << QStringLiteral("OPENAI_API_KEY") << QStringLiteral("CODEX_API_KEY");
    }

    ModelStandin model;
    std::unique_ptr<OfflineCodexHome> codexHome;
};

TEST_F(LocalRelayRoadRealAgentTest, TheConsolesTaskIsAnsweredByTheRealAgent)
{
    model.enqueue(ModelStandin::streamedText({QStringLiteral("Отчёт готов: "), QStringLiteral("три файла проверены")}));
    startNode();
    openConsole();
    pickHostAndFolder();
    typeAndSend(QStringLiteral("Проверь файлы"));
    // The model stand-in answers from this process: its loop runs until the node's turn
    // has asked the model and ended (the screen's searches would hold the loop).
    ASSERT_TRUE(spinUntil([&] { return !model.requests().isEmpty(); }, 120000)) << "the real agent never asked the model";
    ASSERT_TRUE(spinUntil([&] { return nodeStatus().value("busy", Json()) == Json(false); }, 90000))
        << "the real agent's turn never ended";
    EXPECT_TRUE(screen.find(ScreenQuery::ofRole(QStringLiteral("panel")).described(QString::fromStdString(kAnswer)), 60000))
        << "the real agent's answer never reached the console";
    EXPECT_NE(model.requests().back().dump().find("Проверь файлы"), std::string::npos);
}
