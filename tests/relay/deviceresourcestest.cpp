// Signed resource commands between a console and a host through the stand-in relay, each
// device with its own real security broker: the console's request is signed with its own
// key and stored grant, delivered to the host's relay session, admitted by the host's
// broker, run once and answered with a result the console checks against the host's key.
#include "hostbrokerstatus.h"
#include "../security/brokerharness.h"
#include "../security/consolepeer.h"
#include "../voice/soundstandin.h"
#include "agent/tessarycontroller.h"
#include "common/crypto.h"
#include "common/statefile.h"
#include "console/voicemessagedialog.h"
#include "voice/desktoprecorder.h"
#include "failureof.h"
#include "relay-standin/authstandin.h"
#include "relay-standin/relaystandin.h"
#include "relay-standin/resourcestandin.h"
#include "relay/deviceresources.h"
#include "relay/hostsession.h"
#include "relay/networklink.h"
#include "relay/voicerecording.h"
#include "scopedenv.h"
#include "security/canonicaljson.h"
#include "security/devicevault.h"

#include <QDir>
#include <QFile>
#include <QtEndian>
#include <set>
#include <gtest/gtest.h>

// Texts read in failure messages as text.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

using namespace tessary;
using namespace tessary::test;
using namespace std::chrono_literals;

namespace {

// Builds a mono 16-bit PCM WAV at 16 kHz: a 44-byte header followed by two bytes a sample.
// recording(8000) is half a second of sound, with 16000 data bytes and 16044 bytes in all.
QByteArray recording(int samples)
{
    QByteArray pcm(samples * 2, '\0');
    for (int index = 0; index < pcm.size(); ++index)
        pcm[index] = char(index * 7);
    QByteArray header;
    // The length is passed explicitly because these fields contain zero bytes, at which an append
    // of a C string would stop.
    auto put32 = [&](quint32 value) { char raw[4]; qToLittleEndian(value, raw); header.append(raw, 4); };
    auto put16 = [&](quint16 value) { char raw[2]; qToLittleEndian(value, raw); header.append(raw, 2); };
    header.append("RIFF");
    // The RIFF size counts what follows its own first 8 bytes: 44 + data - 8, hence data + 36. For
    // 8000 samples that is 16036.
    put32(quint32(pcm.size() + 36));
    header.append("WAVEfmt ");
    put32(16);
    put16(1);
    put16(1);
    put32(16000);
    // Bytes per second follow from the rate and the sample width: 16000 * 2. The three format
    // values must agree if the sample rate is ever changed.
    put32(32000);
    put16(2);
    put16(16);
    header.append("data");
    put32(quint32(pcm.size()));
    return header + pcm;
}

// A file that cannot be opened gives an empty object and malformed JSON a discarded value, neither
// with an exception, so a missing journal shows up as a failed comparison in the test.
Json readJson(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Json::object();
    return Json::parse(file.readAll().toStdString(), nullptr, false);
}

// Holds both ends of a signed command: a host with a live relay session and an executor, and a
// console with its own broker, profile and vault. Tests go in through request() and refusal() for
// the full path, or through intent(), frame() and answerTo() to hand the host a frame of their own
// making. Settings, journals and the player's log are then read from disk.
class DeviceResourcesTest : public testing::Test
{
protected:
    // The order matters: brokers and relay first, then the host until it is connected and has
    // published the protocol, then the console and its pairing, and the granted folder last. A
    // failed ASSERT here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(hostBroker.start(QStringLiteral("host-1"), QStringLiteral("net-1")));
        ASSERT_TRUE(consoleBroker.start(QString(), QString()));
        ASSERT_NE(relay.start(), 0);

        QDir().mkpath(hostBroker.profile);
        hostController = std::make_unique<TessaryController>(hostBroker.profile);
        host = std::make_unique<NetworkLink>(hostController.get(), relay.base(), false);
        host->setSession(auth.issueSession(QStringLiteral("host-1")), QStringLiteral("host-1"), QStringLiteral("net-1"),
                         QStringLiteral("anna"), true);
        session = new HostSession(host.get(), hostController.get());
        host->setHostSession(session);
        askBrokerForResourceProtocol(session, hostBroker.security);
        // The timings are set before enable(), so no connection attempt starts under the defaults.
        HostSession::Timing timing;
        timing.watchdog = 40ms;
        timing.connect = 3000ms;
        timing.ready = 3000ms;
        session->setTiming(timing);
        session->enable();
        ASSERT_TRUE(spinUntil([&] { return session->connected(); }, 5000)) << host->status().toStdString();
        // Being connected is not enough: a requester turns away a peer that does not report the
        // expected protocol, so a test starting earlier could fail for that reason alone.
        ASSERT_TRUE(resourceProtocolPublished(relay, 10000)) << "the host's snapshot never said it speaks the resource protocol";

        const QString consoleProfile = consoleBroker.data + QStringLiteral("/control");
        QDir().mkpath(consoleProfile);
        consoleController = std::make_unique<TessaryController>(consoleProfile);
        console = std::make_unique<NetworkLink>(consoleController.get(), relay.base(), true);
        console->setSession(auth.issueSession(QStringLiteral("console-1")), QStringLiteral("console-1"),
                            QStringLiteral("net-1"), QStringLiteral("anna"), true);
        // The vault is opened on the console's own profile folder. That is how the grant saved by
        // pairConsole() reaches the requesters, and why frames signed by the fixture count as the
        // console's.
        vault = std::make_unique<DeviceVault>(consoleProfile, relay.base().toString(), false);
        pairConsole();

