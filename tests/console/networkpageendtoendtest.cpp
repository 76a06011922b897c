// A console joins a studio host's network through the network page's own code paths, with
// every outside part a real program: the stand-in relay program, each installation's
// security broker, and the host as the headless node ("tessary --background-node") running
// the scripted fake agent. The host's pairing card shows a code; the picture of it is read
// back and pasted into the pairing card of a console in a second data directory, which
// then signs in on its page, becomes trusted, and reaches the host's conversation.
#include "../relay/oneturnagentscript.h"
#include "../relay/programprocess.h"
#include "../relay/relayprocess.h"
#include "../security/brokerharness.h"
#include "agent/tessarycontroller.h"
#include "console/devicepairingcardstate.h"
#include "console/networkpagestate.h"
#include "console/pairingqr.h"
#include "qrtext.h"
#include "relay-standin/pairingstandin.h"
#include "relay/linkassembly.h"
#include "relay/linkdevices.h"
#include "relay/networklink.h"
#include "relay/networklinksession.h"
#include "security/pairingruntime.h"
#include "tempdir.h"

#include <QDir>
#include <QProcess>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

// Plays both sides of a pairing from one test process and watches the third, the node, through
// what the relay has recorded. The steps depend on each other: the studio's sign-in leaves the
// session the node starts from, the node must have published before the console can be enrolled,
// and the code read from the host's picture is the only thing handed to the console. The relay
// process and the test authority's certificate are common to all sides, while each installation
// has its own broker and data directory. This printer makes gtest show a QString as quoted text in
// failures.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

const QString kFakeAgent = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/fake-agent/fake-agent");
// Kept as bytes because relay commands are joined from bytes; the sign-ins convert it with
// fromUtf8.
const QByteArray kPassword = "secret-password-1";
// Goes into the agent's script and is looked for in the host's snapshots at the end, so a match
// shows that the answer travelled the whole way.
const std::string kAnswer = "Готово: сайт проверен";

class NetworkPageEndToEndTest : public ::testing::Test
{
protected:
    // A fatal failure here skips the test body, yet gtest still runs TearDown, which therefore has
    // to cope with members that were not created.
    void SetUp() override
    {
        // The same device and network ids are given to setSession in hostShowsACode; they have to
        // stay equal.
        ASSERT_TRUE(hostBroker.start(QStringLiteral("host-1"), QStringLiteral("net-1")));
        ASSERT_TRUE(consoleBroker.start(QString(), QString()));
        ASSERT_TRUE(relay.start(certificates.path()));
        // Lets the links in this process accept the relay's test certificate, so it is set before
        // any of them is built. The node gets the same path through its own environment.
        qputenv("SSL_CERT_FILE", certificates.file(QStringLiteral("test-ca.pem")).toUtf8());
        ASSERT_EQ(relay.command("user anna " + kPassword), "ok");
        // Both devices are entered under the ids that the later login-device commands name.
        Json host = PairingStandin::record("host-1", true);
        host["kind"] = "host";
        Json phone = PairingStandin::record("console-1", false);
        phone["kind"] = "phone";
        ASSERT_EQ(relay.command("device " + compactJsonBytes(host)), "ok");
        ASSERT_EQ(relay.command("device " + compactJsonBytes(phone)), "ok");
        // The folder becomes the project: the node is given "work" as its project root, and
        // siteProject() looks for the name "site".
        ASSERT_TRUE(QDir().mkpath(home.path() + QStringLiteral("/work/site")));
        agentDir.write(QStringLiteral("scenario.json"), compactJsonBytes(oneTurnAgentScript(kAnswer)));
    }
    // The page and the card hold the link, so they go first; the link is then disposed and deleted
    // while its controller, left to the fixture's destructor, still exists.
    void TearDown() override
    {
        consolePage.reset();
        consoleCard.reset();
        // Null when the test ended before the console was built.
        if (console)
            console->dispose();
        console.reset();
        node.reset();
        qunsetenv("SSL_CERT_FILE");
    }

    // The person signed in on the studio once; the node restores that session.
    void signInTheStudio()
    {
        ASSERT_EQ(relay.command("login-device host-1"), "ok");
        QDir().mkpath(hostBroker.profile);
        TessaryController controller(hostBroker.profile);
        std::unique_ptr<NetworkLink> link(LinkAssembly::build(&controller, relay.base(), false, nullptr));
        runSync(NetworkLinkSession::of(link.get())->login(QStringLiteral("anna"), QString::fromUtf8(kPassword),
                                                          QStringLiteral("Рабочий")),
                30000);
        ASSERT_TRUE(link->signedIn() && link->trusted());
        // The link is closed before the node opens the same profile. The locals then go in reverse
        // order, the link before its controller.
        link->dispose();
    }

