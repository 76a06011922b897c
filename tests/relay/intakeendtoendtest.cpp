// A host taking in what the person's other devices send it, with every part real: the
// stand-in relay in its own process, the host's security broker, the headless node
// ("tessary --background-node") on its own data folder with the speech service's stand-in
// on this computer, and a console in a second data folder that sends a file, a photo and a
// dictation the way its screens do.
#include "../security/brokerharness.h"
#include "agent/tessarycontroller.h"
#include "asr-standin/asrstandin.h"
#include "common/crypto.h"
#include "oneturnagentscript.h"
#include "programprocess.h"
#include "relay-standin/pairingstandin.h"
#include "relay/fileexchange.h"
#include "relay/linkassembly.h"
#include "relay/networklink.h"
#include "relay/networklinksession.h"
#include "relay/relayhttp.h"
#include "relayprocess.h"
#include "runsync.h"
#include "tempdir.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tessary;
using namespace tessary::test;

namespace {

// The path starts at the build directory, which the build passes in as a macro, so the fake agent
// has to be built in the same tree before this test runs.
const QString kFakeAgent = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/fake-agent/fake-agent");
const QString kPassword = QStringLiteral("secret-password-1");

// Uses lstat, so a symbolic link is judged by itself and not by its target. A missing path gives
// -1, which equals no mode and fails the comparison.
int modeOf(const QString &path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 0777);
}

// The 16 marker bytes and 28 zeros make up the usual 44-byte header, followed by two bytes per
// sample: wave(1600) is 3244 bytes long. The header's number fields stay empty, so this serves for
// carrying bytes, not for decoding sound.
QByteArray wave(int samples)
{
    QByteArray bytes("RIFF....WAVEfmt ");
    bytes += QByteArray(28, '\0');
    bytes += QByteArray(samples * 2, '\x11');
    return bytes;
}

// The time taken is in milliseconds and falls on midnight UTC of 1 May 2024, which is why the test
// looks for the original under 2024-05. Only the mime type varies, and it decides whether the
// archive can take the photo.
Json photoDescription(const char *mime)
{
    Json photo = Json::parse(R"({"originals":true,"taken":1714521600000,"media_id":7,)"
                             R"("batch":"00112233445566778899aabbccddeeff","original_name":"IMG_7.jpg"})");
    photo["mime"] = mime;
    return photo;
}

class IntakeEndToEndTest : public testing::Test
{
protected:
    // The order matters: the relay must know the user and the devices before the host signs in,
    // and the speech service, its token file and the agent's scenario must exist before the node
    // starts. The console comes last, when the node is online.
    void SetUp() override
    {
        ASSERT_TRUE(hostBroker.start(QStringLiteral("host-1"), QStringLiteral("net-1")));
        ASSERT_TRUE(relay.start(certificates.path()));
        // For the connections this process makes itself; the node gets the same file through its
        // own environment.
        qputenv("SSL_CERT_FILE", certificates.file(QStringLiteral("test-ca.pem")).toUtf8());
        ASSERT_EQ(relay.command("user anna " + kPassword.toUtf8()), "ok");
        Json host = PairingStandin::record("host-1", true);
        host["kind"] = "host";
        host["name"] = "Рабочий ПК";
        ASSERT_EQ(relay.command("device " + compactJsonBytes(host)), "ok");
        // The console that sends is a trusted device of the network, as the host reads it.
        ASSERT_EQ(relay.command("device " + compactJsonBytes(PairingStandin::record("console-1", true))), "ok");
        ASSERT_EQ(relay.command("device " + compactJsonBytes(PairingStandin::record("tablet-1", false))), "ok");
        ASSERT_NE(asr.start(), 0);
        asr.setConfig(Json::parse(R"({"token":"host-asr-token","transcribe":{"status":200,"body":{"text":"Закажи пиццу"}}})"));
        home.write(QStringLiteral("asr-token"), "host-asr-token\n");
        home.write(QStringLiteral("scenario.json"), compactJsonBytes(oneTurnAgentScript("Готово")));
        signInTheHost();
        startNode();
        makeConsole();
    }
    void TearDown() override
    {
        // Stops the node while the relay, the speech service and the broker it talks to are still
        // there.
        node.reset();
        qunsetenv("SSL_CERT_FILE");
    }

    // Signs in on the node's own profile and through its broker, then lets controller, link and
    // session go before the node starts, so the two do not share the profile at the same time. The
    // node is given no password: it comes online with what this sign-in left behind.
    void signInTheHost()
    {
        QDir().mkpath(hostBroker.profile);
        TessaryController controller(hostBroker.profile);
        NetworkLink link(&controller, relay.base(), false);
        NetworkLinkSession session(&link);
        runSync(session.login(QStringLiteral("anna"), kPassword, QStringLiteral("Рабочий")), 30000);
        ASSERT_TRUE(link.trusted());
    }