        // The script is the one player configured, so what a test "hears" is the copy and the log
        // line the script leaves in the temporary folder.
        executor()->setPlayers({player()});
        granted = temp.path() + QStringLiteral("/Документы");
        QDir().mkpath(granted + QStringLiteral("/Отчёты"));
        // Five bytes, which the listing test expects back as the size.
        writeFile(granted + QStringLiteral("/план.txt"), "12345");
        executor()->local().addRoot(granted);
    }

    // The console's key is enrolled on the host's broker and the owner's grant stored in the
    // console's vault, as a finished pairing leaves them.
    void pairConsole()
    {
        LinuxSecurityIngress hostIngress(hostBroker.security);
        // The host's broker issues an invitation, the console answers it with its public key, and
        // the broker's reply brings back the signed grant.
        const Json invitation = decodeLink(brokerCall(hostIngress, inviteRequest("net-1")));
        const std::string publicKey = runSync(vault->publicKey(), 20000).toStdString();
        const Json reply = brokerCall(hostIngress, enrollRequest(pairRequestPacket(invitation, "console-1", publicKey)));
        ASSERT_EQ(reply["allowed"], true) << reply.dump();
        const Json response = Json::parse(*sig::base64Decode(reply["pair"]["body"].get<std::string>()));
        Json state = runSync(vault->state(), 20000);
        // What is stored is the decoded body of the grant, under the network and the peer joined
        // by a bar. Without an entry under that key the requester asks for the device to be
        // connected first, as host-2 shows further down.
        state["peer_grants"]["net-1|host-1"] = response;
        runSync(vault->save(state), 20000);
    }

    // The executing side. Through its local() the tests reach the granted roots, the settings and
    // the action journals of the host.
    DeviceResources *executor() { return host->resourceService(); }

    // A requester of the console, as a screen makes one; polls quickly.
    std::unique_ptr<DeviceResources> requester(NetworkLink *link = nullptr)
    {
        // No link means the console's; passing the host's link makes the host ask itself.
        // Requesters are made anew for each call, yet a later one can find an earlier one's
        // outbox, because the journals are files under local().root().
        auto made = std::make_unique<DeviceResources>(link ? link : console.get());
        DeviceResources::Timing timing;
        timing.pollInterval = 30ms;
        // Eight seconds lies below the 30 that request() waits, so a missing answer ends with the
        // service's own message and not with the test's timeout.
        timing.pollLimit = 8000ms;
        made->setTiming(timing);
        return made;
    }

    // The requester is a temporary that lives to the end of the full expression, and runSync
    // finishes within it. A call that is to go on in the background needs a named requester, as in
    // the busy test.
    Json request(const QString &action, const Json &arguments, NetworkLink *link = nullptr)
    {
        return runSync(requester(link)->request(QStringLiteral("host-1"), action, arguments), 30000);
    }
    QString refusal(const QString &action, const Json &arguments)
    {
        return failureOf(requester()->request(QStringLiteral("host-1"), action, arguments), 30000);
    }

