// The console's road on this computer's own relay, every part a real program: the relay
// ("tessary-relay") started as the studio starts it, the account registered and this
// computer signed in as its first device, the owner key of the new network then in this
// computer's broker, "Показать код подключения" answered by that broker, and the console
// ("tessary --remote-ui") in a data folder of its own on this computer, paired through the
// link, signed in, confirmed, giving tasks, answering the agent's request and stopping a
// long task run by the headless node ("tessary --background-node"), with the scripted
// agent and with the real Codex agent offline. Those roads join the network through the
// network page's own code; the studio's road below does it all on the two screens.
#include "../security/brokerharness.h"
#include "../studio/modelprogram.h"
#include "../studio/studiopage.h"
#include "accessiblescreen.h"
#include "agent/tessarycontroller.h"
#include "endwithtest.h"
#include "modelstandin.h"
#include "offlinecodexhome.h"
#include "oneturnagentscript.h"
#include "portlistener.h"
#include "programprocess.h"
#include "qrtext.h"
#include "relayrows.h"
#include "relay/linkassembly.h"
#include "common/filelease.h"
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
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QThread>
#include <gtest/gtest.h>
#include <algorithm>
#include <csignal>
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
        prepare();
        if (HasFatalFailure())
            return;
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

    // Both installations' security brokers, and the project the host offers.
    void prepare()
    {
        ASSERT_TRUE(hostBroker.start(QString(), QString()));
        ASSERT_TRUE(consoleBroker.start(QString(), QString()));
        ASSERT_TRUE(QDir().mkpath(home.path() + QStringLiteral("/work/site")));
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
        startConsole();
        if (!HasFatalFailure())
            awaitConfirmed();
    }

    // The console's window on its display, whatever it shows first.
    void startConsole()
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
    }

    void awaitConfirmed()
    {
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

// This computer's relay dies and comes back while the computer giving the answers is held
// up (busy, slow to reconnect): the console keeps the conversation, the computer and its
// chat list as they were, its state unconfirmed, instead of an empty screen saying that the
// computer is off line. Then the relay dies just as the person sends: the red line says why
// in full, the task stays in the field, and the line goes once the relay is back.
TEST_F(LocalRelayRoadTest, TheConsoleKeepsWhatItShowedAndWhatWasTypedWhenTheRelayGoes)
{
    startNode();
    openConsole();
    pickHostAndFolder();
    typeAndSend(QStringLiteral("Проверь файлы и напиши отчёт"));
    ASSERT_TRUE(answerShown(kAnswer)) << "the answer never reached the console";
    ASSERT_TRUE(screen.find(pushButton(QStringLiteral("Codex готов")), 30000));

    const quint16 port = quint16(endpoint.port());
    const auto relayBackAfter = [&](qint64 killed) {
        // This process's loop runs the relay's watch, which starts it again.
        return spinUntil([&] { const qint64 now = listenerOf(port); return now > 0 && now != killed; }, 60000);
    };
    const qint64 first = listenerOf(port);
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(pid_t(node->pid()), SIGSTOP), 0);
    ::kill(pid_t(first), SIGKILL);
    ASSERT_TRUE(relayBackAfter(first)) << "this computer's relay was not started again";
    // Some polls against the new relay, which has not heard from the computer yet.
    const ScreenQuery chooseHint = ScreenQuery::of(QStringLiteral("label"), QStringLiteral("Выберите компьютер и рабочую папку"));
    const ScreenQuery offline = pushButton(QStringLiteral("ПК не в сети"));
    const ScreenQuery folder = ScreenQuery::of(QStringLiteral("list item"), QStringLiteral("site"));
    const ScreenQuery answer = ScreenQuery::of(QStringLiteral("panel"), QStringLiteral("Итоговый ответ")).described(QString::fromStdString(kAnswer));
    QStringList lost;
    QElapsedTimer watched;
    watched.start();
    while (watched.elapsed() < 8000) {
        spinUntil([] { return false; }, 250);
        if (screen.look(chooseHint))
            lost << QStringLiteral("«Выберите компьютер и рабочую папку» at %1 ms").arg(watched.elapsed());
        if (screen.look(offline))
            lost << QStringLiteral("«ПК не в сети» at %1 ms").arg(watched.elapsed());
        if (!screen.look(folder))
            lost << QStringLiteral("the chat list empty at %1 ms").arg(watched.elapsed());
        if (!screen.look(answer))
            lost << QStringLiteral("the conversation empty at %1 ms").arg(watched.elapsed());
    }
    EXPECT_TRUE(lost.isEmpty()) << lost.join(QStringLiteral("; ")).toStdString();
    EXPECT_TRUE(screen.find(pushButton(QStringLiteral("Нет связи")))) << "the computer's state is not said to be unconfirmed";
    EXPECT_TRUE(screen.find(ScreenQuery::of(QStringLiteral("combo box"), QStringLiteral("Компьютер для поручений"))));
    photograph(QStringLiteral("local-relay-road-computer-unheard"));
    ASSERT_EQ(::kill(pid_t(node->pid()), SIGCONT), 0);
    ASSERT_TRUE(screen.find(pushButton(QStringLiteral("Codex готов")), 90000)) << "the computer never came back";

    // The relay dies between the press and the release of "Отправить", and stays away until
    // the console has said so: the test holds the starters' turn, which the console's own
    // watch would otherwise take at once on a loaded machine, before its send went out.
    const QString task = QStringLiteral("Удали временные файлы");
    const ScreenQuery field = ScreenQuery::of(QStringLiteral("text"), kComposer);
    ASSERT_TRUE(screen.typeInto(field, task));
    const ScreenNode send = screen.waitFor(pushButton(QStringLiteral("Отправить")), [](const ScreenNode &node) { return node.has("enabled"); });
    ASSERT_TRUE(send);
    const qint64 second = listenerOf(port);
    ASSERT_GT(second, 0);
    // The computer's own watch, woken after its pause, may be looking at the relay with the
    // turn in hand: the test waits for its turn like any starter.
    FileLease startersTurn;
    ASSERT_TRUE(spinUntil([&] { return startersTurn.takeAlone(LocalServices::startLockPath(services->relayDirectory())); }, 30000))
        << "another starter kept the starters' turn";
    ASSERT_TRUE(screen.display().hold(send.centre()));
    ::kill(pid_t(second), SIGKILL);
    ASSERT_TRUE(screen.display().release());
    // The send fails on the refused connection; once the console's watch has seen the relay
    // go (first, on a loaded machine), the failure says instead that it is being started again.
    const ScreenQuery connectionRefused =
        ScreenQuery::ofRole(QStringLiteral("push button")).containing(QStringLiteral("Сервер VELMIRAN не принимает подключения"));
    const ScreenQuery beingRestarted = pushButton(LocalServices::stoppedText());
    bool wholeSentence = false;
    const bool shown = spinUntil([&] {
        wholeSentence = bool(screen.look(connectionRefused));
        return wholeSentence || bool(screen.look(beingRestarted));
    }, 30000);
    const ScreenQuery refused = wholeSentence ? connectionRefused : beingRestarted;
    const ScreenNode line = shown ? screen.find(refused) : ScreenNode();
    startersTurn.release();
    ASSERT_TRUE(line) << "the send's failure is not shown";
    if (wholeSentence) {
        EXPECT_GT(line.name.size(), 80) << line.name.toStdString();
        // Two lines at least (one line of the window's text is some 15 pixels high): the
        // whole sentence, not the first words of it.
        EXPECT_GE(line.rect.height(), 24) << "the red line is cut to one line: " << line.name.toStdString();
    }
    EXPECT_EQ(screen.find(field).text, task) << "the task was not sent and is gone";
    photograph(QStringLiteral("local-relay-road-send-refused"));

    ASSERT_TRUE(relayBackAfter(second)) << "this computer's relay was not started again";
    EXPECT_TRUE(spinUntil([&] { return !screen.look(refused); }, 60000)) << "the red line stays after the relay is back";
    EXPECT_EQ(screen.find(field).text, task);
    ASSERT_TRUE(screen.find(pushButton(QStringLiteral("Codex готов")), 90000));
    photograph(QStringLiteral("local-relay-road-relay-back"));
    EXPECT_EQ(agentReceived("turn/start").size(), 1u) << "the refused send reached the computer";
}

