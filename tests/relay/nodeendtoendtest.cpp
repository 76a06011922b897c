// The road of one remote task with every part a real program: the stand-in relay in its
// own process, the host's security broker, the headless node ("tessary --background-node")
// on a temporary data folder, and the agent the node starts (the scripted fake agent, or
// the pinned Codex agent against the model stand-in). The test is the person: it signs in
// once as the studio would, shows an invitation on the host, and is the paired console
// whose link signs and posts the tasks; frames no console would send are put on the
// host's channel at the relay directly.
#include "../console/consoleprogram.h"
#include "../security/brokerharness.h"
#include "agent/tessarycontroller.h"
#include "modelstandin.h"
#include "offlinecodexhome.h"
#include "oneturnagentscript.h"
#include "programprocess.h"
#include "relay-standin/pairingstandin.h"
#include "relayprocess.h"
#include "relay/linkassembly.h"
#include "relay/linkdevices.h"
#include "relay/networklink.h"
#include "relay/networklinksession.h"
#include "relay/remotecommands.h"
#include "security/devicevault.h"
#include "security/linuxsecurityingress.h"
#include "security/pairingruntime.h"
#include "security/peersigner.h"
#include "security/securityintent.h"
#include "runsync.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <memory>
#include <optional>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kFakeAgent = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/fake-agent/fake-agent");
const QString kPassword = QStringLiteral("secret-password-1");
const std::string kAnswer = "Отчёт готов: три файла проверены";

int modeOf(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 0777);
}

// One action and one rule of the fake agent's script.

class NodeEndToEndTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(consoleBroker.start(QString(), QString()));
        prepare();
        inviteTheConsole();
    }

    // The host's broker, the relay with the account and its two devices, the folder the
    // host offers, the fake agent, and the host signed in as the studio would.
    void prepare()
    {
        ASSERT_TRUE(hostBroker.start(QStringLiteral("host-1"), QStringLiteral("net-1")));
        ASSERT_TRUE(relay.start(certificates.path()));
        qputenv("SSL_CERT_FILE", certificates.file(QStringLiteral("test-ca.pem")).toUtf8());
        ASSERT_EQ(relay.command("user anna " + kPassword.toUtf8()), "ok");
        Json host = PairingStandin::record("host-1", true);
        host["kind"] = "host";
        host["name"] = "Рабочий ПК";
        Json console = PairingStandin::record("console-1", false);
        console["kind"] = "phone";
        ASSERT_EQ(relay.command("device " + compactJsonBytes(host)), "ok");
        ASSERT_EQ(relay.command("device " + compactJsonBytes(console)), "ok");
        ASSERT_TRUE(QDir().mkpath(home.path() + QStringLiteral("/work/site")));
        useFakeAgent(0);
        signInAsTheStudio();
    }

    void TearDown() override
    {
        node.reset();
        qunsetenv("SSL_CERT_FILE");
    }

    // The person signs in once on this computer; the node restores that session.
    void signInAsTheStudio()
    {
        QDir().mkpath(hostBroker.profile);
        TessaryController controller(hostBroker.profile);
        NetworkLink link(&controller, relay.base(), false);
        NetworkLinkSession session(&link);
        runSync(session.login(QStringLiteral("anna"), kPassword, QStringLiteral("Рабочий")), 30000);
        ASSERT_TRUE(link.signedIn());
        ASSERT_TRUE(link.trusted());
    }

    // The host shows an invitation; the console takes it and asks the relay to pair. The
    // node answers that request itself once it runs.
    void inviteTheConsole()
    {
        const QString profile = consoleBroker.data + QStringLiteral("/control");
        QDir().mkpath(profile);
        consoleController = std::make_unique<TessaryController>(profile);
        console.reset(LinkAssembly::build(consoleController.get(), relay.base(), true, nullptr));
        const QByteArray session = relay.command("session console-1");
        ASSERT_TRUE(session.startsWith("session "));
        console->setSession(QString::fromUtf8(session.mid(8)), QStringLiteral("console-1"), QString(),
                            QStringLiteral("anna"), true);
        vault = console->deviceVault();
        signer = std::make_shared<PeerSigner>(vault);

        LinuxSecurityIngress hostIngress(hostBroker.security);
        Json invite = Json::object();
        invite["op"] = "peer.invite";
        invite["network"] = "net-1";
        const Json shown = runSync(hostIngress.sessionCall(invite), 20000);
        runSync(signer->acceptLink(QString::fromStdString(shown.value("link", std::string()))), 20000);
        runSync(LinkDevices::of(console.get())->refresh(), 20000);
        ASSERT_TRUE(spinUntil([this] { return pairingState() == QStringLiteral("waiting"); }, 20000)) << pairingState().toStdString();
    }

    QString pairingState() { return LinkDevices::of(console.get())->pairing()->state(); }

    void useFakeAgent(int pauseMs, bool refuseFirstStart = false)
    {
        useAgentScript(oneTurnAgentScript(kAnswer, pauseMs, refuseFirstStart));
    }
    void useAgentScript(const Json &rules)
    {
        agentDir.write(QStringLiteral("scenario.json"), compactJsonBytes(rules));
        environment.insert(QStringLiteral("TESSARY_CODEX_BIN"), kFakeAgent);
        environment.insert(QStringLiteral("FAKE_AGENT_SCENARIO"), agentDir.file(QStringLiteral("scenario.json")));
        environment.insert(QStringLiteral("FAKE_AGENT_LOG"), agentDir.file(QStringLiteral("agent.log")));
    }

    // Starts the node and waits until its relay session is ready and it has said what it
    // has: its first snapshot after that start.
    void startNode()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TESSARY_DATA_DIR"), hostBroker.data);
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("TESSARY_RELAY_URL"), relay.base().toString());
        env.insert(QStringLiteral("SSL_CERT_FILE"), certificates.file(QStringLiteral("test-ca.pem")));
        env.insert(QStringLiteral("TESSARY_PROJECT_ROOTS"), home.path() + QStringLiteral("/work"));
        env.remove(QStringLiteral("TESSARY_AUTOCONNECT"));
        for (const QString &key : environment.keys())
            env.insert(key, environment.value(key));
        for (const QString &key : unset)
            env.remove(key);
        const int opened = relay.count("bridge-open");
        const size_t snapshots = relay.frames("snapshot").size();
        node = std::make_unique<ProgramProcess>(env);
        ASSERT_TRUE(node->start({QStringLiteral("--background-node")}));
        ASSERT_TRUE(spinUntil([&] { return relay.count("bridge-open") > opened; }, 40000)) << "the node never opened its relay session";
        ASSERT_TRUE(spinUntil([&] { return relay.frames("snapshot").size() > snapshots; }, 20000));
    }

    // The console resumes its pairing until the node has enrolled it.
    void completePairing()
    {
        for (int attempt = 0; attempt < 60 && pairingState() != QStringLiteral("complete"); ++attempt) {
            runSync(LinkDevices::of(console.get())->resumePairing(), 20000);
            if (pairingState() != QStringLiteral("complete"))
                spin(500);
        }
        ASSERT_EQ(pairingState(), QStringLiteral("complete"));
    }

    Json snapshot() { return relay.frames("snapshot").back().second; }

    // The id the host gave the project folder "site", as the console reads it.
    std::string siteProject()
    {
        for (const Json &project : snapshot().value("projects", Json::array())) {
            if (project.value("name", Json()) == "site")
                return project.value("id", std::string());
        }
        return {};
    }

    Json task(const std::string &job, const std::string &text)
    {
        Json command = Json::object();
        command["type"] = "command";
        command["job_id"] = job;
        command["command_id"] = "cmd-" + job + "-" + std::to_string(++serial);
        command["sender_id"] = "console-1";
        command["project_id"] = siteProject();
        command["text"] = text;
        return command;
    }

    // The console posts a task the way its screen does; its link signs it for the host and
    // the relay delivers it on the host's channel. Gives the job id the relay chose.
    std::string post(const std::string &text)
    {
        Json body = Json::object();
        body["host_id"] = "host-1";
        body["project_id"] = siteProject();
        body["text"] = text;
        body["command_id"] = "cmd-posted-" + std::to_string(++serial);
        const Json posted = runSync(console->call(QStringLiteral("/api/commands"), body), 20000);
        return posted.value("job_id", std::string());
    }

    // The console's signature over the intent the host will build from this frame.
    Json signedBy(Json command)
    {
        const Json intent = securityIntent(command, "net-1", "console-1", "host-1");
        command["security"] = runSync(signer->prepare(intent), 20000).dump();
        return command;
    }

    bool finalState(const std::string &job, int ms = 30000)
    {
        return spinUntil([&] {
            const auto states = relay.statesOf(job);
            return !states.empty() && states.back() != "accepted" && states.back() != "running";
        }, ms);
    }

    // What the agent read from the node, in order, that `wanted` picks.
    std::vector<Json> agentRead(const std::function<bool(const Json &)> &wanted) const
    {
        std::vector<Json> found;
        QFile file(agentDir.file(QStringLiteral("agent.log")));
        if (!file.open(QIODevice::ReadOnly))
            return found;
        while (!file.atEnd()) {
            const Json record = parsed(file.readLine().trimmed());
            if (!record.is_object() || !record.contains("received"))
                continue;
            const Json message = Json::parse(record["received"].get<std::string>(), nullptr, false);
            if (message.is_object() && wanted(message))
                found.push_back(message);
        }
        return found;
    }
    std::vector<Json> agentReceived(const std::string &method) const
    {
        return agentRead([&](const Json &message) { return message.value("method", Json()) == method; });
    }

    Json acceptedJobs() const
    {
        QFile file(hostBroker.profile + QLatin1Char('/') + RemoteCommands::acceptedFileName());
        return file.open(QIODevice::ReadOnly) ? parsed(file.readAll()) : Json();
    }

    // The node rewrites its status file in place; a read that meets it half written reads again.
    Json nodeStatus() const
    {
        for (int attempt = 0; attempt < 50; ++attempt) {
            QFile file(hostBroker.profile + QStringLiteral("/node-runtime.json"));
            const Json status = file.open(QIODevice::ReadOnly) ? parsed(file.readAll()) : Json();
            if (status.is_object())
                return status;
            spin(10);
        }
        return Json::object();
    }

    // The index of the first snapshot that shows `text` as an assistant message.
    std::optional<size_t> snapshotWithAnswer(const std::string &text)
    {
        for (const auto &[index, frame] : relay.frames("snapshot")) {
            for (const Json &message : frame.value("messages", Json::array())) {
                if (message.value("role", Json()) == "assistant" && message.value("text", Json()) == text)
                    return index;
            }
        }
        return std::nullopt;
    }

    BrokerHarness hostBroker;
    BrokerHarness consoleBroker;
    TempDir certificates;
    TempDir home;
    TempDir agentDir;
    RelayProcess relay;
    QProcessEnvironment environment;   // added to the node's environment
    QStringList unset;                 // taken out of it
    std::unique_ptr<ProgramProcess> node;
    std::unique_ptr<TessaryController> consoleController;
    std::unique_ptr<NetworkLink> console;
    std::shared_ptr<DeviceVault> vault;
    std::shared_ptr<PeerSigner> signer;
    int serial = 0;
};

} // namespace