    void startNode()
    {
        // A copy: the changes below reach the node and leave the test's own environment alone.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TESSARY_DATA_DIR"), hostBroker.data);
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("TESSARY_RELAY_URL"), relay.base().toString());
        env.insert(QStringLiteral("SSL_CERT_FILE"), certificates.file(QStringLiteral("test-ca.pem")));
        env.insert(QStringLiteral("TESSARY_PROJECT_ROOTS"), home.path() + QStringLiteral("/work"));
        env.insert(QStringLiteral("TESSARY_CODEX_BIN"), kFakeAgent);
        env.insert(QStringLiteral("FAKE_AGENT_SCENARIO"), agentDir.file(QStringLiteral("scenario.json")));
        // A value inherited from the developer's shell must not change how the node starts.
        env.remove(QStringLiteral("TESSARY_AUTOCONNECT"));
        node = std::make_unique<ProgramProcess>(env);
        ASSERT_TRUE(node->start({QStringLiteral("--background-node")}));
        // Two waits, in the order things happen: the node opens its relay session, then publishes
        // a first snapshot. siteProject() relies on the second, since it takes the last snapshot
        // without checking that there is one.
        ASSERT_TRUE(spinUntil([&] { return relay.count("bridge-open") > 0; }, 40000)) << "the node never opened its relay session";
        ASSERT_TRUE(spinUntil([&] { return !relay.frames("snapshot").empty(); }, 20000));
    }

    // The host's pairing card, on the studio's profile and session, shows a code; the
    // picture it paints is what the person's other device reads.
    QString hostShowsACode()
    {
        // The checks in this helper are EXPECT because ASSERT cannot be used in a function that
        // returns a value; the caller asserts the link's prefix instead.
        const QByteArray session = relay.command("session host-1");
        EXPECT_TRUE(session.startsWith("session "));
        TessaryController controller(hostBroker.profile);
        std::unique_ptr<NetworkLink> link(LinkAssembly::build(&controller, relay.base(), false, nullptr));
        // The reply is "session " and then the token; the prefix is 8 characters long, so mid(8)
        // turns "session abc" into "abc".
        link->setSession(QString::fromUtf8(session.mid(8)), QStringLiteral("host-1"), QStringLiteral("net-1"),
                         QStringLiteral("anna"), true);
        DevicePairingCardState card;
        card.setLink(link.get());
        card.start();
        runSync(card.run(std::bind(&DevicePairingCardState::invite, &card)), 20000);
        const QString shown = card.inviteLink();
        EXPECT_FALSE(shown.isEmpty()) << card.message().toStdString();
        // The code is painted and decoded again, and the decoded text is what gets returned, so
        // the console's part rests on the picture and not on the card's string.
        const QString read = qrText(PairingQr::render(shown, 380), home.path() + QStringLiteral("/pairing-code.png"));
        EXPECT_EQ(read, shown);
        card.dispose();
        link->dispose();
        return read;
    }

    // Looks only at the newest snapshot and returns an empty string while it has no such project,
    // which lets the caller poll. Missing keys fall back to defaults instead of throwing.
    std::string siteProject()
    {
        const Json snapshot = relay.frames("snapshot").back().second;
        for (const Json &project : snapshot.value("projects", Json::array())) {
            if (project.value("name", Json()) == "site")
                return project.value("id", std::string());
        }
        return {};
    }

    // Members are destroyed in reverse order: the node stops before the relay it talks to, and the
    // directories and brokers outlast both.
    BrokerHarness hostBroker;
    BrokerHarness consoleBroker;
    TempDir certificates;
    TempDir home;
    TempDir agentDir;
    RelayProcess relay;
    std::unique_ptr<ProgramProcess> node;
    // Declared before the link built on it, and so destroyed after it.
    std::unique_ptr<TessaryController> consoleController;
    std::unique_ptr<NetworkLink> console;
    std::unique_ptr<DevicePairingCardState> consoleCard;
    std::unique_ptr<NetworkPageState> consolePage;
};

