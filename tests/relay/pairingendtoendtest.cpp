// A console pairs with a host through the stand-in relay, each with its own real security
// broker process, and its first signed command is admitted by the host's broker. Both
// links are built as start-up builds them: each brings its own security component.
#include "../security/brokerharness.h"
#include "../security/consolepeer.h"
#include "agent/tessarycontroller.h"
#include "common/failure.h"
#include "failureof.h"
#include "relay-standin/authstandin.h"
#include "relay-standin/pairingstandin.h"
#include "relay-standin/relaystandin.h"
#include "relay-standin/testcertificates.h"
#include "relay/linkassembly.h"
#include "relay/linkdevices.h"
#include "relay/networklink.h"
#include "relay/networklinksession.h"
#include "security/devicevault.h"
#include "security/linuxsecurityingress.h"
#include "security/pairingruntime.h"
#include "security/peersigner.h"
#include "security/securityadmissionfailure.h"
#include "security/securityintent.h"
#include "security/signing.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <optional>

using namespace tessary;
using namespace tessary::test;

namespace {

// Serves as the dispatched command's effect. Binding it to a counter runs nothing, so the count
// grows when the gate calls the effect and shows both whether and how often a command ran. The
// counter is a local of the test and has to outlive the dispatch, which holds because runSync
// waits for the task.
QCoro::Task<> markRan(int *runs)
{
    ++*runs;
    co_return;
}

// Two complete sides with a relay between them. The tests drive the protocol by hand: a refresh on
// the console, a poll on the host, a resume on the console. That way a test can stop between two
// steps and change what the relay holds. Calls go through runSync with a 20 second limit, while
// states that settle after a call has returned are awaited with spinUntil.
class PairingEndToEndTest : public testing::Test
{
protected:
    // The order matters: the certificates are written into the host broker's temporary folder, the
    // relay is started with them, and the links need the relay's address and a session issued by
    // its sign-in part.
    void SetUp() override
    {
        ASSERT_TRUE(hostBroker.start(QStringLiteral("host-1"), QStringLiteral("net-1")));
        ASSERT_TRUE(consoleBroker.start(QString(), QString()));
        certificates = TestCertificates::create(hostBroker.temp.path());
        // OpenSSL's variable for the default CA file, set for the whole process before either link
        // talks to the relay, so that the test CA's certificate is accepted.
        qputenv("SSL_CERT_FILE", certificates->caFile.toUtf8());
        ASSERT_NE(relay.start(&*certificates), 0);
        // The console's record starts with false where the host's has true. The first test later
        // reads the console's trusted flag as true, so the change must have come from the host's
        // answer. The host stays at index 0, which the platform test relies on.
        devicesOnRelay.devices = {PairingStandin::record("host-1", true), PairingStandin::record("console-1", false)};

        QDir().mkpath(hostBroker.profile);
        hostController = std::make_unique<TessaryController>(hostBroker.profile);
        // The third argument separates the two kinds of link: false builds the host's, true the
        // console's. The link gets a plain pointer to its controller, so the controller has to
        // outlive it.
        host.reset(LinkAssembly::build(hostController.get(), relay.base(), false, nullptr));
        // The host signs in as a member of net-1. The console below gets no network name, so when
        // a test later reads net-1 from it, the name was learnt through the pairing.
        host->setSession(auth.issueSession(QStringLiteral("host-1")), QStringLiteral("host-1"), QStringLiteral("net-1"),
                         QStringLiteral("anna"), true);

        const QString consoleProfile = consoleBroker.data + QStringLiteral("/control");
        QDir().mkpath(consoleProfile);
        consoleController = std::make_unique<TessaryController>(consoleProfile);
        console.reset(LinkAssembly::build(consoleController.get(), relay.base(), true, nullptr));
        console->setSession(auth.issueSession(QStringLiteral("console-1")), QStringLiteral("console-1"), QString(),
                            QStringLiteral("anna"), true);
        // The test takes the invitation and reads the state as the pairing card would:
        // through a signer over the console link's own vault.
        vault = console->deviceVault();
        signer = std::make_shared<PeerSigner>(vault);
    }
    // The variable belongs to the process, not to the fixture, so it is cleared here before other
    // tests run.
    void TearDown() override { qunsetenv("SSL_CERT_FILE"); }

