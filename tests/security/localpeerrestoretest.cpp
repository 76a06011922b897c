// Local peer restore on a host with the real security broker: a revoked console gets its
// permission back from its earlier enrolment, journaled so that a repeat sends the same
// packet and makes no second invitation. The candidate records the filter must refuse are
// written here the way the broker writes them, with grants signed by the network's owner
// key (read from the broker's credentials, as only a test may).
#include "brokerharness.h"
#include "consolepeer.h"
#include "failureof.h"
#include "common/statefile.h"
#include "security/devicevault.h"
#include "security/localpeerrestore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tessary;
using namespace tessary::test;

namespace {

// Does not throw: a file that cannot be opened gives null and broken JSON gives a discarded value,
// so callers see missing keys rather than a parse error.
Json readObject(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Json();
    return Json::parse(file.readAll().toStdString(), nullptr, false);
}

// `padTo` sets the file size in bytes by adding spaces after the JSON, which a parser ignores; a
// value below the natural size changes nothing. Returns void because the ASSERT macros need that,
// and a failed one leaves only this helper, not the calling test.
void writeObject(const QString &path, const Json &value, qint64 padTo = 0)
{
    QByteArray bytes = QByteArray::fromStdString(value.dump());
    if (padTo > bytes.size())
        bytes.append(QByteArray(padTo - bytes.size(), ' '));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Gives the keys in the order the object iterates them, so comparing the list checks their order
// in the file as well.
std::vector<std::string> keysOf(const Json &object)
{
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

class LocalPeerRestoreTest : public ::testing::Test
{
protected:
    // The broker has to be running first: the ingress connects through its security directory and
    // the profile directory is its too.
    void SetUp() override
    {
        ASSERT_TRUE(broker.start(QStringLiteral("host-1"), QStringLiteral("net-1")));
        QDir().mkpath(broker.profile);
        ingress = std::make_unique<LinuxSecurityIngress>(broker.security);
        vault = std::make_shared<DeviceVault>(broker.profile, QStringLiteral("https://relay.example/tessary/"), true);
    }

    QString invitations() const { return broker.security + QStringLiteral("/invitations"); }
    int invitationCount() const { return int(QDir(invitations()).entryList(QDir::Files).size()); }
    // Read from disk on each call, so it shows the broker's state at that moment and not a copy
    // from earlier in the test.
    Json policy() const { return readObject(broker.security + QStringLiteral("/policy.json")); }
    // A peer without a grant gives null here, because indexing a temporary object with a missing
    // key creates a null entry.
    Json grantEntry(const std::string &peer) const { return policy()["networks"]["net-1"]["grants"]["peer-" + peer]; }

    void revoke(const std::string &peer)
    {
        Json request = Json::object();
        request["op"] = "peer.revoke";
        request["network"] = "net-1";
        request["peer"] = peer;
        ASSERT_EQ(brokerCall(*ingress, request).value("allowed", Json()), Json(true));
    }

    // An empty optional means there was nothing to restore, which is different from a refusal:
    // that arrives as an exception, and `refusal` below reads its text.
    std::optional<Json> restore(qint64 generation, const QString &peer, const QString &network = QStringLiteral("net-1"))
    {
        return runSync(LocalPeerRestore::restoreLocalPeer(generation, network, peer, broker.profile, vault), 30000);
    }
    QString refusal(qint64 generation, const QString &peer, const QString &network = QStringLiteral("net-1"))
    {
        return failureOf(LocalPeerRestore::restoreLocalPeer(generation, network, peer, broker.profile, vault), 30000);
    }

    // The key the packet of a journal carries for the restored device.
    std::string journaledKey(qint64 generation, const QString &peer = QStringLiteral("console-1"))
    {
        // The packet's body is base64 around JSON. Since each Record draws its own random key, the
        // key found there tells which enrolment the restore chose.
        const Json journal = readObject(LocalPeerRestore::journalPath(broker.profile, peer, generation));
        const Json body = Json::parse(*sig::base64Decode(journal["packet"]["body"].get<std::string>()));
        return body.value("public_key", std::string());
    }

    // An enrolment record as the broker keeps it, its grant signed with the owner key;
    // `change` alters the grant body or the pair response before they are sealed.
    struct Record
    {
        long long revision = 3;
        // The seed is thrown away at once; the tests need only a public key that no other record
        // has.
        std::string publicKey = sig::base64Encode(sig::publicKeyFromSeed(sig::randomBytes(32)));
        std::function<void(Json &grant, Json &response)> change;
        std::string signer; // another seed signs the grant when set
        qint64 padTo = 0;
    };
    void writeRecord(const QString &name, const Record &record)
    {
        const Json credentials = readObject(broker.security + QStringLiteral("/credentials.json"));
        const Json current = policy();
        // The grant begins two minutes ago and ends in an hour, so it is valid now unless `change`
        // says otherwise.
        const long long now = QDateTime::currentSecsSinceEpoch();
        Json grant = Json::object();
        grant["version"] = 1;
        grant["kind"] = "grant";
        grant["id"] = "grant-fixture";
        grant["revision"] = record.revision;
        grant["subject"] = "console-1";
        grant["subject_key"] = record.publicKey;
        grant["network"] = "net-1";
        // Device and keys are copied from the running broker's policy, so an unchanged record fits
        // this host exactly.
        grant["target"] = current["device"];
        grant["not_before"] = now - 120;
        grant["expires"] = now + 3600;
        grant["actions"] = Json::array();
        for (const char *action : grantActionNames())
            grant["actions"].push_back(action);
        grant["resources"] = Json::array({"ai-workspace"});
        Json response = Json::object();
        response["version"] = 1;
        response["kind"] = "pair-response";
        response["invitation"] = "0123456789abcdef0123456789abcdef";
        response["network"] = "net-1";
        response["target"] = current["device"];
        response["peer"] = "console-1";
        response["public_key"] = record.publicKey;
        response["owner_key"] = current["networks"]["net-1"]["owner_key"];
        response["device_key"] = current["device_key"];
        // Runs before signing, so an altered grant still carries a valid signature. A refusal then
        // comes from the altered field and not from a broken seal.
        if (record.change)
            record.change(grant, response);
        // An empty `signer` selects the owner's seed, decoded from the credentials; any other
        // value signs as a stranger.
        const std::string seed = record.signer.empty()
            ? *sig::base64Decode(credentials["owners"]["net-1"].get<std::string>())
            : record.signer;
        response["grant"] = sig::signObject(seed, grant);
        Json stored = Json::object();
        stored["invitation"] = Json::object();
        stored["response"] = Json::object({{"body", sig::base64Encode(goJson(response))}, {"mac", "fixture"}});
        writeObject(invitations() + QLatin1Char('/') + name + QStringLiteral(".json"), stored, record.padTo);
    }

    // The console's own enrolment through the broker, then its revocation; the broker's
    // record of that enrolment is removed when only fixture records should compete.
    ConsolePeer enrolThenRevoke(bool keepRecord = true)
    {
        ConsolePeer console = pairConsole(*ingress, "net-1", "console-1");
        revoke("console-1");
        // The broker names the record after the invitation id, which the console kept from its
        // pairing.
        if (!keepRecord)
            QFile::remove(invitations() + QLatin1Char('/') + QString::fromStdString(console.invitation["id"].get<std::string>())
                          + QStringLiteral(".json"));
        return console;
    }

    BrokerHarness broker;
    std::unique_ptr<LinuxSecurityIngress> ingress;
    std::shared_ptr<DeviceVault> vault;
};

TEST_F(LocalPeerRestoreTest, APeerIdThatCouldNameAnotherFileIsRefusedFirst)
{
    // The last three are an empty id, one of 101 characters and one with letters outside ASCII.
    // Each must be turned down before anything is written, which the missing directory confirms
    // below.
    for (const QString &peer : {QStringLiteral("../x"), QStringLiteral("a/b"), QStringLiteral(""), QString(101, 'a'),
                                QStringLiteral("консоль")})
        EXPECT_EQ(refusal(1, peer), QStringLiteral("Некорректный номер устройства")) << peer.toStdString();
    EXPECT_FALSE(QFileInfo::exists(broker.profile + QStringLiteral("/peer-restores")));
    // A well-formed id gets past that check and is refused for its network instead.
    EXPECT_EQ(refusal(1, QStringLiteral("console-1"), QStringLiteral("net-9")), QStringLiteral("Сеть не подтверждена локально"));
}

TEST_F(LocalPeerRestoreTest, ADeviceWithoutARevokedGrantHasNothingToRestore)
{
    // Both cases here end in an empty optional: no grant at all, and a grant that was not revoked.
    // Neither may leave an invitation or a journal.
    EXPECT_FALSE(restore(1, QStringLiteral("console-1"))) << "no grant on this host";
    pairConsole(*ingress, "net-1", "console-1");
    const int before = invitationCount();
    EXPECT_FALSE(restore(1, QStringLiteral("console-1"))) << "its grant is still enabled";
    EXPECT_EQ(invitationCount(), before) << "no invitation is made";
    EXPECT_FALSE(QFileInfo::exists(broker.profile + QStringLiteral("/peer-restores")));
}

TEST_F(LocalPeerRestoreTest, ARevokedConsoleGetsItsPermissionBackOnce)
{
    const ConsolePeer console = enrolThenRevoke();
    ASSERT_EQ(grantEntry("console-1").value("enabled", Json()), Json(false));
    // Taken after the enrolment and its revocation, so the one additional invitation below belongs
    // to the restore.
    const int before = invitationCount();

    const std::optional<Json> response = restore(7, QStringLiteral("console-1"));
    ASSERT_TRUE(response);
    // The answer names the same public key the console enrolled with, so the device can go on
    // using the key it already holds.
    const Json answer = Json::parse(*sig::base64Decode((*response)["body"].get<std::string>()));
    EXPECT_EQ(answer.value("peer", Json()), Json("console-1"));
    EXPECT_EQ(answer.value("public_key", Json()), Json(console.publicKey()));
    const Json grant = *sig::objectBody(answer["grant"]);
    EXPECT_EQ(grant.value("revision", Json()), Json(2)) << "the broker enrolled the same device again";
    EXPECT_EQ(grantEntry("console-1").value("enabled", Json()), Json(true));
    EXPECT_EQ(invitationCount(), before + 1);

    const QString journal = LocalPeerRestore::journalPath(broker.profile, QStringLiteral("console-1"), 7);
    EXPECT_TRUE(journal.endsWith(QStringLiteral("/peer-restores/console-1-7.json")));
    const Json saved = readObject(journal);
    EXPECT_EQ(keysOf(saved), (std::vector<std::string>{"network", "peer", "generation", "packet", "response"}));
    EXPECT_EQ(saved["response"], *response);
    // The journal is written through a temporary file; once the restore is done, none may remain.
    EXPECT_FALSE(QFileInfo::exists(journal + QStringLiteral(".tmp")));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(journal).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The same generation again: the stored answer, no new invitation.
    EXPECT_EQ(restore(7, QStringLiteral("console-1")), response);
    EXPECT_EQ(invitationCount(), before + 1);
}

TEST_F(LocalPeerRestoreTest, TheHighestRevisionAmongTheFittingEnrolmentsWins)
{
    enrolThenRevoke();
    Record second;
    second.revision = 2;
    Record fifth;
    fifth.revision = 5;
    // Revision 5 sits in the file that sorts first by name and revision 2 in the one that sorts
    // last, so a restore that simply kept the last file read in name order would pick the wrong
    // key. The broker's own record is still there and competes too.
    writeRecord(QStringLiteral("ffff-late"), second);
    writeRecord(QStringLiteral("0000-early"), fifth);
    ASSERT_TRUE(restore(1, QStringLiteral("console-1")));
    EXPECT_EQ(journaledKey(1), fifth.publicKey);
}

TEST_F(LocalPeerRestoreTest, EnrolmentsThatDoNotFitAreNotUsed)
{
    enrolThenRevoke(false);
    // Adapts a change that touches only the grant to the two-argument form; the inner function is
    // captured by value because it outlives this call.
    const auto grantOnly = [](std::function<void(Json &)> change) {
        return [change](Json &grant, Json &) { change(grant); };
    };
    const struct
    {
        const char *name;
        // Left null for the foreign signer, where the contents stay correct and only the signature
        // is wrong.
        std::function<void(Json &, Json &)> change;
        bool otherSigner = false;
    } cases[] = {
        {"eight of nine actions", grantOnly([](Json &grant) { grant["actions"].erase(grant["actions"].begin()); })},
        {"an extra resource", grantOnly([](Json &grant) { grant["resources"].push_back("files"); })},
        {"an expired grant", grantOnly([](Json &grant) { grant["expires"] = QDateTime::currentSecsSinceEpoch() - 1; })},
        {"another subject", grantOnly([](Json &grant) { grant["subject"] = "console-2"; })},
        {"another subject key", grantOnly([](Json &grant) { grant["subject_key"] = "AAAA"; })},
        {"another network", grantOnly([](Json &grant) { grant["network"] = "net-2"; })},
        {"another target", grantOnly([](Json &grant) { grant["target"] = "host-2"; })},
        {"another peer", [](Json &, Json &response) { response["peer"] = "console-2"; }},
        {"another host key", [](Json &, Json &response) { response["device_key"] = "AAAA"; }},
        {"another owner key", [](Json &, Json &response) { response["owner_key"] = "AAAA"; }},
        {"a grant signed by another key", nullptr, true},
    };
    for (const auto &item : cases) {
        Record record;
        record.change = item.change;
        if (item.otherSigner)
            record.signer = sig::randomBytes(32);
        // The same file name is used each time, so one candidate replaces the last and no other
        // record can satisfy the restore.
        writeRecord(QStringLiteral("candidate"), record);
        EXPECT_EQ(refusal(1, QStringLiteral("console-1")),
                  QStringLiteral("Предыдущее разрешение не найдено. Подключите устройство по новому QR-коду"))
            << item.name;
    }
    // This is also why generation 1 can be tried over and over in the loop, and then succeed
    // below: a refusal leaves no journal behind.
    EXPECT_FALSE(QFileInfo::exists(LocalPeerRestore::journalPath(broker.profile, QStringLiteral("console-1"), 1)));

    // The same record unchanged is used.
    Record fitting;
    writeRecord(QStringLiteral("candidate"), fitting);
    ASSERT_TRUE(restore(1, QStringLiteral("console-1")));
    EXPECT_EQ(journaledKey(1), fitting.publicKey);
}

TEST_F(LocalPeerRestoreTest, ResourcesMustMatchInTheirOrder)
{
    enrolThenRevoke(false);
    // The broker keeps the entry; a test edits its copy on disk, which is what is read.
    Json current = policy();
    // The revoked entry now lists two resources. The first candidate has the same two names
    // swapped, so nothing but their order can cause its refusal.
    current["networks"]["net-1"]["grants"]["peer-console-1"]["resources"] = Json::array({"ai-workspace", "files"});
    writeObject(broker.security + QStringLiteral("/policy.json"), current);
    Record reordered;
    reordered.change = [](Json &grant, Json &) { grant["resources"] = Json::array({"files", "ai-workspace"}); };
    writeRecord(QStringLiteral("candidate"), reordered);
    EXPECT_EQ(refusal(1, QStringLiteral("console-1")),
              QStringLiteral("Предыдущее разрешение не найдено. Подключите устройство по новому QR-коду"));

    Record inOrder;
    inOrder.change = [](Json &grant, Json &) { grant["resources"] = Json::array({"ai-workspace", "files"}); };
    writeRecord(QStringLiteral("candidate"), inOrder);
    ASSERT_TRUE(restore(2, QStringLiteral("console-1")));
    EXPECT_EQ(journaledKey(2), inOrder.publicKey);
}

TEST_F(LocalPeerRestoreTest, OversizedRecordsAreSkippedAndUnreadableOnesStopTheRestore)
{
    const ConsolePeer console = enrolThenRevoke();
    Record large;
    // Revision 9 is above what the broker has issued here, so this record would win if it were
    // read at all. One space beyond the limit is enough to leave it out, and the console's own
    // enrolment is used.
    large.revision = 9;
    large.padTo = LocalPeerRestore::recordLimit + 1;
    writeRecord(QStringLiteral("large"), large);
    ASSERT_TRUE(restore(1, QStringLiteral("console-1")));
    EXPECT_EQ(journaledKey(1), console.publicKey()) << "the record of 524,289 bytes is not read";

    // The restore enabled the grant again; without a new revocation the next call would have
    // nothing to restore.
    revoke("console-1");
    Record limit;
    limit.revision = 9;
    limit.padTo = LocalPeerRestore::recordLimit;
    // Written under the same name, it replaces the oversized record, and now its higher revision
    // does win.
    writeRecord(QStringLiteral("large"), limit);
    ASSERT_TRUE(restore(2, QStringLiteral("console-1")));
    EXPECT_EQ(journaledKey(2), limit.publicKey) << "a record of exactly 524,288 bytes is read";

    revoke("console-1");
    QFile broken(invitations() + QStringLiteral("/broken.json"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("{not json");
    // Closing writes the buffered bytes out before the restore reads the directory.
    broken.close();
    // Fitting records are still present, yet one file that cannot be parsed stops the whole
    // choice. The restore does not quietly settle for another enrolment, and no journal is begun.
    EXPECT_FALSE(refusal(3, QStringLiteral("console-1")).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(LocalPeerRestore::journalPath(broker.profile, QStringLiteral("console-1"), 3)));
}

TEST_F(LocalPeerRestoreTest, AJournalWithoutTheBrokersAnswerSendsTheSamePacketAgain)
{
    enrolThenRevoke();
    const std::optional<Json> first = restore(4, QStringLiteral("console-1"));
    ASSERT_TRUE(first);
    const QString path = LocalPeerRestore::journalPath(broker.profile, QStringLiteral("console-1"), 4);
    // Interrupted after the broker enrolled the packet, before its answer was written.
    Json journal = readObject(path);
    // The packet stays in the journal and only the answer goes, which is the state a repeat has to
    // recover from.
    journal.erase("response");
    writeObject(path, journal);
    // A second name for the interrupted journal: a rewrite in place would change it too,
    // while a journal written whole through a temporary file leaves it as it was.
    const QString earlier = path + QStringLiteral(".earlier");
    ASSERT_EQ(::link(QFile::encodeName(path).constData(), QFile::encodeName(earlier).constData()), 0);
    const int before = invitationCount();
    EXPECT_EQ(restore(4, QStringLiteral("console-1")), first) << "the broker answers the same packet the same way";
    EXPECT_FALSE(readObject(earlier).contains("response")) << "the journal was rewritten in place";
    QFile::remove(earlier);
    // Sending the kept packet again needs no new invitation; building another packet would have
    // raised this count by one.
    EXPECT_EQ(invitationCount(), before);
    EXPECT_EQ(readObject(path)["response"], *first);

    // A journaled packet the broker will not enrol again is left for the owner.
    journal = readObject(path);
    journal.erase("response");
    // With this mac the broker turns the packet down. The restore must then stop rather than make
    // a fresh packet, so the journal gains no answer and the invitation count stays the same.
    journal["packet"]["mac"] = "AAAA";
    writeObject(path, journal);
    EXPECT_EQ(refusal(4, QStringLiteral("console-1")), QStringLiteral("Восстановление разрешения требует проверки владельцем"));
    EXPECT_FALSE(readObject(path).contains("response"));
    EXPECT_EQ(invitationCount(), before);
}

TEST_F(LocalPeerRestoreTest, AJournalOfAnotherGenerationIsRefused)
{
    enrolThenRevoke();
    // No restore has run yet in this test, so the directory must be made by hand.
    QDir().mkpath(broker.profile + QStringLiteral("/peer-restores"));
    Json journal = Json::object();
    journal["network"] = "net-1";
    journal["peer"] = "console-1";
    journal["generation"] = 4;
    journal["packet"] = Json::object();
    // The file name says generation 3 while the contents say 4. Network and peer agree, so the
    // generation alone causes the refusal.
    writeObject(LocalPeerRestore::journalPath(broker.profile, QStringLiteral("console-1"), 3), journal);
    EXPECT_EQ(refusal(3, QStringLiteral("console-1")), QStringLiteral("Не совпал журнал восстановления"));
}

TEST(LocalPairMacTest, MacsTheBodyTextUnderTheSecret)
{
    const std::string secret = sig::randomBytes(32);
    // The secret is passed as base64 and must be decoded before use as the key, but the body is
    // authenticated as the eight characters given here, not as the bytes they encode. The expected
    // mac below is computed over that same text.
    const Json packet = LocalPeerRestore::localPairMac(Json(sig::base64Encode(secret)), QStringLiteral("Ym9keQ=="));
    EXPECT_EQ(packet.value("body", Json()), Json("Ym9keQ=="));
    EXPECT_EQ(packet.value("mac", Json()), Json(sig::base64Encode(sig::hmacSha256(secret, "Ym9keQ=="))));
}

} // namespace