TEST_F(NetworkPageEndToEndTest, AConsolePastesTheHostsCodeSignsInBecomesTrustedAndReachesTheConversation)
{
    signInTheStudio();
    startNode();
    const QString pasted = hostShowsACode();
    ASSERT_TRUE(pasted.startsWith(QStringLiteral("velmiran://pair?data=")));

    // The console, in its own data directory, before it signs in.
    const QString profile = consoleBroker.data + QStringLiteral("/control");
    QDir().mkpath(profile);
    consoleController = std::make_unique<TessaryController>(profile);
    console.reset(LinkAssembly::build(consoleController.get(), relay.base(), true, nullptr));
    consolePage = std::make_unique<NetworkPageState>();
    // The link and the layout are set before start(), as the title checked below depends on both
    // being in place.
    consolePage->setLink(console.get());
    consolePage->setConsoleLayout(true);
    consolePage->start();
    EXPECT_EQ(consolePage->headerTitle(), QStringLiteral("Вход в вашу сеть"));
    consoleCard = std::make_unique<DevicePairingCardState>();
    consoleCard->setLink(console.get());
    consoleCard->start();
    // Padded with blanks and a line break, as text copied from a message often is; the card has to
    // take it all the same.
    consoleCard->receive(QStringLiteral("  ") + pasted + QStringLiteral("\n"));
    // Not being busy would also be true before the work began, so the wait asks for a message as
    // well.
    ASSERT_TRUE(spinUntil([&] { return !consoleCard->busy() && !consoleCard->message().isEmpty(); }, 20000));
    EXPECT_EQ(consoleCard->message(), QStringLiteral("Код прочитан. Войдите в аккаунт VELMIRAN, чтобы продолжить."));

    // It signs in on its page; the pairing it holds goes on by itself.
    ASSERT_EQ(relay.command("login-device console-1 untrusted"), "ok");
    consolePage->setUserName(QStringLiteral("anna"));
    consolePage->setPassword(QString::fromUtf8(kPassword));
    runSync(consolePage->runAction(std::bind(&NetworkPageState::submission, consolePage.get())), 60000);
    ASSERT_TRUE(console->signedIn()) << consolePage->error().toStdString();
    // The relay was told to let this device in untrusted. Were it trusted already, the checks
    // below would prove nothing about the pairing.
    EXPECT_FALSE(console->trusted());

    // The node enrols it at its next publish; the console's runtime adopts the grant.
    PairingRuntime *runtime = LinkDevices::of(console.get())->pairing();
    // Each round resumes the pairing once, and half a second passes between rounds while it is
    // incomplete, about 30 seconds of pauses over 60 rounds. Completion and trust are both
    // required because they are read from different objects. Running out of rounds is no failure
    // in itself; the assertions after the loop decide.
    for (int attempt = 0; attempt < 60 && !(runtime->state() == QStringLiteral("complete") && console->trusted()); ++attempt) {
        runSync(LinkDevices::of(console.get())->resumePairing(), 20000);
        if (runtime->state() != QStringLiteral("complete"))
            spin(500);
    }
    ASSERT_EQ(runtime->state(), QStringLiteral("complete")) << consoleCard->runtimeMessage().toStdString();
    ASSERT_TRUE(console->trusted());
    EXPECT_EQ(consoleCard->runtimeMessage(), QStringLiteral("Устройство подключено. Можно отправлять поручения."));
    EXPECT_EQ(consolePage->headerTitle(), QStringLiteral("Настройки пульта"));
    EXPECT_TRUE(consolePage->showAccountControls());

    // The trusted console gives the host a task in its project's conversation.
    ASSERT_TRUE(spinUntil([&] { return !siteProject().empty(); }, 20000));
    Json body = Json::object();
    body["host_id"] = "host-1";
    body["project_id"] = siteProject();
    body["text"] = "Проверь сайт";
    body["command_id"] = "cmd-network-page-1";
    const Json posted = runSync(console->call(QStringLiteral("/api/commands"), body), 20000);
    const std::string job = posted.value("job_id", std::string());
    ASSERT_FALSE(job.empty());
    // Waits for any state past "accepted" and "running", not for "completed" alone: a job that
    // ends otherwise stops the wait at once, and the next check shows its real last state.
    ASSERT_TRUE(spinUntil([&] {
        const auto states = relay.statesOf(job);
        return !states.empty() && states.back() != "accepted" && states.back() != "running";
    }, 40000));
    EXPECT_EQ(relay.statesOf(job).back(), "completed");
    // Waited for separately, since the job's end does not prove that a snapshot with the answer
    // has arrived. All recorded snapshots are searched, and the role must match too, so that only
    // the assistant's own message counts.
    EXPECT_TRUE(spinUntil([&] {
        for (const auto &[index, frame] : relay.frames("snapshot")) {
            for (const Json &message : frame.value("messages", Json::array())) {
                if (message.value("role", Json()) == "assistant" && message.value("text", Json()) == kAnswer)
                    return true;
            }
        }
        return false;
    }, 30000)) << "the host's conversation shows the answer";
}

} // namespace