    // Talks to the host's broker through its security folder, past the host link and the relay.
    // Used for the steps a person would start on the host, such as showing an invitation.
    Json hostCall(Json request)
    {
        LinuxSecurityIngress ingress(hostBroker.security);
        return runSync(ingress.sessionCall(request), 20000);
    }

    // The host shows an invitation; the console takes the link and signs in to its pairing.
    QString invite()
    {
        // The returned id is read back from the console's pending pairing rather than from the
        // host's reply, so it also shows that the link was accepted and stored. The same id keys
        // the relay's pairings and forms part of their request paths. Nothing has been sent to the
        // relay for the pairing yet; the next console refresh starts that.
        Json request = Json::object();
        request["op"] = "peer.invite";
        request["network"] = "net-1";
        const QString link = QString::fromStdString(hostCall(request)["link"].get<std::string>());
        runSync(signer->acceptLink(link), 20000);
        return QString::fromStdString(runSync(signer->pending(), 20000)->value("id", std::string()));
    }

    // The intent the host builds from a posted command that the relay delivers to it.
    static Json relayedIntent(const Json &posted, const char *sender)
    {
        // Four fields are copied and the envelope is left out, since it is handed to the gate
        // separately. Sender, network and target come from the caller and the fixture, not from
        // the posted body. The result has to match the intent that was signed, or the broker would
        // not admit the command.
        Json relayed = Json::object();
        relayed["type"] = "command";
        relayed["command_id"] = posted["command_id"];
        relayed["project_id"] = posted["project_id"];
        relayed["text"] = posted["text"];
        return securityIntent(relayed, "net-1", sender, "host-1");
    }

    LinkDevices *consoleDevices() { return LinkDevices::of(console.get()); }
    // Read afresh on each call, so it can serve as a spinUntil condition. The states these tests
    // meet are idle, waiting, retrying, complete, review_required and blocked.
    QString pairingState() { return consoleDevices()->pairing()->state(); }

    // Invitation, pair request on the relay, the host's enrolment: the host has answered.
    QString answeredPairing()
    {
        // Leaves the pairing between two steps: the host's answer lies on the relay, and the
        // calling test decides when the console resumes and takes it. The changed-MAC test uses
        // this gap to alter the answer first.
        const QString id = invite();
        runSync(consoleDevices()->refresh(), 20000);
        // The refresh may return before the pairing has reached its next state, hence the wait.
        // EXPECT is used because an ASSERT cannot stand in a function that returns a value.
        EXPECT_TRUE(spinUntil([this] { return pairingState() == QStringLiteral("waiting"); }, 20000)) << pairingState().toStdString();
        runSync(LinkDevices::of(host.get())->pollPairings(), 20000);
        // If the console's request never reached the relay, at() throws and the test fails here
        // instead of going on with a missing pairing.
        EXPECT_TRUE(devicesOnRelay.pairings.at(id).contains("response"));
        return id;
    }

    // Counts from the start of the relay, not from the previous call. A test that wants the posts
    // made by one step takes the number before it and compares afterwards. The prefix "/api/"
    // covers every API post, a full path just that one.
    int postsBy(const QString &prefix) const
    {
        int count = 0;
        for (const StandinRequest &request : relay.requests()) {
            if (request.method == "POST" && request.path.startsWith(prefix))
                ++count;
        }
        return count;
    }

    BrokerHarness hostBroker;
    BrokerHarness consoleBroker;
    std::optional<TestCertificates> certificates;
    RelayStandin relay;
    AuthStandin auth{relay};
    PairingStandin devicesOnRelay{relay, auth};
    std::unique_ptr<TessaryController> hostController;
    std::unique_ptr<TessaryController> consoleController;
    std::unique_ptr<NetworkLink> host;
    std::unique_ptr<NetworkLink> console;
    std::shared_ptr<DeviceVault> vault;
    std::shared_ptr<PeerSigner> signer;
};

} // namespace