TEST_F(NodeEndToEndTest, PostedTaskRunsOnceAndItsRedeliveryAfterARestartIsRefused)
{
    startNode();
    completePairing();
    ASSERT_FALSE(siteProject().empty()) << snapshot().dump();
    EXPECT_EQ(snapshot()["security_core_required"], true);

    const std::string job = post("Проверь файлы и напиши отчёт");
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(finalState(job));
    const auto states = relay.jobStates(job);
    ASSERT_EQ(relay.statesOf(job), (std::vector<std::string>{"accepted", "running", "completed"}));
    EXPECT_FALSE(states[0].second.contains("detail"));
    const std::optional<size_t> answered = snapshotWithAnswer(kAnswer);
    ASSERT_TRUE(answered) << "no snapshot shows the answer";
    EXPECT_LT(*answered, states[2].first) << "the snapshot with the answer goes out before the final state";
    const std::vector<Json> turns = agentReceived("turn/start");
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_NE(turns[0].dump().find("Проверь файлы и напиши отчёт"), std::string::npos);
    EXPECT_EQ(acceptedJobs(), Json::array({job}));
    // What the task left behind holds the conversation, the prompt, the job and the
    // device's facts: only the owner may read any of it.
    EXPECT_EQ(modeOf(hostBroker.profile), 0700);
    for (const char *name : {"environment.json", "environment.backup.json", "node-turn.json", "remote-accepted.json",
                             "installation-profile.json", "connection-health.json"})
        EXPECT_EQ(modeOf(hostBroker.profile + QLatin1Char('/') + QLatin1String(name)), 0600) << name;

    node->terminate();
    ASSERT_EQ(node->waitForEnd(), 0);
    startNode();
    // The relay sends the very same frame again: the broker knows its command id.
    ASSERT_EQ(relay.command("redeliver " + QByteArray::fromStdString(job)), "ok");
    ASSERT_TRUE(spinUntil([&] { return relay.statesOf(job).size() == 4; }, 30000));
    EXPECT_EQ(relay.jobStates(job).back().second["state"], "failed");
    EXPECT_EQ(relay.jobStates(job).back().second["detail"], RemoteCommands::securityText().toStdString());
    // A newly signed command under the same job id passes the broker; the host's own record
    // of accepted jobs refuses it.
    relay.send(signedBy(task(job, "Проверь файлы и напиши отчёт")));
    ASSERT_TRUE(spinUntil([&] { return relay.statesOf(job).size() == 5; }, 30000));
    const Json refused = relay.jobStates(job).back().second;
    EXPECT_EQ(refused["state"], "failed");
    EXPECT_EQ(refused["detail"], RemoteCommands::repeatedText().toStdString());
    EXPECT_EQ(agentReceived("turn/start").size(), 1u) << "the agent saw the task once";
    EXPECT_EQ(acceptedJobs(), Json::array({job}));
}