// A task ends while this computer's relay is away: the node's account of it reaches the
// relay once it is back, so the console shows the answer and "Отправить" again, the relay
// keeps the job as ended, and the folder takes the next task.
TEST_F(LocalRelayRoadTest, ATaskThatEndsWhileTheRelayIsAwayEndsOnTheConsoleToo)
{
    useAgentScript(oneTurnAgentScript(kAnswer, 5000));
    startNode();
    openConsole();
    pickHostAndFolder();
    typeAndSend(QStringLiteral("Проверь файлы и напиши отчёт"));
    ASSERT_TRUE(spinUntil([&] { return nodeStatus().value("busy", Json()) == Json(true); }, 60000)) << "the task never started";
    ASSERT_TRUE(screen.find(pushButton(QStringLiteral("Стоп")), 30000));
    services->stop();
    ASSERT_TRUE(spinUntil([&] { return nodeStatus().value("busy", Json()) == Json(false); }, 60000)) << "the turn never ended";
    runSync(services->start(endpoint), 60000);

    ASSERT_TRUE(screen.find(pushButton(QStringLiteral("Отправить")), 120000)) << "the console still shows the task running";
    EXPECT_TRUE(answerShown(kAnswer)) << "the answer never reached the console";
    const QString database = hostBroker.data + QStringLiteral("/local-relay/relay.sqlite");
    // Picking the folder is a job of its own; only the tasks are counted here.
    const auto tasks = [&] {
        Json found = Json::array();
        for (const Json &job : relayRows(database, "jobs"))
            if (job.value("command_id", std::string()).rfind("select-", 0) != 0)
                found.push_back(job);
        return found;
    };
    const Json jobs = tasks();
    ASSERT_EQ(jobs.size(), 1u) << jobs.dump();
    EXPECT_EQ(jobs[0]["state"], "completed") << jobs.dump();
    photograph(QStringLiteral("local-relay-road-ended-while-away"));

    ASSERT_TRUE(screen.find(pushButton(QStringLiteral("Codex готов")), 60000));
    typeAndSend(QStringLiteral("Проверь ещё раз"));
    ASSERT_TRUE(spinUntil([&] { return agentReceived("turn/start").size() == 2; }, 60000)) << "the folder took no new task";
    ASSERT_TRUE(spinUntil([&] { const Json now = tasks();
                                return now.size() == 2 && now[1].value("state", std::string()) == "completed"; }, 60000))
        << tasks().dump();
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

namespace {

const QString kStudioTitle = QStringLiteral("Тессари · ваши идеи с Codex");
const QString kStandins = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/desktop-standins");
const QString kStudioScreens = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/studio/screens/");

// A turn of thread "th-1" that answers `text` at once.
Json answeringTurn(const std::string &turn, const std::string &text)
{
    Json started = Json::parse(R"({"id":"$id","result":{"turn":{"status":"inProgress"}}})");
    started["result"]["turn"]["id"] = turn;
    Json running = Json::parse(R"({"method":"turn/started","params":{"threadId":"th-1","turn":{"status":"inProgress"}}})");
    running["params"]["turn"]["id"] = turn;
    Json message = Json::parse(
        R"({"method":"item/completed","params":{"threadId":"th-1","item":{"type":"agentMessage","phase":"final_answer"}}})");
    message["params"]["turnId"] = turn;
    message["params"]["item"]["id"] = "msg-" + turn;
    message["params"]["item"]["text"] = text;
    Json ended = Json::parse(R"({"method":"turn/completed","params":{"threadId":"th-1","turn":{"status":"completed"}}})");
    ended["params"]["turn"]["id"] = turn;
    Json actions = Json::array();
    for (Json *frame : {&started, &running, &message, &ended})
        actions.push_back(Json::object({{"write", *frame}}));
    return Json::object({{"on", "turn/start"}, {"repeat", false}, {"do", actions}});
}

} // namespace

// The same road with this computer's studio as the host, on a display of its own as a
// person uses it: its first run chose "С подтверждением действий" and it starts this
// computer's relay itself. On its network page the person registers the account, which
// signs the studio in as the network's first device, and shows the pairing code; the
// console, on a display of its own, takes the code's link where a person pastes it, signs
// in with the same account and is confirmed. The relay is then killed in the middle of the
// road. The console's tasks ask for approval, a stopped task says so, the screens say that
// the server stopped and is back, the device lists tell the truth, and the tasks given
// after the restart run.
class StudioRelayRoadTest : public LocalRelayRoadTest
{
protected:
    void SetUp() override
    {
        prepare();
        if (HasFatalFailure())
            return;
        Json rules = threeTurnAgentScript(kAnswer, kApproved);
        rules.push_back(answeringTurn("turn-4", kAfterFirst));
        rules.push_back(answeringTurn("turn-5", kAfterSecond));
        useAgentScript(rules);
        QFile choice(hostBroker.data + QStringLiteral("/desktop-startup.json"));
        ASSERT_TRUE(choice.open(QIODevice::WriteOnly));
        choice.write(R"({"schema":1,"language":"ru","mode":"assistant","activation_complete":true,"full_access":false})");
        // The first run also left the studio's own switch as chosen there.
        ASSERT_TRUE(QDir().mkpath(hostBroker.profile));
        QFile input(hostBroker.profile + QStringLiteral("/desktop-input.json"));
        ASSERT_TRUE(input.open(QIODevice::WriteOnly));
        input.write(R"({"full_access":false})");
    }

    void openStudio()
    {
        QProcessEnvironment env = base();
        env.insert(QStringLiteral("TESSARY_DATA_DIR"), hostBroker.data);
        env.insert(QStringLiteral("TESSARY_PROJECT_ROOTS"), home.path() + QStringLiteral("/work"));
        env.insert(QStringLiteral("TESSARY_AUTOCONNECT"), QStringLiteral("1"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
        env.insert(QStringLiteral("PATH"), kStandins + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        for (const QString &key : environment.keys())
            env.insert(key, environment.value(key));
        for (const QString &key : unset)
            env.remove(key);
        const QStringList arguments{QStringLiteral("XDG_RUNTIME_DIR=") + runtime.path(), kProgram};
        ASSERT_TRUE(studio.start(QStringLiteral("/usr/bin/env"), arguments, QStringLiteral("tessary"), env)) << studio.problem().toStdString();
        ASSERT_TRUE(studio.display().waitForWindow(QStringLiteral("studio"), 30000));
        ASSERT_TRUE(studio.find(ScreenQuery::of(QStringLiteral("frame"), kStudioTitle), 60000)) << studio.programErrors().toStdString();
    }

    void photographStudio(const QString &name)
    {
        QThread::msleep(400);
        const ScreenNode frame = studio.find(ScreenQuery::of(QStringLiteral("frame"), kStudioTitle));
        studio.photograph(frame.rect, kStudioScreens + name + QStringLiteral(".png"));
    }

    // The studio's page below its bar and its tabs, where the wheel turns it.
    QRect studioPage() { return pageBelowBars(studio, studio.find(ScreenQuery::of(QStringLiteral("frame"), kStudioTitle)).rect); }
    QRect consolePage() { return screen.find(ScreenQuery::of(QStringLiteral("frame"), QStringLiteral("Велмиран Пульт"))).rect; }

    // The network page's form as a person fills it in, each field scrolled into view first.
    static void fillTheForm(AccessibleScreen &on, const QRect &page, const QString &device, bool registering)
    {
        const auto typeRevealed = [&](const ScreenQuery &field, const QString &text) {
            on.reveal(field, page);
            return on.typeInto(field, text);
        };
        ASSERT_TRUE(typeRevealed(ScreenQuery::of(QStringLiteral("text"), QStringLiteral("Имя аккаунта")), kUser));
        ASSERT_TRUE(typeRevealed(ScreenQuery::of(QStringLiteral("password text"), QStringLiteral("Пароль")), kPassword));
        if (registering) {
            ASSERT_TRUE(
                typeRevealed(ScreenQuery::of(QStringLiteral("password text"), QStringLiteral("Повторите пароль")), kPassword));
        }
        ASSERT_TRUE(typeRevealed(ScreenQuery::of(QStringLiteral("text"), QStringLiteral("Название компьютера")), device));
    }

    // "Аккаунт VELMIRAN" → "Моя сеть": the person registers the account there, and the
    // studio is signed in as the first device of the account's new network.
    void registerOnTheStudio()
    {
        ASSERT_TRUE(studio.click(studio.find(pushButton(QStringLiteral("Аккаунт VELMIRAN")))));
        const ScreenQuery myNetwork = ScreenQuery::of(QStringLiteral("page tab"), QStringLiteral("Моя сеть"));
        ASSERT_TRUE(studio.click(studio.find(myNetwork, 30000)));
        ASSERT_TRUE(studio.click(studio.reveal(pushButton(QStringLiteral("Регистрация")), studioPage())));
        fillTheForm(studio, studioPage(), QStringLiteral("Рабочий ПК"), true);
        if (HasFatalFailure())
            return;
        const ScreenQuery create = pushButton(QStringLiteral("Создать аккаунт"));
        ASSERT_TRUE(studio.reveal(create, studioPage()));
        photographStudio(QStringLiteral("studio-relay-road-registration"));
        ASSERT_TRUE(studio.click(create));
        ASSERT_TRUE(studio.gone(create, 45000)) << "the registration never went through: " << studio.tree().toStdString();
        ASSERT_TRUE(studio.reveal(ScreenQuery::of(QStringLiteral("label"), QStringLiteral("Аккаунт: %1\n1 устройств").arg(kUser)),
                                  studioPage()))
            << "the studio is not the first device of the new network";
        photographStudio(QStringLiteral("studio-relay-road-registered"));
    }

    // "Показать код подключения": the code the studio shows, read from its picture as the
    // other device's camera reads it.
    QString showTheCode()
    {
        const ScreenQuery show = pushButton(QStringLiteral("Показать код подключения"));
        studio.reveal(show, studioPage());
        const ScreenNode ready = studio.waitFor(show, [](const ScreenNode &node) { return node.has("enabled"); }, 60000);
        if (!ready || !studio.click(ready))
            return {};
        const ScreenQuery code = ScreenQuery::of(QStringLiteral("image"), QStringLiteral("QR-код подключения"));
        if (!studio.find(code, 30000) || !studio.reveal(code, studioPage()))
            return {};
        const QString picture = kStudioScreens + QStringLiteral("studio-relay-road-pairing-qr.png");
        QString read;
        for (int attempt = 0; attempt < 20 && read.isEmpty(); ++attempt) {
            studio.photograph(studio.find(code).rect, picture);
            read = qrText(picture);
            if (read.isEmpty())
                QThread::msleep(200);
        }
        photographStudio(QStringLiteral("studio-relay-road-pairing-code"));
        return read;
    }

    // Before its sign-in the console's page offers "Вставить ссылку": the link goes into
    // the dialog's field, and "Подключить" takes it. (The two screens are two displays with
    // a clipboard each: the link is typed where the person pastes it.)
    void pasteOnTheConsole(const QString &link)
    {
        ASSERT_TRUE(screen.find(ScreenQuery::of(QStringLiteral("label"), QStringLiteral("Вход в вашу сеть")), 60000))
            << screen.programErrors().toStdString();
        ASSERT_TRUE(screen.click(screen.reveal(pushButton(QStringLiteral("Вставить ссылку")), consolePage())));
        const ScreenQuery field = ScreenQuery::of(QStringLiteral("text"), QStringLiteral("Ссылка подключения с основного устройства"));
        ASSERT_TRUE(screen.find(field));
        ASSERT_TRUE(screen.typeInto(field, link));
        photograph(QStringLiteral("studio-relay-road-console-paste"));
        ASSERT_TRUE(screen.click(pushButton(QStringLiteral("Подключить"))));
        ASSERT_TRUE(screen.reveal(
            ScreenQuery::of(QStringLiteral("label"), QStringLiteral("Код прочитан. Войдите в аккаунт VELMIRAN, чтобы продолжить.")),
            consolePage()))
            << "the console never took the code";
    }

    // The console signs in with the same account on its page.
    void signInOnTheConsole()
    {
        fillTheForm(screen, consolePage(), QStringLiteral("Пульт на компьютере"), false);
        if (HasFatalFailure())
            return;
        const ScreenQuery signIn = pushButton(QStringLiteral("Войти"));
        ASSERT_TRUE(screen.reveal(signIn, consolePage()));
        photograph(QStringLiteral("studio-relay-road-console-sign-in"));
        ASSERT_TRUE(screen.click(signIn));
    }

    // What the relay and the broker keep of the road so far: the one account, its network's
    // owner key in this computer's broker, and both devices of the network trusted.
    void expectPairedOnTheRelay()
    {
        const QString database = hostBroker.data + QStringLiteral("/local-relay/relay.sqlite");
        const Json accounts = relayRows(database, "accounts");
        ASSERT_EQ(accounts.size(), 1u) << accounts.dump();
        EXPECT_EQ(accounts[0]["id"], toStd(kUser));
        QFile policyFile(hostBroker.security + QStringLiteral("/policy.json"));
        const Json policy = policyFile.open(QIODevice::ReadOnly) ? tryParseJson(policyFile.readAll()) : Json();
        ASSERT_TRUE(policy.is_object() && policy.contains("networks")) << policy.dump();
        EXPECT_TRUE(policy["networks"].contains(accounts[0].value("network", std::string()))) << policy.dump();
        Json devices;
        EXPECT_TRUE(spinUntil([&] {
            devices = relayRows(database, "devices");
            return devices.size() == 2 && devices[0].value("trusted", false) && devices[1].value("trusted", false);
        }, 20000)) << devices.dump();
        EXPECT_EQ(devices[0]["id"], policy["device"]) << "this computer is the network's first device";
    }

    // The page below the bars: a control the page has scrolled under them is not on screen
    // and is not judged as if it were.
    void photographPage(const QRect &page, const QString &name)
    {
        tessary::test::photographPage(studio, page, kStudioScreens + name + QStringLiteral(".png"));
    }

    // The newest answer is on the console's screen, not below the conversation's end.
    void answerInView(const std::string &text)
    {
        const ScreenNode answer = answerShown(text);
        ASSERT_TRUE(answer) << "the answer never reached the console: " << text;
        const ScreenNode composer = screen.find(ScreenQuery::of(QStringLiteral("text"), kComposer));
        ASSERT_TRUE(composer);
        EXPECT_TRUE(screen.waitFor(ScreenQuery::of(QStringLiteral("panel"), QStringLiteral("Итоговый ответ")).described(QString::fromStdString(text)),
                                   [&](const ScreenNode &node) { return node.rect.bottom() <= composer.rect.top(); }, 15000))
            << "the newest message is scrolled out of view";
    }

    // What the agent was asked to start, in order.
    std::vector<Json> turnsStarted() const { return agentReceived("turn/start"); }

    const std::string kAfterFirst = "Первый ответ после перезапуска сервера";
    const std::string kAfterSecond = "Второй ответ после перезапуска сервера";
    AccessibleScreen studio{{1400, 900}};
};

TEST_F(StudioRelayRoadTest, TheConsolesTasksAskForApprovalAndStillRunAfterTheRelayIsKilled)
{
    const quint16 port = quint16(endpoint.port());
    openStudio();
    ASSERT_TRUE(spinUntil([&] { return listenerOf(port) > 0; }, 60000)) << "the studio started this computer's relay";
    EXPECT_TRUE(studio.find(ScreenQuery::of(QStringLiteral("label"), QStringLiteral("С подтверждением действий"))));
    photographStudio(QStringLiteral("studio-relay-road-hub"));
    ASSERT_NO_FATAL_FAILURE(registerOnTheStudio());
    const QString link = showTheCode();
    ASSERT_TRUE(link.startsWith(QStringLiteral("velmiran://pair?data="))) << link.toStdString();
    ASSERT_NO_FATAL_FAILURE(startConsole());
    ASSERT_NO_FATAL_FAILURE(pasteOnTheConsole(link));
    ASSERT_NO_FATAL_FAILURE(signInOnTheConsole());
    ASSERT_NO_FATAL_FAILURE(awaitConfirmed());
    photograph(QStringLiteral("studio-relay-road-console-confirmed"));
    ASSERT_NO_FATAL_FAILURE(expectPairedOnTheRelay());
    // The code is spent: the studio's card no longer shows it, nor how long it is valid.
    EXPECT_TRUE(studio.gone(ScreenQuery::of(QStringLiteral("image"), QStringLiteral("QR-код подключения")), 30000))
        << "the used code stays on the studio's card";
    EXPECT_FALSE(studio.look(ScreenQuery::ofRole(QString()).containing(QStringLiteral("Код действует 10 минут и используется один раз."))));
    photographPage(studioPage(), QStringLiteral("studio-relay-road-code-used"));
    ASSERT_TRUE(studio.click(pushButton(QStringLiteral("Назад"))));
    ASSERT_TRUE(studio.find(pushButton(QStringLiteral("Аккаунт VELMIRAN"))));
    pickHostAndFolder();
    // The person chose approvals for this computer: the relay offers the console no more.
    EXPECT_TRUE(screen.find(ScreenQuery::of(QStringLiteral("label"), QStringLiteral("Полный доступ недоступен на этом хосте"))));
    photograph(QStringLiteral("studio-relay-road-console-ready"));

    typeAndSend(QStringLiteral("Проверь файлы и напиши отчёт"));
    answerInView(kAnswer);
    ASSERT_EQ(turnsStarted().size(), 1u);
    EXPECT_EQ(turnsStarted()[0]["params"]["approvalPolicy"], "on-request") << turnsStarted()[0].dump();
    EXPECT_EQ(turnsStarted()[0]["params"].dump().find("dangerFullAccess"), std::string::npos) << turnsStarted()[0].dump();

    // Approved on the console, the step goes on and its answer is the newest in view.
    ASSERT_TRUE(screen.find(pushButton(QStringLiteral("Codex готов")), 30000));
    typeAndSend(QStringLiteral("Удали временные файлы"));
    ASSERT_TRUE(screen.click(screen.find(pushButton(QStringLiteral("Codex ждёт разрешения")), 60000)));
    ASSERT_TRUE(screen.click(pushButton(QStringLiteral("Разрешить"))));
    answerInView(kApproved);
    const std::vector<Json> answers = agentRead([](const Json &message) { return !message.contains("method") && message.contains("result"); });
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["result"], Json::object({{"decision", "accept"}}));

    // Stopped on the console, the task says so there too.
    ASSERT_TRUE(screen.find(pushButton(QStringLiteral("Codex готов")), 30000));
    typeAndSend(QStringLiteral("Переделай весь сайт"));
    ASSERT_TRUE(screen.find(pushButton(QStringLiteral("Codex работает")), 60000));
    const ScreenNode stop = screen.waitFor(pushButton(QStringLiteral("Стоп")), [](const ScreenNode &node) { return node.has("enabled"); }, 30000);
    ASSERT_TRUE(screen.click(stop));
    EXPECT_TRUE(screen.find(ScreenQuery::ofRole(QStringLiteral("label")).containing(QStringLiteral("Задача остановлена")), 60000))
        << "the console never said that the task was stopped";
    EXPECT_EQ(agentReceived("turn/interrupt").size(), 1u);
    photograph(QStringLiteral("studio-relay-road-console-stopped"));

    // This computer's relay dies; the studio starts it again and both screens say so.
    const qint64 first = listenerOf(port);
    ASSERT_GT(first, 0);
    ::kill(pid_t(first), SIGKILL);
    const ScreenQuery back = ScreenQuery::ofRole(QString()).containing(QStringLiteral("остановился и снова запущен"));
    ASSERT_TRUE(screen.find(back, 90000)) << "the console never said that the server is back";
    EXPECT_GT(listenerOf(port), 0);
    EXPECT_NE(listenerOf(port), first);
    photograph(QStringLiteral("studio-relay-road-console-server-back"));
    ASSERT_TRUE(studio.click(studio.find(pushButton(QStringLiteral("Аккаунт VELMIRAN")))));
    QRect page = studio.find(ScreenQuery::of(QStringLiteral("frame"), kStudioTitle)).rect;
    page.setTop(page.top() + 110);
    // The page's status line is at its end, below the account.
    ASSERT_TRUE(studio.find(ScreenQuery::of(QStringLiteral("page tab"), QStringLiteral("Моя сеть")), 30000));
    EXPECT_TRUE(studio.reveal(back, page)) << "the studio never said that the server is back";
    photographPage(page, QStringLiteral("studio-relay-road-server-back"));
    EXPECT_FALSE(screen.programErrors().contains(QStringLiteral("is taken")))
        << "the console raced the studio for the port: " << screen.programErrors().toStdString();

    // The tasks given after the restart run: every id the new relay hands out is new.
    ASSERT_TRUE(screen.find(pushButton(QStringLiteral("Codex готов")), 90000));
    typeAndSend(QStringLiteral("Проверь ещё раз"));
    answerInView(kAfterFirst);
    ASSERT_TRUE(screen.find(pushButton(QStringLiteral("Codex готов")), 30000));
    typeAndSend(QStringLiteral("И последнее"));
    answerInView(kAfterSecond);
    ASSERT_EQ(turnsStarted().size(), 5u);
    for (const Json &turn : turnsStarted())
        EXPECT_EQ(turn["params"]["approvalPolicy"], "on-request") << turn.dump();
    EXPECT_FALSE(screen.look(pushButton(QStringLiteral("Повторная доставка отклонена. Проверьте состояние."))));
    photograph(QStringLiteral("studio-relay-road-console-after-restart"));

    // The studio lists both devices on line, neither "time unknown".
    EXPECT_TRUE(studio.reveal(ScreenQuery::of(QStringLiteral("label"), QStringLiteral("Онлайн")), page))
        << "this computer is not listed on line";
    EXPECT_TRUE(studio.reveal(ScreenQuery::of(QStringLiteral("label"), QStringLiteral("Недавно на связи")), page))
        << "the console giving tasks is not listed on line";
    EXPECT_TRUE(studio.all(ScreenQuery::ofRole(QStringLiteral("label")).named(QStringLiteral("Не в сети · время неизвестно"))).isEmpty());
    photographPage(page, QStringLiteral("studio-relay-road-devices"));
}

namespace {

// Thread "th-1" whose task runs until it is interrupted; the agent confirms the interrupt
// only after `confirmAfterMs`, as a real one finishing its step does.
Json runsUntilInterrupted(int confirmAfterMs)
{
    Json rules = Json::array();
    for (const Json &rule : oneTurnAgentScript("")) {
        if (rule["on"] != "turn/start")
            rules.push_back(rule);
    }
    const auto write = [](const char *json) { return Json::object({{"write", Json::parse(json)}}); };
    rules.push_back(Json::object({{"on", "turn/start"}, {"repeat", false}, {"do", Json::array({
        write(R"({"id":"$id","result":{"turn":{"id":"turn-long","status":"inProgress"}}})"),
        write(R"({"method":"turn/started","params":{"threadId":"th-1","turn":{"id":"turn-long","status":"inProgress"}}})"),
    })}}));
    rules.push_back(Json::object({{"on", "turn/interrupt"}, {"repeat", false}, {"do", Json::array({
        write(R"({"id":"$id","result":{}})"),
        Json::object({{"sleep", confirmAfterMs}}),
        write(R"({"method":"turn/completed","params":{"threadId":"th-1","turn":{"id":"turn-long","status":"interrupted"}}})"),
    })}}));
    return rules;
}

} // namespace

// The studio is the host of a console's task and is closed the way a person closes it (its
// window, or SIGTERM at a logout) while the task runs: it stops the task, says so while it
// waits for the agent to confirm, and ends only then, having told the console; the journal
// is settled, so the next start opens, and the console gives the next task at once.
class StudioClosingRoadTest : public StudioRelayRoadTest
{
protected:
    void SetUp() override
    {
        StudioRelayRoadTest::SetUp();
        if (HasFatalFailure())
            return;
        services = std::make_unique<LocalServices>(hostBroker.data, kPrograms);
        runSync(services->start(endpoint), 60000);
        registerAndSignIn();
        signInTheConsole();
        pasteTheHostsCode();
        // Long enough to see and photograph what the studio says meanwhile.
        useAgentScript(runsUntilInterrupted(15000));
    }

    Json journal() const
    {
        QFile file(hostBroker.profile + QStringLiteral("/node-turn.json"));
        return file.open(QIODevice::ReadOnly) ? tryParseJson(file.readAll()) : Json();
    }

    void closeMidTaskAndOpenAgain(bool bySignal)
    {
        ASSERT_NO_FATAL_FAILURE(openStudio());
        ASSERT_NO_FATAL_FAILURE(openConsole());
        ASSERT_NO_FATAL_FAILURE(pickHostAndFolder());
        typeAndSend(QStringLiteral("Переделай весь сайт"));
        ASSERT_TRUE(screen.find(pushButton(QStringLiteral("Codex работает")), 60000));
        ASSERT_TRUE(spinUntil([&] { return journal().is_object() && journal().value("pending", false); }, 30000))
            << journal().dump();

        // The person closes the studio.
        if (bySignal) {
            ASSERT_EQ(::kill(pid_t(studio.program().processId()), SIGTERM), 0);
        } else {
            const std::optional<QString> window = studio.display().waitForWindow(QStringLiteral("studio"), 5000);
            ASSERT_TRUE(window);
            ASSERT_TRUE(studio.display().close(*window));
        }
        // The scripted agent takes its time to confirm, so that what the studio says meanwhile
        // is seen; the real one confirms at once.
        if (!realAgent) {
            ASSERT_TRUE(studio.find(ScreenQuery::of(QStringLiteral("label"), QStringLiteral("Останавливаем задачу перед закрытием")), 20000))
                << "the studio never said why it stays";
            EXPECT_TRUE(studio.find(pushButton(QStringLiteral("Закрыть, не дожидаясь")), 2000));
            photographStudio(bySignal ? QStringLiteral("studio-closing-on-sigterm") : QStringLiteral("studio-closing-window"));
            EXPECT_EQ(studio.program().state(), QProcess::Running) << "photographed too late";
        }
        // Already ended is ended: waitForFinished() answers false for a program that is gone.
        ASSERT_TRUE(studio.program().state() == QProcess::NotRunning || studio.program().waitForFinished(60000))
            << "the studio never ended: " << studio.programErrors().toStdString();
        EXPECT_EQ(studio.program().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(studio.program().exitCode(), 0);
        if (!realAgent) {
            EXPECT_EQ(agentReceived("turn/interrupt").size(), 1u);
        }
        EXPECT_EQ(journal(), Json::parse(R"({"schema":1,"pending":false})")) << "only a crash leaves a turn unconfirmed";
        EXPECT_TRUE(studio.qmlWarnings().isEmpty()) << studio.qmlWarnings().join('\n').toStdString();

        // The console heard the task's end from the studio before it went.
        EXPECT_TRUE(screen.find(ScreenQuery::ofRole(QStringLiteral("label")).containing(QStringLiteral("Задача остановлена")), 30000))
            << "the console never heard that the task ended";
        photograph(bySignal ? QStringLiteral("console-after-studio-sigterm") : QStringLiteral("console-after-studio-closed"));

        // The next start opens, and the console's next task runs.
        if (!realAgent)
            useAgentScript(oneTurnAgentScript(kAnswer));
        ASSERT_NO_FATAL_FAILURE(openStudio());
        ASSERT_TRUE(screen.find(pushButton(QStringLiteral("Codex готов")), 90000)) << "the host never came back free";
        ASSERT_TRUE(screen.find(pushButton(QStringLiteral("Отправить"))));
        typeAndSend(QStringLiteral("Проверь файлы"));
        answerInView(kAnswer);
    }

    // The real agent answers instead of the scripted one.
    bool realAgent = false;
};

TEST_F(StudioClosingRoadTest, ClosingTheWindowMidTaskStopsTheTaskAndTheNextStartOpens)
{
    closeMidTaskAndOpenAgain(false);
}

TEST_F(StudioClosingRoadTest, SigtermMidTaskStopsTheTaskAndTheNextStartOpens)
{
    closeMidTaskAndOpenAgain(true);
}

// The person will not wait: "Закрыть, не дожидаясь" ends the studio at once and the turn
// stays unconfirmed, as after a crash. The next start stops on it, says what to check, and
// "Проверено, открыть Тессари" opens the studio without sending the turn again; the
// console's next task then runs.
TEST_F(StudioClosingRoadTest, ClosingWithoutWaitingLeavesTheTurnForThePersonToLookAt)
{
    ASSERT_NO_FATAL_FAILURE(openStudio());
    ASSERT_NO_FATAL_FAILURE(openConsole());
    ASSERT_NO_FATAL_FAILURE(pickHostAndFolder());
    typeAndSend(QStringLiteral("Переделай весь сайт"));
    ASSERT_TRUE(screen.find(pushButton(QStringLiteral("Codex работает")), 60000));
    ASSERT_TRUE(spinUntil([&] { return journal().is_object() && journal().value("pending", false); }, 30000));
    const std::optional<QString> window = studio.display().waitForWindow(QStringLiteral("studio"), 5000);
    ASSERT_TRUE(window);
    ASSERT_TRUE(studio.display().close(*window));
    ASSERT_TRUE(studio.click(studio.find(pushButton(QStringLiteral("Закрыть, не дожидаясь")), 20000)));
    ASSERT_TRUE(studio.program().waitForFinished(20000));
    EXPECT_EQ(studio.program().exitCode(), 0);
    EXPECT_TRUE(journal().value("pending", false)) << journal().dump();

    useAgentScript(oneTurnAgentScript(kAnswer));
    QProcessEnvironment env = base();
    env.insert(QStringLiteral("TESSARY_DATA_DIR"), hostBroker.data);
    env.insert(QStringLiteral("TESSARY_PROJECT_ROOTS"), home.path() + QStringLiteral("/work"));
    env.insert(QStringLiteral("TESSARY_AUTOCONNECT"), QStringLiteral("1"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    for (const QString &key : environment.keys())
        env.insert(key, environment.value(key));
    ASSERT_TRUE(studio.start(QStringLiteral("/usr/bin/env"), {QStringLiteral("XDG_RUNTIME_DIR=") + runtime.path(), kProgram},
                             QStringLiteral("tessary"), env));
    ASSERT_TRUE(studio.display().waitForWindow(QStringLiteral("startupFailure"), 30000)) << studio.programErrors().toStdString();
    const ScreenNode advice = studio.find(ScreenQuery::ofRole(QStringLiteral("label")).containing(QStringLiteral("Посмотрите в папке задания")));
    ASSERT_TRUE(advice);
    EXPECT_TRUE(advice.name.contains(home.path() + QStringLiteral("/work/site"))) << advice.name.toStdString();
    const ScreenNode frame = studio.find(ScreenQuery::of(QStringLiteral("frame"), QStringLiteral("Тессари")));
    studio.photograph(frame.rect, kStudioScreens + QStringLiteral("studio-unconfirmed-turn-after-close-now.png"));
    ASSERT_TRUE(studio.click(pushButton(QStringLiteral("Проверено, открыть Тессари"))));
    ASSERT_TRUE(studio.find(ScreenQuery::of(QStringLiteral("frame"), kStudioTitle), 60000)) << studio.programErrors().toStdString();
    EXPECT_EQ(journal(), Json::parse(R"({"schema":1,"pending":false})"));
    EXPECT_EQ(agentReceived("turn/start").size(), 1u) << "the unconfirmed task was sent again";

    ASSERT_TRUE(screen.find(pushButton(QStringLiteral("Codex готов")), 90000)) << "the host never came back free";
    typeAndSend(QStringLiteral("Проверь файлы"));
    answerInView(kAnswer);
}

// The same close with the real agent offline, whose model stalls mid-answer as long work
// does: the real agent confirms the interrupt that the studio asks for, and answers the
// next task after the studio is opened again.
class StudioClosingRealAgentRoadTest : public StudioClosingRoadTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFileInfo(OfflineCodexHome::codexExecutable()).isExecutable())
            << "the pinned Codex agent is missing; run `make deps`";
        ASSERT_NE(model.port, 0);
        codexHome = std::make_unique<OfflineCodexHome>(model.port);
        StudioClosingRoadTest::SetUp();
        realAgent = true;
        environment = QProcessEnvironment();
        environment.insert(QStringLiteral("TESSARY_CODEX_BIN"), OfflineCodexHome::codexExecutable());
        environment.insert(QStringLiteral("CODEX_HOME"), codexHome->path());
        unset << QStringLiteral("OPENAI_API_KEY") << QStringLiteral("CODEX_API_KEY");
    }

    ModelProgram model{{QStringLiteral("--stall"), QStringLiteral("Начинаю переделывать сайт"), QStringLiteral("--text"),
                        QString::fromStdString(kAnswer)}};
    std::unique_ptr<OfflineCodexHome> codexHome;
};

TEST_F(StudioClosingRealAgentRoadTest, TheRealAgentConfirmsTheStopBeforeTheStudioCloses)
{
    closeMidTaskAndOpenAgain(false);
}