// Follows one console through four stages: the grant is stored, the sign-in is bound to the device
// key, a command is posted with its envelope, and the host's gate admits that command once and
// refuses the same one again.
TEST_F(PairingEndToEndTest, ConsolePairsAndItsFirstSignedCommandIsAdmittedOnce)
{
    const QString id = answeredPairing();
    EXPECT_EQ(console->networkId(), QStringLiteral("net-1"));
    EXPECT_EQ(devicesOnRelay.device(QStringLiteral("console-1"))->value("trusted", false), true) << "the host approved it";

    // Takes the next step now instead of waiting for a scheduled retry: the console fetches the
    // answer, stores the grant and drops its pending record.
    runSync(consoleDevices()->resumePairing(), 20000);
    EXPECT_EQ(pairingState(), QStringLiteral("complete"));
    const Json state = runSync(vault->state(), 20000);
    EXPECT_FALSE(state.contains("pair_pending")) << "finished once the grant was stored";
    // Grants are keyed by network and host joined with a bar. The key is asserted because the next
    // line indexes a const Json, where a missing key is undefined behaviour.
    ASSERT_TRUE(state["peer_grants"].contains("net-1|host-1"));
    EXPECT_EQ(state["peer_grants"]["net-1|host-1"]["invitation"], id.toStdString());

    // Finishing the pairing bound the console's plain sign-in to its device key.
    EXPECT_EQ(relay.requestsTo("POST", QStringLiteral("/api/auth/remembered/bind/begin")).size(), 1u);
    EXPECT_TRUE(NetworkLinkSession::of(console.get())->rememberedLogin());
    EXPECT_TRUE(console->signedIn());
    EXPECT_EQ(console->deviceId(), QStringLiteral("console-1"));
    // Read from disk, so it shows that the link saved the token it now uses and did not just
    // switch it in memory.
    QFile saved(consoleController->profileDirectory + QStringLiteral("/network-session.json"));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const Json pointer = parseJsonObject(saved.readAll());
    EXPECT_EQ(pointer.value("remembered", Json()), true);
    EXPECT_EQ(jsonString(pointer, "token"), console->token());
    EXPECT_TRUE(runSync(vault->state(), 20000).contains("session")) << "the vault keeps the bound session";

    // The relay now reports that host-1 requires the security core. The body below carries no
    // "security" field, so the one found in the posted command was added by the console link.
    Json view = Json::object();
    view["host_id"] = "host-1";
    view["security_core_required"] = true;
    relay.state().hostViews["host-1"] = view;
    Json body = Json::object();
    body["host_id"] = "host-1";
    body["project_id"] = "project-1";
    // Cyrillic, angle brackets and an ampersand are deliberate test material: the text is signed
    // on the console and rebuilt from the relay's JSON on the host. If the two sides wrote these
    // characters differently, the envelope would no longer fit the intent.
    body["text"] = "Сделай <отчёт> & пришли";
    body["command_id"] = "cmd-0001";
    runSync(console->call(QStringLiteral("/api/commands"), body), 20000);
    // Asserted because back() on an empty list is undefined.
    ASSERT_EQ(relay.state().commands.size(), 1u);
    const Json posted = relay.state().commands.back();
    ASSERT_TRUE(posted.value("security", Json()).is_string());

    const Json intent = relayedIntent(posted, "console-1");
    LinuxSecurityIngress gate(hostBroker.security);
    int runs = 0;
    // The bound pointer lets the same effect serve both dispatches, so a second run would show as
    // 2 in the same counter.
    SecurityIngress::Effect effect = std::bind(markRan, &runs);
    const QString envelope = QString::fromStdString(posted["security"].get<std::string>());
    runSync(gate.dispatch(intent, envelope, effect), 20000);
    EXPECT_EQ(runs, 1);

    // Caught by hand because the failure itself is examined: dispatched() has to be false, meaning
    // the refusal came before the effect was started. The intent and envelope are the very ones
    // just admitted, so the repetition is the one difference.
    bool refusedBeforeRunning = false;
    try {
        runSync(gate.dispatch(intent, envelope, effect), 20000);
    } catch (const SecurityAdmissionFailure &failure) {
        refusedBeforeRunning = !failure.dispatched();
    }
    EXPECT_TRUE(refusedBeforeRunning) << "a replayed command id is refused";
    EXPECT_EQ(runs, 1);
}