TEST_F(NodeEndToEndTest, CommandsWithoutAValidEnvelopeNeverReachTheAgent)
{
    startNode();
    completePairing();
    Json unsigned_ = task("job-unsigned", "без подписи");
    Json tampered = signedBy(task("job-tampered", "исходный текст"));
    tampered["text"] = "подменённый текст";
    Json stranger = signedBy(task("job-stranger", "от чужого устройства"));
    stranger["sender_id"] = "console-9";
    Json renamed = signedBy(task("job-renamed", "другой номер команды"));
    renamed["command_id"] = "cmd-other";
    const std::vector<std::pair<std::string, Json>> cases = {
        {"unsigned", unsigned_}, {"tampered", tampered}, {"unknown sender", stranger}, {"other command id", renamed}};
    for (const auto &[name, command] : cases) {
        const std::string job = command["job_id"].get<std::string>();
        relay.send(command);
        ASSERT_TRUE(finalState(job)) << name;
        const auto states = relay.jobStates(job);
        ASSERT_EQ(states.size(), 1u) << name;
        EXPECT_EQ(states[0].second["state"], "failed") << name;
        EXPECT_EQ(states[0].second["detail"], RemoteCommands::securityText().toStdString()) << name;
    }
    EXPECT_TRUE(agentReceived("turn/start").empty());
    EXPECT_TRUE(acceptedJobs().is_null()) << "nothing refused by the broker is recorded";

    // The same node and agent run a properly signed task: the refusals were the envelopes'.
    const std::string valid = post("настоящее поручение");
    ASSERT_TRUE(finalState(valid));
    EXPECT_EQ(relay.statesOf(valid), (std::vector<std::string>{"accepted", "running", "completed"}));
    ASSERT_EQ(agentReceived("turn/start").size(), 1u);
    EXPECT_NE(agentReceived("turn/start")[0].dump().find("настоящее поручение"), std::string::npos);
}