    // Replaces any earlier content, and the file is closed on return, so a script or recording is
    // complete before anything else opens it. It returns nothing because ASSERT macros need a void
    // function.
    void writeFile(const QString &path, const QByteArray &bytes) const
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // The stand-in player copies what it is given and logs each run.
    QString player()
    {
        const QString path = temp.path() + QStringLiteral("/player");
        // The copy and the log line come before the sleep, so one logged run means the sound has
        // been copied while the player is still working. PLAYER_SLEEP and PLAYER_EXIT are read
        // when the script runs, which lets a test change them between deliveries without writing
        // the script again.
        writeFile(path, QStringLiteral("#!/bin/sh\ncp \"$1\" '%1/played.wav'\necho run >> '%1/player.log'\nsleep ${PLAYER_SLEEP:-0}\nexit ${PLAYER_EXIT:-0}\n")
                            .arg(temp.path())
                            .toUtf8());
        // The file has to be made executable by hand, since writing it does not set that
        // permission.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    // Counts starts, not successes: a run that exits with 3 is counted as well. This is what shows
    // that a message was not played twice.
    int playerRuns() const { return temp.read(QStringLiteral("player.log")).count("run"); }

    // Reads, changes and saves the whole settings object, so the granted folder stays in it. It
    // writes on the host directly, which lets a test flip the switch in the middle of a transfer.
    void setVoice(bool on)
    {
        Json settings = executor()->local().settings();
        settings["voice_messages"] = on;
        executor()->local().save(settings);
    }
    // The fixture grants one folder, so the first root is the one meant. Requests name it by this
    // id and not by its path.
    QString rootId() { return QString::fromStdString(executor()->local().settings()["roots"][0]["id"].get<std::string>()); }

    // A command the console signs itself, for frames the relay alters or repeats.
    Json intent(const std::string &action, const Json &value, const std::string &id, qint64 issuedShift = 0)
    {
        const qint64 now = nowSeconds() + issuedShift;
        Json map = Json::object();
        map["version"] = 1;
        map["kind"] = "desktop-command";
        map["network"] = "net-1";
        map["sender"] = "console-1";
        map["target"] = "host-1";
        map["id"] = id;
        map["action"] = action;
        map["value"] = goJson(value);
        // The command is valid from two seconds ago until 40 seconds ahead, and issuedShift moves
        // both ends. A shift of -400 gives an expiry 360 seconds in the past.
        map["issued"] = now - 2;
        map["expires"] = now + 40;
        return map;
    }
    // The intent travels twice, as readable text and inside the signed envelope, and its id and
    // sender are repeated beside them. Tests change one copy and leave the signature alone to see
    // whether the host compares them.
    Json frame(const Json &signedIntent, const std::string &job)
    {
        const Json envelope = runSync(vault->sign(signedIntent), 20000);
        Json map = Json::object();
        map["type"] = "resource_command";
        map["job_id"] = job;
        map["command_id"] = signedIntent["id"];
        map["sender_id"] = "console-1";
        map["text"] = goJson(signedIntent);
        map["security"] = compactJson(envelope);
        map["project_id"] = "resource-native-v1";
        map["full_access"] = false;
        return map;
    }
    // Gives the host's answers for one job in the order they were sent. Messages that are not
    // objects are passed over first, because value() throws on them.
    std::vector<Json> statesOf(const std::string &job) const
    {
        std::vector<Json> found;
        for (const Json &message : relay.bridgeMessages()) {
            if (message.is_object() && message.value("type", Json()) == "job_state" && message.value("job_id", Json()) == job)
                found.push_back(message);
        }
        return found;
    }
    // Delivers a frame to the host and gives the last state it answered.
    Json answerTo(const Json &map)
    {
        const std::string job = map["job_id"].get<std::string>();
        // The states are counted before the delivery, so when a job is delivered a second time its
        // earlier answer is not taken for the new one.
        const size_t before = statesOf(job).size();
        resources.deliver(map, QStringLiteral("host-1"));
        const bool settled = spinUntil([&] {
            const auto states = statesOf(job);
            // "accepted" is only the first report, so the wait goes on to the outcome. It also
            // waits for the executor to be free, or the next frame could be refused as busy.
            return states.size() > before && states.back()["state"] != "accepted" && !executor()->busy();
        }, 20000);
        // After a timeout the result is null, which matches no expected state or detail, so the
        // caller's comparison fails.
        return settled ? statesOf(job).back() : Json();
    }
    // The command id becomes a file name here, which is why the host must refuse an id with path
    // parts before it touches the journal.
    QString hostJournal(const std::string &id)
    {
        return executor()->local().root() + QStringLiteral("/actions/") + QString::fromStdString(id) + QStringLiteral(".json");
    }

    TempDir temp;
    BrokerHarness hostBroker;
    BrokerHarness consoleBroker;
    RelayStandin relay;
    AuthStandin auth{relay};
    ResourceStandin resources{relay, auth};
    std::unique_ptr<TessaryController> hostController;
    std::unique_ptr<TessaryController> consoleController;
    std::unique_ptr<NetworkLink> host;
    std::unique_ptr<NetworkLink> console;
    HostSession *session = nullptr;
    std::unique_ptr<DeviceVault> vault;
    QString granted;
};

// Separate ids let one test send several commands without the later ones being taken for repeats
// of the first.
const std::string idA = "resource-AAAAAAAAAAAAAAAAAAAAAAAA";
const std::string idB = "resource-BBBBBBBBBBBBBBBBBBBBBBBB";
const std::string idC = "resource-CCCCCCCCCCCCCCCCCCCCCCCC";

} // namespace

TEST_F(DeviceResourcesTest, AFolderListingAskedByTheConsoleIsSignedAdmittedAndAnsweredOnce)
{
    const Json roots = request(QStringLiteral("file.resources"), Json::object());
    ASSERT_EQ(roots["roots"].size(), 1u) << roots.dump();
    EXPECT_EQ(roots["roots"][0]["name"], "Документы");
    EXPECT_EQ(roots["read_only"], true);

    Json arguments = Json::object();
    arguments["resource"] = rootId().toStdString();
    arguments["path"] = "";
    arguments["limit"] = 20;
    arguments["after"] = "";
    const Json listing = request(QStringLiteral("file.list"), arguments);
    ASSERT_EQ(listing["entries"].size(), 2u) << listing.dump();
    // A folder's size depends on the file system, so it is taken from the answer itself and is in
    // effect not checked.
    EXPECT_EQ(listing["entries"][0], Json::object({{"name", "Отчёты"}, {"directory", true}, {"size", listing["entries"][0]["size"]}}));
    EXPECT_EQ(listing["entries"][1], Json::object({{"name", "план.txt"}, {"directory", false}, {"size", 5}}));
    // Both entries fit into the limit of 20, so there is no next page.
    EXPECT_TRUE(listing["next"].is_null());

    ASSERT_EQ(resources.actions.size(), 2u);
    for (const auto &[id, action] : resources.actions) {
        EXPECT_TRUE(DeviceResources::isIntentId(id)) << id.toStdString();
        EXPECT_EQ(action.sender, QStringLiteral("console-1"));
        const std::vector<Json> reports = resources.reportsOf(action);
        // One accepted and one completed report for each command; a third would mean it was
        // handled again.
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0]["state"], "accepted");
        EXPECT_EQ(reports[1]["state"], "completed");
        EXPECT_EQ(reports[1]["response_kind"], "resource-result-v1");
        // The posted intent is exactly the signed one, and the host journaled its signed result.
        const Json envelope = Json::parse(action.packet["security"].get<std::string>());
        EXPECT_EQ(*sig::base64Decode(envelope["body"].get<std::string>()), action.packet["intent"].get<std::string>());
        const Json journal = readJson(hostJournal(id.toStdString()));
        EXPECT_EQ(journal["state"], "completed");
        // The digest covers the intent together with its signature envelope, so the journal entry
        // is tied to this one signed command and not just to its id.
        EXPECT_EQ(journal["digest"], DeviceResources::requestHash(Json::parse(action.packet["intent"].get<std::string>()),
                                                                  QString::fromStdString(action.packet["security"].get<std::string>()))
                                         .toStdString());
        // The console keeps its own record of the same command, under the same id, in its outbox.
        // It must name the relay's job and hold the result with the host as its sender.
        const QString outbox = requester()->local().root() + QStringLiteral("/outbox/") + id + QStringLiteral(".json");
        const Json sent = readJson(outbox);
        EXPECT_EQ(sent["phase"], "completed");
        EXPECT_EQ(sent["job"], action.job);
        EXPECT_EQ(sent["result"]["state"], "completed");
        EXPECT_EQ(sent["result"]["sender"], "host-1");
    }
}