// The host approves the console before it posts its answer to the pairing. The console's
// refresh that first finds itself trusted steps the pairing at once, so the grant is in
// before any screen could call the host ready; until then the grant is awaited.
TEST_F(PairingEndToEndTest, AConsoleFoundTrustedTakesItsGrantInAtOnce)
{
    // Replaces the session from SetUp with one that is not trusted, on the relay's side and in the
    // link. Without this the console would be trusted from the start and there would be no moment
    // at which a refresh first finds it so.
    console->setSession(auth.issueSession(QStringLiteral("console-1"), false), QStringLiteral("console-1"), QString(),
                        QStringLiteral("anna"), false);
    const QString id = invite();
    runSync(consoleDevices()->refresh(), 20000);
    ASSERT_TRUE(spinUntil([this] { return pairingState() == QStringLiteral("waiting"); }, 20000)) << pairingState().toStdString();
    EXPECT_FALSE(console->trusted());
    // The grant is awaited from the accepted invitation until it is stored, which lets a screen
    // tell a host still being paired from one that is ready.
    EXPECT_TRUE(consoleDevices()->awaitingGrant(QStringLiteral("host-1")));

    runSync(LinkDevices::of(host.get())->pollPairings(), 20000);
    ASSERT_TRUE(devicesOnRelay.pairings.at(id).contains("response"));
    // One refresh has to do both: learn that the device is trusted and take the grant in. The
    // state is therefore checked straight afterwards, without spinUntil.
    runSync(consoleDevices()->refresh(), 20000);
    EXPECT_TRUE(console->trusted());
    EXPECT_EQ(pairingState(), QStringLiteral("complete")) << "no wait for the next retry";
    EXPECT_FALSE(consoleDevices()->awaitingGrant(QStringLiteral("host-1")));
    EXPECT_TRUE(runSync(vault->state(), 20000)["peer_grants"].contains("net-1|host-1"));
}

// Commands a host sends to itself (its account controls) are signed by its own broker,
// which then admits them like any other device's.
TEST_F(PairingEndToEndTest, HostLinkSignsACommandToItsOwnDeviceThroughItsBroker)
{
    // Sender and target are both host-1, and no host view is set on the relay here. The command
    // still has to be posted with an envelope.
    Json body = Json::object();
    body["host_id"] = "host-1";
    body["project_id"] = "account-control-v1";
    body["text"] = "Проверь вход";
    body["command_id"] = "cmd-self-1";
    runSync(host->call(QStringLiteral("/api/commands"), body), 20000);
    ASSERT_EQ(relay.state().commands.size(), 1u);
    const Json posted = relay.state().commands.back();
    ASSERT_TRUE(posted.value("security", Json()).is_string()) << posted.dump();

    // The sender is the host itself, so its broker is asked to admit an envelope it signed.
    const Json intent = relayedIntent(posted, "host-1");
    LinuxSecurityIngress gate(hostBroker.security);
    int runs = 0;
    SecurityIngress::Effect effect = std::bind(markRan, &runs);
    runSync(gate.dispatch(intent, QString::fromStdString(posted["security"].get<std::string>()), effect), 20000);
    EXPECT_EQ(runs, 1);
}