// The relay is outside this computer, and a frame from it may be anything. A command whose
// job id nests sixty thousand arrays deep, or one past the largest frame there is, never
// ends the node: the first is dropped as unreadable, the second closes the channel before
// it is taken in, and the node goes on with the frames that follow.
TEST_F(NodeEndToEndTest, HostileFramesNeitherEndTheNodeNorReachTheAgent)
{
    startNode();
    const auto sendFile = [&](const QString &name, const QByteArray &text) {
        agentDir.write(name, text);
        ASSERT_EQ(relay.command("send-file " + agentDir.file(name).toUtf8()), "ok");
    };
    // Unsigned, each is refused by the node's security check: a refusal shows it was read.
    const auto readBack = [&](const std::string &job) {
        relay.send(task(job, "проверка связи"));
        return finalState(job) && relay.statesOf(job) == std::vector<std::string>{"failed"};
    };

    sendFile(QStringLiteral("deep.json"), R"({"type":"command","sender_id":"console-1","job_id":)"
                                              + QByteArray(60000, '[') + QByteArray(60000, ']') + "}");
    EXPECT_TRUE(readBack("job-after-deep"));
    ASSERT_TRUE(node->running()) << "the node ended with " << node->waitForEnd(0);

    const int opened = relay.count("bridge-open");
    Json large = task("job-large", std::string(3 * 1024 * 1024, 'a'));
    sendFile(QStringLiteral("large.json"), compactJsonBytes(large));
    ASSERT_TRUE(spinUntil([&] { return relay.count("bridge-open") > opened; }, 40000))
        << "the channel that brought the large frame was kept";
    EXPECT_TRUE(readBack("job-after-large"));
    EXPECT_TRUE(relay.statesOf("job-large").empty()) << "the large frame was read";
    EXPECT_TRUE(node->running());
    EXPECT_TRUE(agentReceived("turn/start").empty());
}

TEST_F(NodeEndToEndTest, SigtermDuringATaskEndsTheNodeOnlyAfterItsFinalState)
{
    useFakeAgent(4000);
    startNode();
    completePairing();
    const std::string job = post("долгая задача");
    ASSERT_TRUE(spinUntil([&] { return relay.statesOf(job).size() >= 2; }, 30000));
    ASSERT_EQ(relay.statesOf(job), (std::vector<std::string>{"accepted", "running"}));

    node->terminate();
    ASSERT_TRUE(spinUntil([&] { return nodeStatus().value("stop_requested", false); }, 10000));
    // The turn's journal entry is still open, which the status puts before "stopping".
    EXPECT_EQ(nodeStatus()["readiness"], "recovery_required");
    EXPECT_EQ(nodeStatus()["busy"], true);
    EXPECT_TRUE(node->running()) << "the node waits for the running task";
    EXPECT_EQ(relay.statesOf(job).size(), 2u);

    EXPECT_EQ(node->waitForEnd(), 0);
    const auto states = relay.jobStates(job);
    ASSERT_EQ(relay.statesOf(job), (std::vector<std::string>{"accepted", "running", "completed"}));
    const auto &events = relay.events();
    const auto closed = std::find(events.begin() + long(states[1].first), events.end(), QByteArray("bridge-closed"));
    ASSERT_NE(closed, events.end());
    EXPECT_LT(states[2].first, size_t(closed - events.begin())) << "the final state reached the relay before the node left";
}

TEST_F(NodeEndToEndTest, AStartTheAgentRefusesLeavesTheNodeFreeForTheNextTaskAndItsStop)
{
    useFakeAgent(0, true);
    startNode();
    completePairing();
    const std::string refused = post("первая задача");
    ASSERT_TRUE(finalState(refused));
    EXPECT_EQ(relay.statesOf(refused), (std::vector<std::string>{"accepted", "failed"}));
    EXPECT_EQ(relay.jobStates(refused).back().second["detail"], "model gpt-test is not available");
    QFile journal(hostBroker.profile + QStringLiteral("/node-turn.json"));
    ASSERT_TRUE(journal.open(QIODevice::ReadOnly));
    EXPECT_EQ(journal.readAll(), QByteArray(R"({"schema":1,"pending":false})"));
    journal.close();

    const std::string next = post("вторая задача");
    ASSERT_TRUE(finalState(next));
    EXPECT_EQ(relay.statesOf(next), (std::vector<std::string>{"accepted", "running", "completed"}));
    EXPECT_EQ(agentReceived("turn/start").size(), 2u);

    node->terminate();
    EXPECT_EQ(node->waitForEnd(), 0);
    // Nothing is left unconfirmed: the node starts again on the same profile.
    startNode();
    node->terminate();
    EXPECT_EQ(node->waitForEnd(), 0);
}