    void startNode()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TESSARY_DATA_DIR"), hostBroker.data);
        // An empty home folder keeps the settings of whoever runs the test out of the node.
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("TESSARY_RELAY_URL"), relay.base().toString());
        env.insert(QStringLiteral("SSL_CERT_FILE"), certificates.file(QStringLiteral("test-ca.pem")));
        env.insert(QStringLiteral("TESSARY_CODEX_BIN"), kFakeAgent);
        env.insert(QStringLiteral("FAKE_AGENT_SCENARIO"), home.file(QStringLiteral("scenario.json")));
        env.insert(QStringLiteral("TESSARY_ASR_URL"), asr.base().toString());
        env.insert(QStringLiteral("TESSARY_ASR_TOKEN_FILE"), home.file(QStringLiteral("asr-token")));
        // The environment was copied from the running system, so a value set there would otherwise
        // reach the node.
        env.remove(QStringLiteral("TESSARY_AUTOCONNECT"));
        node = std::make_unique<ProgramProcess>(env);
        ASSERT_TRUE(node->start({QStringLiteral("--background-node")}));
        // Two waits, because an open bridge does not yet mean that dictation is offered; the test
        // dictates later and relies on it. A snapshot without the key yields null, which is not
        // true, so the wait goes on.
        ASSERT_TRUE(spinUntil([&] { return relay.count("bridge-open") > 0; }, 40000)) << "the node never opened its session";
        // The node finds its speech service and says so in its snapshot.
        ASSERT_TRUE(spinUntil([&] {
            const auto snapshots = relay.frames("snapshot");
            return !snapshots.empty() && snapshots.back().second.value("dictation", Json()) == true;
        }, 40000)) << "the node never reported its speech service";
    }

    void makeConsole()
    {
        const QString profile = consoleData.path() + QStringLiteral("/control");
        QDir().mkpath(profile);
        consoleController = std::make_unique<TessaryController>(profile);
        console.reset(LinkAssembly::build(consoleController.get(), relay.base(), true, nullptr));
        // The relay issues this session on command, without a login. The answer is "session " and
        // then the token, hence the cut after 8 characters.
        const QByteArray session = relay.command("session console-1");
        ASSERT_TRUE(session.startsWith("session "));
        console->setSession(QString::fromUtf8(session.mid(8)), QStringLiteral("console-1"), QStringLiteral("net-1"),
                            QStringLiteral("anna"), true);
    }

    // Sends through the same exchange the program uses and returns the relay's id for the
    // transfer, by which the test follows it. Without a sender given, the console sends.
    QString sendFile(const QString &name, const QByteArray &bytes, NetworkLink *from = nullptr)
    {
        consoleData.write(name, bytes);
        FileExchange exchange(from ? from : console.get());
        const Json item = runSync(exchange.send(consoleData.file(name), name, QStringLiteral("host-1"),
                                                QStringLiteral("to_host")), 30000);
        return jsonString(item, "id");
    }
    // A photo as a phone sends it: the announcement carries its description.
    QString sendPhoto(const QByteArray &bytes, const Json &description)
    {
        // Done by hand in two steps, the announcement and then the content, so that the test can
        // choose the description freely. Size and hash are taken from the very bytes uploaded
        // below.
        Json announcement = Json::object();
        announcement["host_id"] = "host-1";
        announcement["direction"] = "to_host";
        announcement["name"] = "IMG_7.jpg";
        announcement["size"] = bytes.size();
        announcement["sha256"] = toStd(resourceHash(bytes));
        announcement["kind"] = "photo";
        announcement["photo"] = description;
        const Json item = runSync(console->call(QStringLiteral("/api/transfers"), announcement), 30000);
        const QString id = jsonString(item, "id");
        QNetworkRequest request = RelayHttp::request(
            NetworkLink::transferUri(console->base(), QStringLiteral("api/transfers/") + id + QStringLiteral("/content")),
            console->token());
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
        const HttpAnswer answer = runSync(RelayHttp::exchange(request, QByteArrayLiteral("PUT"), bytes, RelayLimits{}), 30000);
        // Not fatal, since a function that returns a value cannot use ASSERT; the id is returned
        // either way.
        EXPECT_EQ(answer.status, 200);
        return id;
    }
    // Asks the relay afresh on each call. A transfer missing from the list gives a text of its
    // own, so it is not mistaken for one in a real state.
    QString stateOf(const QString &id)
    {
        const Json listed = runSync(console->call(QStringLiteral("/api/transfers?host_id=host-1")), 30000);
        for (const Json &item : jsonList(listed, "items")) {
            if (jsonString(item, "id") == id)
                return jsonString(item, "state");
        }
        return QStringLiteral("(gone)");
    }
    bool delivered(const QString &id)
    {
        return spinUntil([&] { return stateOf(id) == QLatin1String("delivered"); }, 30000);
    }
    // Each transfer has a folder named by its id, so two files of the same name do not collide.
    QString received(const QString &id, const QString &name) const
    {
        return hostBroker.profile + QStringLiteral("/received_files/") + id + QLatin1Char('/') + name;
    }

    BrokerHarness hostBroker;
    TempDir certificates;
    TempDir home;
    TempDir consoleData;
    RelayProcess relay;
    AsrStandin asr;
    std::unique_ptr<ProgramProcess> node;
    // Members go in reverse order, so the console link is destroyed before the controller it was
    // built on.
    std::unique_ptr<TessaryController> consoleController;
    std::unique_ptr<NetworkLink> console;
};

} // namespace