TEST_F(PairingEndToEndTest, ResponseWithAChangedMacIsRefusedAndNothingIsStoredOrPosted)
{
    const QString id = answeredPairing();
    // A reference into the relay's own record, so the change below alters what the console will be
    // given.
    Json &response = devicesOnRelay.pairings.at(id)["response"];
    std::string mac = *signing::base64Decode(response["mac"].get<std::string>());
    // Flips the lowest bit of the first byte, for example 0x41 to 0x40. The MAC keeps its length
    // and is encoded as proper base64 again, so the refusal comes from the value not matching and
    // not from a malformed field.
    mac[0] = char(mac[0] ^ 1);
    response["mac"] = signing::base64Encode(mac);
    // The whole vault state is compared afterwards, so a stored grant and a dropped pending
    // pairing would both be noticed. Fetching the answer is a GET and does not change the number
    // of posts.
    const Json before = runSync(vault->state(), 20000);
    const int posts = postsBy(QStringLiteral("/api/"));

    runSync(consoleDevices()->resumePairing(), 20000);
    EXPECT_EQ(pairingState(), QStringLiteral("review_required"));
    EXPECT_EQ(consoleDevices()->pairing()->detail(), QStringLiteral("Подключение требует проверки. Сохранённые ключи не изменены."));
    EXPECT_EQ(runSync(vault->state(), 20000), before);
    EXPECT_EQ(postsBy(QStringLiteral("/api/")), posts);
    // No retry is planned, since asking again would bring the same answer.
    EXPECT_FALSE(consoleDevices()->pairing()->scheduledRetry());
}

TEST_F(PairingEndToEndTest, RelayConflictEndsBlockedWithNoFurtherCalls)
{
    const QString id = invite();
    // Unlike the overrides that end in a count of 1, this one names no count. It covers the
    // console's pair request, the first post of the pairing.
    relay.override("POST", QStringLiteral("/api/security/pairings/") + id,
                   StandinReply::error(409, QStringLiteral("Занято")));
    runSync(consoleDevices()->refresh(), 20000);
    EXPECT_TRUE(spinUntil([this] { return pairingState() == QStringLiteral("blocked"); }, 20000));
    const size_t calls = relay.requests().size();
    // Running the event loop for 200 ms would expose calls made straight away. A planned retry
    // could lie further off, 6000 ms in the test of failing results, so scheduledRetry is checked
    // as well.
    spin(200);
    EXPECT_EQ(relay.requests().size(), calls);
    EXPECT_FALSE(consoleDevices()->pairing()->scheduledRetry());
    EXPECT_TRUE(runSync(signer->pending(), 20000)->contains("request")) << "the pending pairing is kept for review";
}

TEST_F(PairingEndToEndTest, HostRefreshSendsItsPlatformOnceAndToleratesAMissingProfile)
{
    // Index 0 is the host's own record. A platform that differs from the real one gives the
    // refresh something to send.
    devicesOnRelay.devices[0]["platform"] = "unknown";
    LinkDevices *devices = LinkDevices::of(host.get());
    relay.override("GET", QStringLiteral("/api/network/profile"), StandinReply::error(404, QStringLiteral("Не найдено")), 1);
    runSync(devices->refresh(), 20000);
    EXPECT_EQ(devices->networkProfile(), Json::object()) << "404: no profile yet";
    EXPECT_EQ(postsBy(QStringLiteral("/api/devices/host-1/settings")), 0);

    // The relay's own profile: a directory of version 2.
    runSync(devices->refresh(), 20000);
    EXPECT_EQ(devices->networkProfile().value("directory_version", 0), 2);
    // The relay's record already says linux by now, so this refresh has nothing to send. The count
    // below covers all three refreshes: none from the first, one from the second, none from the
    // third.
    runSync(devices->refresh(), 20000);
    EXPECT_EQ(postsBy(QStringLiteral("/api/devices/host-1/settings")), 1);
    EXPECT_EQ(devices->devices()[0]["platform"], "linux");
}