// A road with the real agent, offline: the node starts the pinned Codex agent, which asks
// our model stand-in for the answer.
template <class Road>
class WithRealAgent : public Road
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFileInfo(OfflineCodexHome::codexExecutable()).isExecutable())
            << "the pinned Codex agent is missing; run `make deps`";
        ASSERT_TRUE(model.listen());
        codexHome = std::make_unique<OfflineCodexHome>(model.port());
        Road::SetUp();
        this->environment.insert(QStringLiteral("TESSARY_CODEX_BIN"), OfflineCodexHome::codexExecutable());
        this->environment.insert(QStringLiteral("CODEX_HOME"), codexHome->path());
        this->unset << QStringLiteral("OPENAI_API_KEY") << QStringLiteral("CODEX_API_KEY");
    }

    ModelStandin model;
    std::unique_ptr<OfflineCodexHome> codexHome;
};

using NodeRealAgentTest = WithRealAgent<NodeEndToEndTest>;

TEST_F(NodeRealAgentTest, RelayedTaskIsAnsweredByTheRealAgent)
{
    model.enqueue(ModelStandin::streamedText({QStringLiteral("Отчёт готов: "), QStringLiteral("три файла проверены")}));
    startNode();
    completePairing();
    const std::string job = post("Проверь файлы");
    ASSERT_TRUE(finalState(job, 60000));
    EXPECT_EQ(relay.statesOf(job), (std::vector<std::string>{"accepted", "running", "completed"}));
    EXPECT_TRUE(snapshotWithAnswer(kAnswer)) << "no snapshot shows the model's answer";
    ASSERT_FALSE(model.requests().isEmpty());
    EXPECT_NE(model.requests().back().dump().find("Проверь файлы"), std::string::npos);
    node->terminate();
    EXPECT_EQ(node->waitForEnd(), 0);
}

// The same road driven from the console program: "tessary --remote-ui" on a virtual display
// in a data folder of its own, signed in with its password and paired by pasting the host's
// code, as a person does. The person picks the computer and the folder, types tasks and
// sends them, answers the agent's request from the request sheet and stops a long task;
// what reaches the agent is read from its log.
namespace {

const QString kComposer = QStringLiteral("Что поручить Codex?");
const std::string kApproved = "Временные файлы удалены";

ScreenQuery pushButton(const QString &name)
{
    return ScreenQuery::of("push button", name);
}


class ConsoleRoadTest : public NodeEndToEndTest
{
protected:
    void SetUp() override
    {
        prepare();
        ASSERT_TRUE(console.startBroker());
        console.signIn("console-1", false);
        pasteTheHostsCode();
    }

    // The host shows its code; the person pastes it into the console before starting it.
    void pasteTheHostsCode()
    {
        LinuxSecurityIngress hostIngress(hostBroker.security);
        Json invite = Json::object();
        invite["op"] = "peer.invite";
        invite["network"] = "net-1";
        const Json shown = runSync(hostIngress.sessionCall(invite), 20000);
        auto consoleVault = std::make_shared<DeviceVault>(console.profile(), relay.base().toString(), false);
        PeerSigner scanner(consoleVault);
        runSync(scanner.acceptLink(QString::fromStdString(shown.value("link", std::string()))), 20000);
    }