// The transfers that must not be taken are sent first, so a host working strictly in order and
// waiting on a failure would never deliver the good ones.
TEST_F(IntakeEndToEndTest, AConsolesFilePhotoAndDictationReachTheHostAndAStuckOneBlocksNothing)
{
    // A device the owner has not approved sends a file too: the host never takes it.
    QDir().mkpath(consoleData.path() + QStringLiteral("/tablet"));
    TessaryController tabletController(consoleData.path() + QStringLiteral("/tablet"));
    NetworkLink tablet(&tabletController, relay.base(), true);
    const QByteArray tabletSession = relay.command("session tablet-1 untrusted");
    ASSERT_TRUE(tabletSession.startsWith("session "));
    tablet.setSession(QString::fromUtf8(tabletSession.mid(8)), QStringLiteral("tablet-1"), QStringLiteral("net-1"),
                      QStringLiteral("anna"), false);
    const QString unapproved = sendFile(QStringLiteral("чужое.txt"), "не от владельца", &tablet);
    ASSERT_FALSE(unapproved.isEmpty());
    // First a photo the archive can never take: its description names no picture.
    const QString stuck = sendPhoto("not a picture", photoDescription("text/plain"));
    const QString file = sendFile(QStringLiteral("смета.txt"), "3 кг кофе");
    // The bytes begin as a JPEG does. The space after \xE0 also ends the escape, which would
    // otherwise swallow any hex digits that follow.
    const QByteArray picture("\xFF\xD8\xFF\xE0 the picture of a cat");
    const QString photo = sendPhoto(picture, photoDescription("image/jpeg"));

    ASSERT_TRUE(delivered(file)) << "the stuck photo held the file back";
    ASSERT_TRUE(delivered(photo));
    QFile stored(received(file, QStringLiteral("смета.txt")));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), "3 кг кофе");
    EXPECT_EQ(modeOf(hostBroker.profile + "/received_files"), 0700);
    EXPECT_EQ(modeOf(hostBroker.profile + "/received_files/" + file), 0700);
    EXPECT_EQ(modeOf(received(file, QStringLiteral("смета.txt"))), 0600);
    // The original is filed by month and by the hash of its content, while its record is named
    // after the transfer. The stuck photo can therefore be checked by its id alone.
    const QString original = hostBroker.profile + "/photo-library/originals/2024-05/" + resourceHash(picture) + ".jpg";
    EXPECT_TRUE(QFileInfo::exists(original));
    EXPECT_TRUE(QFileInfo::exists(hostBroker.profile + "/photo-library/records/" + photo + ".json"));
    EXPECT_EQ(stateOf(stuck), "ready") << "a failed transfer stays on the relay for another try";

    // The console dictates; the host recognises on its own speech service and answers.
    consoleData.write(QStringLiteral("recording.wav"), wave(1600));
    const std::optional<QString> text = runSync(
        console->transcribeDesktopAudio(consoleData.file(QStringLiteral("recording.wav")), QStringLiteral("host-1"),
                                        [] { return true; }),
        60000);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "Закажи пиццу");
    const auto sent = asr.transcribeRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("content-type"), "audio/wav");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer host-asr-token");
    // The recording passed through the relay and the node, and must arrive byte for byte.
    EXPECT_EQ(sent[0].body, wave(1600));
    ASSERT_TRUE(spinUntil([&] { return QDir(hostBroker.profile + "/voice_audio").isEmpty(); }, 10000))
        << "the host keeps no recording";
    // Searches the subfolders too, because received files lie one level down, in their transfer's
    // folder.
    QDirIterator files(hostBroker.profile + "/received_files", QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext())
        EXPECT_NE(QFileInfo(files.next()).fileName(), "desktop-dictation.wav") << "a dictation is never a received file";

    // A while later nothing was received twice and the stuck photo is still only ready.
    spin(6000);
    EXPECT_EQ(stateOf(stuck), "ready");
    EXPECT_EQ(asr.transcribeRequests().size(), 1u);
    EXPECT_FALSE(QFileInfo::exists(hostBroker.profile + "/photo-library/records/" + stuck + ".json"));
    EXPECT_EQ(stateOf(unapproved), "ready") << "what an unapproved device sent is never taken";
    EXPECT_FALSE(QFileInfo::exists(received(unapproved, QStringLiteral("чужое.txt"))));
}