TEST_F(PairingEndToEndTest, HostBlockRevokesTheConsoleLocallyAndRestoreNeedsTheList)
{
    const QString id = answeredPairing();
    runSync(consoleDevices()->resumePairing(), 20000);
    LinkDevices *devices = LinkDevices::of(host.get());
    // One call, two effects: the relay gets the block request and the host's broker revokes the
    // console's grant. The dispatch further down tests the broker's side without the relay.
    runSync(devices->deviceLifecycle(QStringLiteral("console-1"), QStringLiteral("block")), 20000);
    ASSERT_EQ(devicesOnRelay.lifecycles.size(), 1u);
    EXPECT_EQ(devicesOnRelay.lifecycles[0]["action"], "block");

    // The revoked console's next command is refused by the host's broker before it runs.
    const Json intent = securityIntent(Json::object({{"command_id", "cmd-2"}, {"text", "ещё"}}), "net-1", "console-1", "host-1");
    // The console can still sign, because its own vault keeps the grant it was given. The refusal
    // therefore has to come from the host's broker.
    const Json envelope = runSync(signer->prepare(intent), 20000);
    LinuxSecurityIngress gate(hostBroker.security);
    int runs = 0;
    SecurityIngress::Effect effect = std::bind(markRan, &runs);
    EXPECT_THROW(runSync(gate.dispatch(intent, QString::fromStdString(envelope.dump()), effect), 20000),
                 SecurityAdmissionFailure);
    EXPECT_EQ(runs, 0);

    runSync(devices->deviceLifecycle(QStringLiteral("phone-9"), QStringLiteral("forget")), 20000)
        ; // never enrolled here: "peer_not_enrolled" lets it proceed
    EXPECT_EQ(devicesOnRelay.lifecycles.size(), 2u);
    bool refused = false;
    try {
        // Restoring depends on the device list, and phone-9 is not a device known to the relay.
        // The request count stays at 2, so the refusal came before anything was sent.
        runSync(devices->deviceLifecycle(QStringLiteral("phone-9"), QStringLiteral("restore")), 20000);
    } catch (const Failure &failure) {
        refused = failure.message() == QStringLiteral("Сначала обновите список устройств");
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(devicesOnRelay.lifecycles.size(), 2u);
    (void)id;
}

TEST_F(PairingEndToEndTest, RefreshAdoptsANewerRestoredGrantOfTheSameHost)
{
    answeredPairing();
    runSync(consoleDevices()->resumePairing(), 20000);
    // Kept as the comparison for both later reads: unchanged after the first refresh, same id with
    // a higher revision after the second.
    const Json paired = runSync(vault->state(), 20000)["peer_grants"]["net-1|host-1"];

    // The host enrols the same console again: same grant id, next revision.
    Json request = Json::object();
    request["op"] = "peer.invite";
    request["network"] = "net-1";
    const Json invitation = decodeLink(hostCall(request));
    // The second enrolment uses the console's real key. That makes it the same peer for the
    // broker, which then raises the revision of the existing grant instead of issuing another. The
    // request is built here and goes straight to the broker, so the console's own pairing takes no
    // part.
    const std::string consoleKey = runSync(vault->publicKey(), 20000).toStdString();
    const Json reply = hostCall(enrollRequest(pairRequestPacket(invitation, "console-1", consoleKey)));
    ASSERT_EQ(reply.value("allowed", false), true);
    // The host restores the console with that grant; the relay keeps it for the console.
    runSync(host->call(QStringLiteral("/api/devices/console-1/lifecycle"),
                       Json{{"action", "restore"}, {"expected_generation", 0}, {"grant", reply["pair"]}}),
            20000);

    // A version 1 profile, served once. The restored grant is already waiting on the relay, so an
    // unchanged vault after this refresh shows that the directory version held it back.
    relay.override("GET", QStringLiteral("/api/network/profile"), StandinReply::json(Json{{"directory_version", 1}}), 1);
    runSync(consoleDevices()->refresh(), 20000);
    EXPECT_EQ(runSync(vault->state(), 20000)["peer_grants"]["net-1|host-1"], paired)
        << "restored grants are read only from a version 2 directory";
    runSync(consoleDevices()->refresh(), 20000);
    const Json restored = runSync(vault->state(), 20000)["peer_grants"]["net-1|host-1"];
    // The grant travels as an encoded signed body, so its revision and id are read after decoding.
    EXPECT_EQ(signing::objectBody(restored["grant"])->value("revision", 0), 2);
    EXPECT_EQ(signing::objectBody(restored["grant"])->value("id", std::string()),
              signing::objectBody(paired["grant"])->value("id", std::string()));

    // The session is still present at this point; the flag alone has to withhold the pairing
    // context.
    console->setSigningOut(true);
    EXPECT_FALSE(consoleDevices()->pairingContext()) << "no pairing steps while signing out";
}

// Signing out holds the pairing still while it runs and starts it again when the session
// is still there afterwards; a finished sign-out forgets the account's devices too.
TEST_F(PairingEndToEndTest, SignOutPausesThePairingAndForgetsTheDevices)
{
    const QString id = invite();
    runSync(consoleDevices()->refresh(), 20000);
    ASSERT_TRUE(spinUntil([this] { return pairingState() == QStringLiteral("waiting"); }, 20000));
    // Makes sure there is something to forget, or the empty list expected at the end would prove
    // nothing.
    ASSERT_FALSE(consoleDevices()->devices().empty());
    std::vector<QString> shown;
    // The link's signal can fire without the pairing state having moved, so equal neighbours are
    // dropped. What remains is the sequence of states, whose first entry shows what the sign-out
    // did before anything else.
    QObject::connect(console.get(), &NetworkLink::changed, [&] {
        if (shown.empty() || shown.back() != pairingState())
            shown.push_back(pairingState());
    });
    NetworkLinkSession *lifecycle = NetworkLinkSession::of(console.get());

    // Fails one sign-out. The session survives it, so the pairing has to start again. The second
    // logout further down finds the override used up and goes through.
    relay.override("POST", QStringLiteral("/api/logout"), StandinReply::error(503, QStringLiteral("Нет связи")), 1);
    EXPECT_EQ(failureOf(lifecycle->logout()), QStringLiteral("Нет связи"));
    EXPECT_TRUE(console->signedIn());
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), QStringLiteral("idle")) << "paused while signing out";
    EXPECT_TRUE(spinUntil([this] { return pairingState() == QStringLiteral("waiting"); }, 5000))
        << "started again: the session is still there";

    shown.clear();
    runSync(lifecycle->logout(), 20000);
    EXPECT_FALSE(console->signedIn());
    EXPECT_EQ(pairingState(), QStringLiteral("idle"));
    EXPECT_FALSE(consoleDevices()->pairing()->scheduledRetry()) << "nothing left to ask the relay about";
    EXPECT_EQ(consoleDevices()->devices(), Json::array());
    EXPECT_EQ(consoleDevices()->networkProfile(), Json::object());
    EXPECT_TRUE(runSync(signer->pending(), 20000)) << "the pending pairing stays for the next sign-in";
    (void)id;
}