    // The console's window once the host has admitted it: the task field shows, and the
    // console keeps the host's grant to sign its commands with.
    void openConsole()
    {
        ASSERT_TRUE(console.start());
        ASSERT_TRUE(console.screen.find(ScreenQuery::of("text", kComposer), 90000)) << "the console was never trusted";
        auto consoleVault = std::make_shared<DeviceVault>(console.profile(), relay.base().toString(), false);
        const auto paired = [&] {
            spin(300);
            const Json state = runSync(consoleVault->state(), 20000);
            return state.value("peer_grants", Json::object()).contains("net-1|host-1") && !state.contains("pair_pending");
        };
        ASSERT_TRUE(spinUntil(paired, 60000)) << "the console never adopted the host's grant";
    }

    // The person picks the computer and the folder "site"; the host opens it.
    void pickHostAndFolder()
    {
        AccessibleScreen &screen = console.screen;
        ASSERT_TRUE(screen.click(ScreenQuery::of("combo box", "Компьютер для поручений")));
        ASSERT_TRUE(screen.click(ScreenQuery::of("menu item", "Рабочий ПК")));
        ASSERT_TRUE(screen.click(ScreenQuery::of("list item", "site")));
        ASSERT_TRUE(screen.find(pushButton("Codex готов"), 60000));
        EXPECT_EQ(screen.find(ScreenQuery::of("text", kComposer)).description, "Для Рабочий ПК / site");
    }

    void typeAndSend(const QString &task)
    {
        AccessibleScreen &screen = console.screen;
        ASSERT_TRUE(screen.typeInto(ScreenQuery::of("text", kComposer), task));
        ASSERT_TRUE(screen.click(pushButton("Отправить")));
    }

    // A card of the agent's final answer with this text.
    ScreenNode answerShown(const std::string &text, int ms = 60000)
    {
        return console.screen.find(ScreenQuery::of("panel", "Итоговый ответ").described(QString::fromStdString(text)), ms);
    }

    // The node's answers to the agent's own requests.
    std::vector<Json> agentAnswers() const
    {
        return agentRead([](const Json &message) { return !message.contains("method") && message.contains("result"); });
    }

    ConsoleProgram console{relay, certificates.path()};
};

} // namespace

TEST_F(ConsoleRoadTest, PersonGivesTasksAnswersTheAgentAndStopsALongOne)
{
    useAgentScript(threeTurnAgentScript(kAnswer, kApproved));
    startNode();
    openConsole();
    pickHostAndFolder();
    AccessibleScreen &screen = console.screen;

    typeAndSend(QStringLiteral("Проверь файлы и напиши отчёт"));
    ASSERT_TRUE(answerShown(kAnswer)) << "the answer never reached the console";
    ASSERT_EQ(agentReceived("turn/start").size(), 1u);
    EXPECT_NE(agentReceived("turn/start")[0].dump().find("Проверь файлы и напиши отчёт"), std::string::npos);
    const std::vector<Json> tasks = relay.posted("command");
    ASSERT_FALSE(tasks.empty());
    EXPECT_TRUE(tasks.back().value("security", Json()).is_string()) << "the host wants signed commands";
    EXPECT_FALSE(console.photograph(QStringLiteral("road-answered")).isNull());

    // The second task needs the person's approval on the way.
    ASSERT_TRUE(screen.find(pushButton("Codex готов"), 30000));
    typeAndSend(QStringLiteral("Удали временные файлы"));
    ASSERT_TRUE(screen.find(pushButton("Нужен ответ"), 60000));
    ASSERT_TRUE(screen.click(ScreenQuery::of("push button", "Codex ждёт разрешения")));
    EXPECT_TRUE(screen.find(ScreenQuery::of("label", "Codex просит разрешение: Нужно удалить папку build")));
    EXPECT_FALSE(console.photograph(QStringLiteral("road-request-sheet")).isNull());
    ASSERT_TRUE(screen.click(pushButton("Разрешить")));
    ASSERT_TRUE(answerShown(kApproved)) << "the approved turn never finished";
    const std::vector<Json> answers = agentAnswers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["id"], 900);
    EXPECT_EQ(answers[0]["result"], Json::object({{"decision", "accept"}}));

    // The third runs until "Стоп".
    ASSERT_TRUE(screen.find(pushButton("Codex готов"), 30000));
    typeAndSend(QStringLiteral("Переделай весь сайт"));
    ASSERT_TRUE(screen.find(pushButton("Codex работает"), 60000));
    const ScreenNode stop = screen.waitFor(pushButton("Стоп"), [](const ScreenNode &node) { return node.has("enabled"); }, 30000);
    ASSERT_TRUE(screen.click(stop));
    ASSERT_TRUE(screen.find(pushButton("Отправить"), 60000)) << "the stopped task never ended";
    EXPECT_EQ(agentReceived("turn/interrupt").size(), 1u);
    ASSERT_EQ(relay.posted("stop").size(), 1u);
    const std::string job = relay.posted("stop")[0]["_job"].get<std::string>();
    ASSERT_TRUE(finalState(job));
    EXPECT_EQ(relay.statesOf(job).back(), "interrupted");
    EXPECT_EQ(agentReceived("turn/start").size(), 3u);
}