TEST_F(DeviceResourcesTest, ListingsOutsideTheGrantedFoldersThroughLinksOrOfSystemFoldersAreRefused)
{
    ASSERT_TRUE(QFile::link(QStringLiteral("/etc"), granted + QStringLiteral("/etc-link")));
    // This link stays inside the granted folder and is refused like the one to /etc: the rule is
    // about links, not about where they lead.
    ASSERT_TRUE(QFile::link(granted + QStringLiteral("/Отчёты"), granted + QStringLiteral("/shortcut")));
    EXPECT_EQ(failureOf([&] { executor()->local().addRoot(QStringLiteral("/etc")); }),
              QStringLiteral("Выберите отдельную папку документов"));
    const std::string root = rootId().toStdString();
    const struct
    {
        Json arguments;
        const char *message;
    } cases[] = {
        {Json::object({{"resource", "not-a-granted-root"}}), "Устройство отказало: local_root_not_granted"},
        {Json::object({{"resource", root}, {"path", "etc-link"}}), "Устройство отказало: directory_link_denied"},
        {Json::object({{"resource", root}, {"path", "shortcut"}}), "Устройство отказало: directory_link_denied"},
        {Json::object({{"resource", root}, {"path", "../.."}}), "Устройство отказало: invalid_relative_path"},
        {Json::object({{"resource", root}, {"path", "/etc"}}), "Устройство отказало: invalid_relative_path"},
        {Json::object({{"resource", root}, {"path", ""}, {"delete", true}}), "Устройство отказало: invalid_relative_path"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(refusal(QStringLiteral("file.list"), c.arguments), QString::fromUtf8(c.message)) << c.arguments.dump();
    // The refusals reach the executor and come back as results, so the relay knows these actions
    // as failed and not as undelivered.
    for (const auto &[id, action] : resources.actions)
        EXPECT_EQ(action.state, "failed") << "a refusal is a signed failed result";
}

TEST_F(DeviceResourcesTest, ReplayedOrAlteredCommandsAreRefusedAndNothingRunsTwice)
{
    setVoice(true);
    const Json listing = request(QStringLiteral("file.resources"), Json::object());
    ASSERT_EQ(resources.actions.size(), 1u);
    const QString id = resources.actions.begin()->first;
    ASSERT_TRUE(resources.redeliver(id));
    const std::string job = resources.actions.begin()->second.job;
    // Two states come from the first run and one from the repeat, which is answered without
    // another "accepted".
    ASSERT_TRUE(spinUntil([&] { return statesOf(job).size() == 3; }, 10000));
    // The broker will not admit it again, and the journal answers with the signed result
    // of the one run.
    EXPECT_EQ(statesOf(job).back()["state"], "completed");
    EXPECT_EQ(statesOf(job).back()["detail"], statesOf(job)[1]["detail"]);

    // Signed here but delivered only after all the refusals below, to show that they do not spoil
    // a proper command. It must arrive within its 40 seconds.
    const Json good = frame(intent("file.resources", Json::object(), idA), "job-a");
    const Json signedIntent = intent("file.resources", Json::object(), idB);
    Json altered = frame(signedIntent, "job-b");
    Json changed = signedIntent;
    changed["action"] = "file.list";
    // The frame shows file.list while the envelope still holds the signed file.resources.
    altered["text"] = goJson(changed);
    EXPECT_EQ(answerTo(altered)["detail"], "resource_context_denied") << "the frame's intent differs from the signed one";
    const Json orderedIntent = intent("file.resources", Json::object(), idC);
    Json reordered = frame(orderedIntent, "job-c");
    Json order = Json::object();
    // Only "kind" and "version" change places; the values are the same as in the signed intent.
    for (const char *key : {"kind", "version", "network", "sender", "target", "id", "action", "value", "issued", "expires"})
        order[key] = orderedIntent[key];
    reordered["text"] = goJson(order);
    EXPECT_EQ(answerTo(reordered)["detail"], "resource_context_denied") << "key order counts";

    // Each row overwrites one field of a properly signed frame. The first three contradict the
    // command's context. Of the two senders, the stranger has no enrolled key, while host-1 is a
    // known name that did not make this signature.
    const struct
    {
        const char *key;
        Json value;
        const char *detail;
    } frames[] = {
        {"project_id", "project-1", "resource_context_denied"},
        {"full_access", true, "resource_context_denied"},
        {"command_id", "resource-../../../../etc/passwd", "resource_context_denied"},
        {"sender_id", "stranger", "Защищённая привязка: peer_not_enrolled"},
        {"sender_id", "host-1", "Защищённая привязка: desktop_signature_invalid"},
    };
    int count = 0;
    for (const auto &f : frames) {
        // Every row gets a fresh id and job, so no refusal can come from a repeat. Starting at 10
        // keeps the number at two digits and the ids at equal length.
        Json map = frame(intent("file.resources", Json::object(), "resource-GGGGGGGGGGGGGGGGGGGGGG" + std::to_string(10 + count)), "job-f" + std::to_string(count));
        map[f.key] = f.value;
        ++count;
        EXPECT_EQ(answerTo(map)["detail"], f.detail) << f.key;
    }
    // The id with path parts must not have left anything outside the actions folder.
    EXPECT_FALSE(QFile::exists(executor()->local().root() + QStringLiteral("/etc")));

    Json stale = frame(intent("file.resources", Json::object(), "resource-DDDDDDDDDDDDDDDDDDDDDDDD", -400), "job-stale");
    EXPECT_EQ(answerTo(stale)["detail"], "Защищённая привязка: desktop_expired");
    Json otherNetwork = intent("file.resources", Json::object(), "resource-EEEEEEEEEEEEEEEEEEEEEEEE");
    // Changed before signing, so the signature is good and the content alone is at fault. The
    // unknown action below works the same way.
    otherNetwork["network"] = "net-2";
    EXPECT_EQ(answerTo(frame(otherNetwork, "job-net"))["detail"], "Защищённая привязка: desktop_intent_invalid");
    Json wrongAction = intent("file.delete", Json::object(), "resource-FFFFFFFFFFFFFFFFFFFFFFFF");
    EXPECT_EQ(answerTo(frame(wrongAction, "job-action"))["detail"], "Защищённая привязка: desktop_intent_invalid");
    const Json ran = answerTo(good);
    EXPECT_EQ(ran["state"], "completed") << "the untouched command still runs";
    const Json again = answerTo(good);
    EXPECT_EQ(again["state"], "completed");
    EXPECT_EQ(again["detail"], ran["detail"]) << "a second delivery gets the first run's signed result";
    // A command the broker refuses as replayed that never ran here stays refused.
    Json unknownRun = frame(intent("file.resources", Json::object(), "resource-HHHHHHHHHHHHHHHHHHHHHHHH"), "job-h");
    EXPECT_EQ(answerTo(unknownRun)["state"], "completed");
    // With the journal gone, the broker's memory of the id is all that is left of the first run.
    // There is no stored result to answer with, so the repeat ends as a refusal.
    QFile::remove(hostJournal("resource-HHHHHHHHHHHHHHHHHHHHHHHH"));
    EXPECT_EQ(answerTo(unknownRun)["detail"], "Защищённая привязка: desktop_replayed");
}

// A voice message whose run was cut short (the computer went down while it played) is
// delivered again: the broker will not admit it twice, and the journal says its outcome is
// unknown, so the requester is not told "failed" and does not send it a second time.
TEST_F(DeviceResourcesTest, ARedeliveredCommandWhoseRunNeverFinishedIsUnknownAndNotRunAgain)
{
    setVoice(true);
    const QByteArray recorded = recording(8000);
    const QString file = temp.path() + QStringLiteral("/recorded.wav");
    writeFile(file, recorded);
    runSync(requester()->uploadVoice(QStringLiteral("host-1"), file), 30000);
    ASSERT_EQ(playerRuns(), 1);
    ASSERT_EQ(resources.actions.size(), 1u);
    const QString id = resources.actions.begin()->first;
    const std::string job = resources.actions.begin()->second.job;
    // The journal as a run that was playing when the computer went down leaves it.
    Json journal = readJson(hostJournal(id.toStdString()));
    // A finished run must have stored its signed result; otherwise removing it below would prove
    // nothing.
    ASSERT_TRUE(journal.contains("signed"));
    journal.erase("signed");
    journal["state"] = "attempted";
    StateFile::replace(hostJournal(id.toStdString()), compactJsonBytes(journal), QStringLiteral("link"));

    // The finished run has already reported, so only a state beyond this count can be the answer
    // to the repeat.
    const size_t before = statesOf(job).size();
    ASSERT_TRUE(resources.redeliver(id));
    ASSERT_TRUE(spinUntil([&] { return statesOf(job).size() > before && !executor()->busy(); }, 10000));
    EXPECT_EQ(statesOf(job).back()["state"], "unknown");
    EXPECT_EQ(statesOf(job).back()["detail"], "Предыдущий запуск не подтверждён; повторного воспроизведения нет");
    EXPECT_EQ(playerRuns(), 1) << "played once";
}

// A settings file this computer cannot read is told to the person here with its path, and
// to another device only as the code.
TEST_F(DeviceResourcesTest, ADamagedSettingsFileIsToldToTheRequesterOnlyAsItsCode)
{
    // The JSON is cut off in the middle, so the file exists and can be opened but not parsed.
    writeFile(executor()->local().config(), "{\"roots\": [");
    EXPECT_EQ(refusal(QStringLiteral("file.resources"), Json::object()), QStringLiteral("Устройство отказало: unsafe_config"));
    EXPECT_NE(failureOf([&] { executor()->local().settings(); }).indexOf(executor()->local().config()), -1)
        << "the person at the computer is told which file";
}

// Writes three journals by hand before their commands arrive. A matching digest without a result
// gives "unknown", another digest under the same id is refused, and a matching finished entry is
// answered from the file.
TEST_F(DeviceResourcesTest, TheJournalKeepsACommandToOneRun)
{
    const Json first = intent("file.resources", Json::object(), idA);
    const Json firstFrame = frame(first, "job-1");
    // No command has run in this test yet, so the folder may not exist.
    QDir().mkpath(executor()->local().root() + QStringLiteral("/actions"));
    Json unfinished = Json::object();
    // The digest includes the envelope, so the frame has to be signed first and that same frame
    // delivered afterwards.
    unfinished["digest"] = DeviceResources::requestHash(first, QString::fromStdString(firstFrame["security"].get<std::string>())).toStdString();
    unfinished["state"] = "attempted";
    StateFile::replace(hostJournal(idA), compactJsonBytes(unfinished), QStringLiteral("link"));
    const Json unknown = answerTo(firstFrame);
    EXPECT_EQ(unknown["state"], "unknown");
    EXPECT_EQ(unknown["detail"], "Предыдущий запуск не подтверждён; повторного воспроизведения нет");

    const Json second = intent("file.resources", Json::object(), idB);
    const Json secondFrame = frame(second, "job-2");
    Json other = unfinished;
    other["digest"] = std::string(64, '0');
    StateFile::replace(hostJournal(idB), compactJsonBytes(other), QStringLiteral("link"));
    EXPECT_EQ(answerTo(secondFrame)["detail"], "action_id_changed");

    const Json third = intent("file.resources", Json::object(), idC);
    const Json thirdFrame = frame(third, "job-3");
    Json answered = unfinished;
    answered["digest"] = DeviceResources::requestHash(third, QString::fromStdString(thirdFrame["security"].get<std::string>())).toStdString();
    answered["state"] = "completed";
    // No run produced these values, so getting them back unchanged shows that the answer came from
    // the journal.
    answered["signed"] = Json::object({{"body", "c3RvcmVk"}, {"signature", "c2ln"}});
    StateFile::replace(hostJournal(idC), compactJsonBytes(answered), QStringLiteral("link"));
    const Json again = answerTo(thirdFrame);
    EXPECT_EQ(again["state"], "completed");
    EXPECT_EQ(Json::parse(again["detail"].get<std::string>())["signed_resource_result"], answered["signed"])
        << "the stored signed result is sent again";
}

TEST_F(DeviceResourcesTest, AVoiceMessageIsDeliveredAndPlayedByThePlayer)
{
    setVoice(true);
    const QByteArray recorded = recording(8000);
    const QString file = temp.path() + QStringLiteral("/recorded.wav");
    writeFile(file, recorded);
    runSync(requester()->uploadVoice(QStringLiteral("host-1"), file), 30000);
    EXPECT_EQ(playerRuns(), 1);
    EXPECT_EQ(temp.read(QStringLiteral("played.wav")), recorded) << "a canonical recording plays as it is";
    ASSERT_EQ(resources.audio.size(), 1u);
    EXPECT_EQ(resources.audio.begin()->second, recorded);
    const QDir actions(executor()->local().root() + QStringLiteral("/actions"));
    // The host keeps the downloaded sound only as long as it needs it; once played, only the
    // journal stays among the actions.
    EXPECT_TRUE(actions.entryList({QStringLiteral("*.wav")}, QDir::Files).isEmpty()) << "the stored audio is gone";
    const QDir outbox(requester()->local().root() + QStringLiteral("/voice-outbox"));
    const QStringList journals = outbox.entryList(QDir::Files);
    ASSERT_EQ(journals.size(), 1);
    const Json journal = readJson(outbox.filePath(journals[0]));
    EXPECT_EQ(journal["phase"], "completed");
    EXPECT_EQ(journal["body"]["size"], recorded.size());
    EXPECT_EQ(journal["body"]["target"], "host-1");

    // A failing player leaves the outcome unknown: the message may have been heard.
    qputenv("PLAYER_EXIT", "3");
    EXPECT_EQ(failureOf(requester()->uploadVoice(QStringLiteral("host-1"), file), 30000),
              QStringLiteral("Результат неизвестен. Автоматического повтора нет."));
    qunsetenv("PLAYER_EXIT");
    // One run for each upload: the unknown outcome did not lead to a second try.
    EXPECT_EQ(playerRuns(), 2);
}

TEST_F(DeviceResourcesTest, ACommandWhileAnotherExecutesIsRefusedAsBusyNotQueued)
{
    setVoice(true);
    const QString file = temp.path() + QStringLiteral("/recorded.wav");
    writeFile(file, recording(800));
    ScopedEnv slow("PLAYER_SLEEP", "1");
    // The requester is kept in a variable because the upload goes on while the test does other
    // things; a temporary would be gone after the next line.
    auto voice = requester();
    auto playing = voice->uploadVoice(QStringLiteral("host-1"), file);
    // The log line is written before the one-second sleep, so from here the player is known to be
    // still running.
    ASSERT_TRUE(spinUntil([&] { return playerRuns() == 1; }, 20000));
    // answerTo() also waits for the executor to be free, so it returns only after the playback,
    // though the refusal itself was sent during it.
    const Json meanwhile = answerTo(frame(intent("file.resources", Json::object(), idA), "job-busy"));
    EXPECT_EQ(meanwhile["state"], "failed");
    EXPECT_EQ(meanwhile["detail"], "Ресурсный исполнитель занят");
    runSync(std::move(playing), 30000);
    EXPECT_EQ(answerTo(frame(intent("file.resources", Json::object(), idB), "job-after"))["state"], "completed");
}

TEST_F(DeviceResourcesTest, VoiceIsRefusedWhileTheSwitchIsOffOrWhenItIsTurnedOffDuringTheDownload)
{
    const QString file = temp.path() + QStringLiteral("/recorded.wav");
    writeFile(file, recording(1000));
    // The switch is off in a new fixture, so the first upload needs no setup to be refused.
    EXPECT_EQ(failureOf(requester()->uploadVoice(QStringLiteral("host-1"), file), 30000),
              QStringLiteral("Устройство отказало: voice_messages_not_granted"));
    setVoice(true);
    // The hook turns the switch off after the command was admitted. The different code shows that
    // the grant is checked again once the sound has been fetched, before anything plays.
    resources.beforeDownload = [this](const QString &) { setVoice(false); };
    EXPECT_EQ(failureOf(requester()->uploadVoice(QStringLiteral("host-1"), file), 30000),
              QStringLiteral("Устройство отказало: voice_grant_revoked"));
    EXPECT_EQ(playerRuns(), 0);

    setVoice(true);
    // One sample over a minute: 60 * 16000 is 960000. This hook replaces the earlier one, so the
    // switch stays on and the size is the only thing wrong.
    resources.beforeDownload = [this](const QString &id) { resources.audio[id] = recording(960001); };
    EXPECT_EQ(failureOf(requester()->uploadVoice(QStringLiteral("host-1"), file), 30000),
              QStringLiteral("Устройство отказало: voice_size_denied"));
    // 999 samples in place of the 1000 announced. The size is within the limit, so the hash is
    // what gives the swap away.
    resources.beforeDownload = [this](const QString &id) { resources.audio[id] = recording(999); };
    EXPECT_EQ(failureOf(requester()->uploadVoice(QStringLiteral("host-1"), file), 30000),
              QStringLiteral("Устройство отказало: voice_hash_mismatch"));
    EXPECT_EQ(playerRuns(), 0);
}

TEST_F(DeviceResourcesTest, ThisDeviceListsLocallyButPlaysThroughTheRelay)
{
    const auto local = requester(host.get());
    // Connecting and pairing have already made requests, so the log is emptied to make the check
    // below mean something.
    relay.clearRequests();
    const Json roots = runSync(local->request(QStringLiteral("host-1"), QStringLiteral("file.resources"), Json::object()), 20000);
    EXPECT_EQ(roots["roots"].size(), 1u);
    EXPECT_TRUE(relay.requests().empty()) << "answered without the relay";

    setVoice(true);
    const QString file = temp.path() + QStringLiteral("/recorded.wav");
    writeFile(file, recording(500));
    runSync(local->uploadVoice(QStringLiteral("host-1"), file), 30000);
    EXPECT_EQ(playerRuns(), 1);
    // Only the voice message became an action on the relay; the folder request before it left
    // none, although both were addressed to the same device.
    ASSERT_EQ(resources.actions.size(), 1u);
    EXPECT_EQ(resources.actions.begin()->second.sender, QStringLiteral("host-1"));
}

// Goes through the requester's checks in turn: the peer is online, speaks protocol 1, has a
// well-formed id and a stored grant, and its result is signed by the key of that grant. The last
// part covers an answer that never comes and a delivery that fails.
TEST_F(DeviceResourcesTest, TheRequesterAcceptsOnlyAResultSignedByThePeerForItsOwnRequest)
{
    resources.capabilities[QStringLiteral("host-1")] = Json::object({{"online", false}, {"protocol", 1}});
    EXPECT_EQ(refusal(QStringLiteral("file.resources"), Json::object()), QStringLiteral("Устройство не в сети"));
    resources.capabilities[QStringLiteral("host-1")] = Json::object({{"online", true}, {"protocol", 2}});
    EXPECT_EQ(refusal(QStringLiteral("file.resources"), Json::object()),
              QStringLiteral("Обновите принимающее устройство для папок и голоса"));
    resources.capabilities.clear();
    // A device the relay reports nothing about is treated as being offline.
    EXPECT_EQ(failureOf(requester()->request(QStringLiteral("host-2"), QStringLiteral("file.resources"), Json::object())),
              QStringLiteral("Устройство не в сети"));
    EXPECT_EQ(failureOf(requester()->request(QStringLiteral("../host-1"), QStringLiteral("file.resources"), Json::object())),
              QStringLiteral("Некорректный идентификатор устройства"));
    // Online with the right protocol, so the missing grant is the one thing left to stop the
    // request.
    resources.capabilities[QStringLiteral("host-2")] = Json::object({{"online", true}, {"protocol", 1}});
    EXPECT_EQ(failureOf(requester()->request(QStringLiteral("host-2"), QStringLiteral("file.resources"), Json::object())),
              QStringLiteral("Подключите устройство по его защищённому коду"));

    // A result signed by another key is refused even when everything else fits.
    const std::string stranger = sig::randomBytes(32);
    relay.override("GET", QStringLiteral("/api/resource-actions/(resource-[A-Za-z0-9_-]+)"), [&](const StandinRequest &req) {
        const auto &action = resources.actions.at(req.capture(1));
        const Json sent = Json::parse(action.packet["intent"].get<std::string>());
        Json body = Json::object();
        body["version"] = 1;
        body["kind"] = "resource-result";
        body["network"] = "net-1";
        body["sender"] = "host-1";
        body["target"] = "console-1";
        body["id"] = sent["id"];
        // The digest is computed from the command really sent, as are the id and the parties. Only
        // the key is wrong, so the refusal can come from nothing but the signature.
        body["request_sha256"] = DeviceResources::requestHash(sent, QString::fromStdString(action.packet["security"].get<std::string>())).toStdString();
        body["state"] = "completed";
        body["result"] = Json::object({{"roots", Json::array()}});
        body["error"] = "";
        body["issued"] = nowSeconds();
        Json answer = Json::object();
        answer["state"] = "completed";
        answer["detail"] = compactJson(Json::object({{"signed_resource_result", sig::signObject(stranger, body)}}));
        return StandinReply::json(answer);
    });
    EXPECT_EQ(refusal(QStringLiteral("file.resources"), Json::object()), QStringLiteral("Подпись результата не подтверждена"));

    relay.override("GET", QStringLiteral("/api/resource-actions/(resource-[A-Za-z0-9_-]+)"),
                   StandinReply::json(Json::object({{"state", "running"}, {"detail", ""}})));
    std::set<QString> earlier;
    for (const auto &[id, action] : resources.actions)
        earlier.insert(id);
    auto slow = requester();
    DeviceResources::Timing timing;
    timing.pollInterval = 20ms;
    // At 20 ms a poll this leaves room for about 15 answers of "running" before the requester
    // gives up.
    timing.pollLimit = 300ms;
    slow->setTiming(timing);
    EXPECT_EQ(failureOf(slow->request(QStringLiteral("host-1"), QStringLiteral("file.resources"), Json::object()), 20000),
              QStringLiteral("Ответ пока не получен. Запрос сохранён, автоматического повтора нет."));
    QString last;
    for (const auto &[id, action] : resources.actions)
        last = earlier.count(id) ? last : id;
    const Json journal = readJson(slow->local().root() + QStringLiteral("/outbox/") + last + QStringLiteral(".json"));
    // Giving up changes nothing in the record: the command may still run, so it is marked neither
    // failed nor completed.
    EXPECT_EQ(journal["phase"], "attempted") << "the journal stays at the phase reached";

    // An error answer to the post does not prove that the command was not taken, so the requester
    // speaks of an unconfirmed delivery and does not send it again.
    relay.override("POST", QStringLiteral("/api/resource-actions"), StandinReply::error(500, QStringLiteral("сбой")));
    EXPECT_EQ(refusal(QStringLiteral("file.resources"), Json::object()),
              QStringLiteral("Доставка не подтверждена. Запрос сохранён; повторного исполнения нет."));
}

// The voice message dialog of the console: recorded with the microphone's stand-in,
// delivered through the signed commands to the host, which plays it; a refused delivery is
// told once and never repeated from the same dialog.
TEST_F(DeviceResourcesTest, TheVoiceMessageDialogRecordsAndDeliversOnceForTheHostToPlay)
{
    SoundStandin sound;
    sound.set("SOUND_STANDIN_PAREC", "stream");
    auto open = [&](VoiceMessageDialog &dialog) {
        dialog.setLink(console.get());
        dialog.setDeviceId(QStringLiteral("host-1"));
        dialog.setDeviceName(QStringLiteral("Рабочий ПК"));
    };

    // The switch for voice messages is still off on the host, so this recording works but its
    // delivery is refused.
    VoiceMessageDialog refused;
    open(refused);
    EXPECT_EQ(refused.title(), QStringLiteral("Сказать на «Рабочий ПК»"));
    runSync(refused.doStart(), 30000);
    ASSERT_TRUE(refused.recording()) << refused.statusText().toStdString();
    EXPECT_EQ(refused.counterText(), QStringLiteral("Запись: 0 /60сек"));
    runSync(refused.doStop(), 30000);
    ASSERT_TRUE(refused.hasRecording()) << refused.statusText().toStdString();
    EXPECT_EQ(refused.counterText(), QStringLiteral("Запись готова к отправке"));
    EXPECT_TRUE(refused.sendEnabled());
    runSync(refused.doSend(), 60000);
    EXPECT_EQ(refused.statusText(), QStringLiteral("На этом компьютере выключен приём голоса. Включите его в разделе "
                                                   "«Файлы → Доступ к этому компьютеру».\nЗапрос не повторяется автоматически."));
    EXPECT_FALSE(refused.sendEnabled());
    // Counting the stored recordings around a second doSend() shows that the call itself does
    // nothing, not merely that the button is disabled.
    const size_t uploads = resources.audio.size();
    runSync(refused.doSend(), 60000);
    EXPECT_EQ(resources.audio.size(), uploads) << "a refused delivery is not sent again";

    // A second dialog records until the counter reaches its limit by itself, then delivers.
    setVoice(true);
    // The refused dialog will not send again, so a new one is needed once the switch is on.
    VoiceMessageDialog dialog;
    open(dialog);
    // A tick stands for a second of the counter, so at 5 ms a limit of 60 is reached in about 0.3
    // seconds.
    dialog.setTickMs(5);
    bool delivered = false;
    QObject::connect(&dialog, &VoiceMessageDialog::delivered, [&] { delivered = true; });
    runSync(dialog.doStart(), 30000);
    // doStop() is not called here; the recording has to end by itself at the limit.
    ASSERT_TRUE(spinUntil([&] { return dialog.hasRecording() && !dialog.recording(); }, 60000)) << dialog.statusText().toStdString();
    EXPECT_EQ(dialog.seconds(), VoiceMessageDialog::secondLimit);
    runSync(dialog.doSend(), 60000);

    EXPECT_TRUE(delivered) << dialog.statusText().toStdString();
    EXPECT_EQ(playerRuns(), 1);
    const QByteArray played = temp.read(QStringLiteral("played.wav"));
    // More than the 44 header bytes means that some sound was recorded and played.
    EXPECT_TRUE(played.startsWith("RIFF") && played.size() > 44);

    // Closing the dialog discards what it recorded.
    const QString folder = dialog.recorder()->folder();
    EXPECT_FALSE(folder.isEmpty());
    dialog.close();
    EXPECT_TRUE(spinUntil([&] { return !QFileInfo::exists(folder); }, 30000));
}