TEST_F(PairingEndToEndTest, RefusedResultAsksForReviewAndOtherFailuresRetry)
{
    const QString id = invite();
    const QString result = QStringLiteral("/api/security/pairings/") + id + QStringLiteral("/result");
    // The console asks for a result before it posts its request, so this failure arrives on the
    // very first step of the pairing.
    relay.override("GET", result, StandinReply::error(503, QStringLiteral("Нет связи")), 1);
    runSync(consoleDevices()->refresh(), 20000);
    EXPECT_TRUE(spinUntil([this] { return pairingState() == QStringLiteral("retrying"); }, 20000));
    EXPECT_EQ(consoleDevices()->pairing()->scheduledRetry(), std::chrono::milliseconds(6000));

    // 410 is a refusal, where 503 was a passing failure, so this time the pairing stops for
    // review. Resuming by hand saves waiting out the six seconds.
    relay.override("GET", result, StandinReply::error(410, QStringLiteral("Истекло")), 1);
    runSync(consoleDevices()->resumePairing(), 20000);
    EXPECT_EQ(pairingState(), QStringLiteral("review_required"));
    EXPECT_FALSE(consoleDevices()->pairing()->scheduledRetry());
    EXPECT_TRUE(devicesOnRelay.pairings.empty()) << "no request was sent";
}