TEST_F(ConsoleRoadTest, SendRepeatedAfterATimeOutCarriesTheSameIdAndRunsOnce)
{
    startNode();
    openConsole();
    pickHostAndFolder();
    AccessibleScreen &screen = console.screen;

    // The relay takes the task and hands it on, but its answer never comes back.
    ASSERT_EQ(relay.command("stall-commands 1"), "ok");
    typeAndSend(QStringLiteral("Проверь файлы и напиши отчёт"));
    ASSERT_TRUE(answerShown(kAnswer)) << "the host ran the task all the same";
    ASSERT_TRUE(screen.waitFor(pushButton("Отправить"), [](const ScreenNode &node) { return node.has("enabled"); }, 40000))
        << "the unanswered send never gave up";
    EXPECT_EQ(screen.find(ScreenQuery::of("text", kComposer)).text, "Проверь файлы и напиши отчёт")
        << "an unconfirmed task stays in the field";
    EXPECT_FALSE(console.photograph(QStringLiteral("road-send-timed-out")).isNull());

    ASSERT_TRUE(screen.click(pushButton("Отправить")));
    ASSERT_TRUE(screen.waitFor(ScreenQuery::of("text", kComposer), [](const ScreenNode &node) { return node.text.isEmpty(); },
                               30000))
        << "the repeated send was never confirmed";
    const std::vector<Json> posts = relay.posted("command");
    std::vector<Json> tasks;
    for (const Json &post : posts) {
        if (post.value("text", std::string()) == "Проверь файлы и напиши отчёт")
            tasks.push_back(post);
    }
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0]["command_id"], tasks[1]["command_id"]);
    EXPECT_EQ(tasks[0]["_path"], tasks[1]["_path"]);
    EXPECT_EQ(agentReceived("turn/start").size(), 1u) << "the agent saw the task once";
}

// The console's task answered by the real agent.
using ConsoleRoadRealAgentTest = WithRealAgent<ConsoleRoadTest>;

TEST_F(ConsoleRoadRealAgentTest, ConsoleTaskIsAnsweredByTheRealAgent)
{
    model.enqueue(ModelStandin::streamedText({QStringLiteral("Отчёт готов: "), QStringLiteral("три файла проверены")}));
    startNode();
    openConsole();
    pickHostAndFolder();
    const auto completed = [&] {
        const auto states = relay.frames("job_state");
        return std::count_if(states.begin(), states.end(),
                             [](const auto &entry) { return entry.second.value("state", Json()) == "completed"; });
    };
    const auto before = completed();
    typeAndSend(QStringLiteral("Проверь файлы"));
    // The model stand-in answers from this process: its loop runs while the turn does.
    ASSERT_TRUE(spinUntil([&] { return completed() > before; }, 90000)) << "the real agent's turn never ended";
    // Whatever phase the agent gives its message, the card holds the model's words.
    EXPECT_TRUE(console.screen.find(ScreenQuery::ofRole("panel").described(QString::fromStdString(kAnswer)), 30000))
        << "the real agent's answer never reached the console";
    ASSERT_FALSE(model.requests().isEmpty());
    EXPECT_NE(model.requests().back().dump().find("Проверь файлы"), std::string::npos);
}
