/*
 * Drives the operations of the real broker program through LinuxSecurityIngress: invitations,
 * enrolment, signed proofs, vault slots and desktop commands. Each test gets its own broker and
 * data folder, and the device key read during set-up is what later signatures are checked against.
 * Results are judged from the replies, from signatures and MACs worked out again in the test, and
 * from the files the broker leaves under security-v1. Refusals arrive as ordinary replies with
 * `allowed` or `code`, so tests read those members instead of catching failures. Some tests edit a
 * stored file to bring about a state that would otherwise take time to reach.
 */
#include "brokerharness.h"
#include "consolepeer.h"

#include <QDir>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

namespace {

// `broker` must stay declared before `ingress`, whose initialiser takes the security folder from
// it.
class BrokerOps : public testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so no test works with an empty
        // device key.
        ASSERT_TRUE(broker.start("host-1", "net-1"));
        const Json status = call("status");
        deviceKey = status["device_key"].get<std::string>();
    }

    // Puts `op` first and then copies the request's members after it. A member named `op` in the
    // request would replace the operation.
    Json call(const char *op, Json request = Json::object())
    {
        Json full = Json::object();
        full["op"] = op;
        for (auto it = request.begin(); it != request.end(); ++it)
            full[it.key()] = it.value();
        return brokerCall(ingress, full);
    }

    // Read from disk at every call, so a test sees what the broker has stored by then.
    Json policy() { return Json::parse(broker.temp.read(QStringLiteral("security-v1/policy.json")).toStdString()); }

    // A context meant to be right in everything but its times, which the caller chooses in
    // seconds. A test can then spoil one field and know what caused the refusal.
    Json rememberedContext(long long issued, long long expires)
    {
        Json context = Json::object();
        context["version"] = 1;
        context["kind"] = "remembered-session";
        context["purpose"] = "bridge";
        context["device"] = "host-1";
        context["network"] = "net-1";
        context["public_key"] = deviceKey;
        context["issued"] = issued;
        context["expires"] = expires;
        return context;
    }

    BrokerHarness broker;
    LinuxSecurityIngress ingress{broker.security};
    std::string deviceKey;
};

} // namespace

TEST_F(BrokerOps, InvitationLinkHasExactlyTheEightKeys)
{
    const Json reply = call("peer.invite", Json::object({{"network", "net-1"}}));
    ASSERT_EQ(reply["allowed"], true);
    const std::string link = reply["link"].get<std::string>();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(link.rfind("velmiran://pair?data=", 0), 0u);
    const Json invitation = decodeLink(reply);
    std::vector<std::string> keys;
    for (auto it = invitation.begin(); it != invitation.end(); ++it)
        keys.push_back(it.key());
    // Comparing vectors checks the order as well as the names, so an added, missing or moved key
    // fails.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "id", "secret", "network", "target", "owner_key",
                                              "device_key", "expires"}));
    EXPECT_EQ(invitation["id"].get<std::string>().size(), 32u);
    EXPECT_EQ(sig::base64Decode(invitation["secret"].get<std::string>())->size(), 32u);
    EXPECT_EQ(invitation["device_key"], deviceKey);
    // The clock is read after the reply, so time spent on the call can only shorten the lifetime
    // seen here. At most 660 seconds, or 11 minutes, may remain.
    const long long lifetime = invitation["expires"].get<long long>() - nowSeconds();
    EXPECT_GT(lifetime, 0);
    EXPECT_LE(lifetime, 660);
    EXPECT_EQ(call("peer.invite", Json::object({{"network", "net-9"}}))["code"], "network_unknown");
}

TEST_F(BrokerOps, EnrolmentAnswersWithAnOwnerSignedGrantAndRecordsIt)
{
    ConsolePeer console = pairConsole(ingress, "net-1", "console-1");
    const Json &response = console.response;
    EXPECT_EQ(response["kind"], "pair-response");
    EXPECT_EQ(response["peer"], "console-1");
    EXPECT_EQ(response["public_key"], console.publicKey());
    EXPECT_EQ(response["owner_key"], console.invitation["owner_key"]);
    // The grant is checked against the network's owner key, not the device key that signs proofs
    // and commands.
    EXPECT_TRUE(sig::verifyObject(console.grant, response["owner_key"].get<std::string>()));
    EXPECT_EQ(console.grantBody["subject"], "console-1");
    EXPECT_EQ(console.grantBody["subject_key"], console.publicKey());
    EXPECT_EQ(console.grantBody["resources"], Json::array({"ai-workspace"}));
    EXPECT_EQ(console.grantBody["actions"].size(), 9u);

    // What the host's local restore reads back from the broker's own files.
    const Json entry = policy()["networks"]["net-1"]["grants"]["peer-console-1"];
    EXPECT_EQ(entry["enabled"], true);
    EXPECT_EQ(entry["actions"], console.grantBody["actions"]);
    EXPECT_EQ(policy()["networks"]["net-1"]["owner_key"], response["owner_key"]);
    // The broker keeps one record per invitation, named by its id. The stored response body, once
    // decoded, must match the response the console received byte for byte.
    const QString file = QStringLiteral("security-v1/invitations/%1.json")
                             .arg(QString::fromStdString(console.invitation["id"].get<std::string>()));
    const Json record = Json::parse(broker.temp.read(file).toStdString());
    EXPECT_EQ(*sig::base64Decode(record["response"]["body"].get<std::string>()), goJson(response));

    // The response MAC uses the invitation secret over the body text.
    const Json reply = call("peer.enroll", Json::object({{"pair", console.packet}}));
    const std::string secret = *sig::base64Decode(console.invitation["secret"].get<std::string>());
    // The MAC covers the base64 text of the body as sent, not the decoded bytes, while the secret
    // is decoded before it serves as the key.
    EXPECT_EQ(*sig::base64Decode(reply["pair"]["mac"].get<std::string>()),
              sig::hmacSha256(secret, reply["pair"]["body"].get<std::string>()));
    EXPECT_EQ(reply["pair"], record["response"]) << "a lost answer is given again for the same packet";

    // Same invitation and same public key, but another peer name. Only an exact repeat of the
    // first packet gets the stored answer; this one finds the invitation used.
    const Json other = pairRequestPacket(console.invitation, "console-2", console.publicKey());
    EXPECT_EQ(call("peer.enroll", Json::object({{"pair", other}}))["code"], "invitation_used");
}

TEST_F(BrokerOps, EnrolmentRefusesForgedOrExpiredRequests)
{
    const Json invitation = decodeLink(call("peer.invite", Json::object({{"network", "net-1"}})));
    Json packet = pairRequestPacket(invitation, "console-1", sig::base64Encode(std::string(32, '\x02')));
    Json forged = packet;
    // The length is right and only the content is wrong, so the refusal rests on the comparison
    // itself.
    forged["mac"] = sig::base64Encode(std::string(32, '\0'));
    EXPECT_EQ(call("peer.enroll", Json::object({{"pair", forged}}))["code"], "pair_mac_invalid");
    Json shortMac = packet;
    // The first 31 bytes of the correct MAC. A comparison that stopped at the shorter length would
    // accept it.
    shortMac["mac"] = sig::base64Encode(sig::base64Decode(packet["mac"].get<std::string>())->substr(0, 31));
    EXPECT_EQ(call("peer.enroll", Json::object({{"pair", shortMac}}))["code"], "pair_mac_invalid");

    // A console may not enrol under the broker's own device name. The code differs from the MAC
    // refusals above, so this packet got past that check and failed on its content, as does the
    // 31-byte key below.
    Json ownId = pairRequestPacket(invitation, "host-1", sig::base64Encode(std::string(32, '\x02')));
    EXPECT_EQ(call("peer.enroll", Json::object({{"pair", ownId}}))["code"], "pair_request_invalid");
    Json badKey = pairRequestPacket(invitation, "console-1", sig::base64Encode(std::string(31, '\x02')));
    EXPECT_EQ(call("peer.enroll", Json::object({{"pair", badKey}}))["code"], "pair_request_invalid");

    const QString file = QStringLiteral("security-v1/invitations/%1.json")
                             .arg(QString::fromStdString(invitation["id"].get<std::string>()));
    // The record is changed while the broker runs, and the next request must see the new expiry,
    // so the broker has to go by the file and not by a copy in memory. The packet is the untouched
    // one from the start of the test.
    Json record = Json::parse(broker.temp.read(file).toStdString());
    record["invitation"]["expires"] = nowSeconds() - 1;
    broker.temp.write(file, QByteArray::fromStdString(record.dump()));
    EXPECT_EQ(call("peer.enroll", Json::object({{"pair", packet}}))["code"], "invitation_expired");
    // None of the refused requests may leave a grant behind.
    EXPECT_FALSE(policy()["networks"]["net-1"]["grants"].contains("peer-console-1"));
}

TEST_F(BrokerOps, SignsOnlyTimelyContextsForItsOwnKey)
{
    const long long now = nowSeconds();
    // A lifetime of 60 seconds is the longest that is signed; the same context with 61 is refused
    // below.
    const Json context = rememberedContext(now, now + 60);
    const Json reply = call("remembered.proof", Json::object({{"remembered", context}}));
    ASSERT_EQ(reply["allowed"], true);
    EXPECT_EQ(*sig::base64Decode(reply["proof"]["body"].get<std::string>()), goJson(context));
    EXPECT_TRUE(sig::verifyObject(reply["proof"], deviceKey));

    EXPECT_EQ(call("remembered.proof", Json::object({{"remembered", rememberedContext(now, now + 61)}}))["allowed"], false);
    // Also 60 seconds long, but it ended 240 seconds ago: the length alone does not make a context
    // timely.
    EXPECT_EQ(call("remembered.proof", Json::object({{"remembered", rememberedContext(now - 300, now - 240)}}))["allowed"],
              false);
    // The times are good here and only the key is foreign. The broker vouches for its own public
    // key alone.
    Json otherKey = context;
    otherKey["public_key"] = sig::base64Encode(std::string(32, '\x05'));
    EXPECT_EQ(call("remembered.proof", Json::object({{"remembered", otherKey}}))["allowed"], false);

    Json session = Json::object();
    session["request_id"] = "session-1";
    session["device"] = "host-1";
    // `login_device` may name another device and the session is still signed. `device` may not:
    // changing it to host-2 at the end of the test brings a refusal.
    session["login_device"] = "old-host";
    session["network"] = "net-1";
    session["audience"] = "https://relay.example/tessary/";
    session["kind"] = "session";
    session["purpose"] = "restore";
    session["result_key_hash"] = std::string(64, 'a');
    const Json proof = call("session.proof", Json::object({{"session", session}}));
    ASSERT_EQ(proof["allowed"], true);
    EXPECT_EQ(proof["public_key"], deviceKey);
    EXPECT_EQ(*sig::objectBody(proof["proof"]), session);
    session["device"] = "host-2";
    EXPECT_EQ(call("session.proof", Json::object({{"session", session}}))["allowed"], false);
}

TEST_F(BrokerOps, VaultSlotsRoundTripUnderValidNamesOnly)
{
    const std::string slot = "velmiran-device-v1-" + std::string(64, 'b') + ".state";
    // Reading a slot that was never written gives a reply without `value`; after the write the
    // same read returns the exact text, Cyrillic letter included.
    EXPECT_FALSE(call("vault.read", Json::object({{"key", slot}})).contains("value"));
    EXPECT_EQ(call("vault.write", Json::object({{"key", slot}, {"value", "{\"a\":\"ж\"}"}}))["allowed"], true);
    EXPECT_EQ(call("vault.read", Json::object({{"key", slot}}))["value"], "{\"a\":\"ж\"}");
    // A slot name that reads as a path to another file is refused by its form. The next two cases
    // keep a good name and spoil the value, first by type and then by size.
    EXPECT_EQ(call("vault.write", Json::object({{"key", "../policy.json"}, {"value", "x"}}))["code"], "invalid_slot");
    EXPECT_EQ(call("vault.write", Json::object({{"key", slot}, {"value", 5}}))["code"], "invalid_value");
    EXPECT_EQ(call("vault.write", Json::object({{"key", slot}, {"value", std::string(600000, 'x')}}))["code"],
              "value_too_large");
    EXPECT_FALSE(broker.temp.read(QStringLiteral("security-v1/policy.json")).contains("\"ж\""));
}

TEST_F(BrokerOps, DesktopCommandsAreSignedOpenedOnceAndResultsSigned)
{
    ConsolePeer console = pairConsole(ingress, "net-1", "console-1");
    EXPECT_EQ(call("peer.public", Json::object({{"network", "net-1"}, {"peer", "console-1"}}))["public_key"],
              console.publicKey());
    EXPECT_EQ(call("peer.public", Json::object({{"network", "net-1"}, {"peer", "nobody"}}))["code"], "peer_not_enrolled");

    const long long now = nowSeconds();
    Json intent = Json::object();
    intent["version"] = 1;
    intent["kind"] = "desktop-command";
    intent["network"] = "net-1";
    intent["sender"] = "console-1";
    intent["target"] = "host-1";
    // The id is "resource-" followed by 24 characters. Ids that are shorter or contain path
    // characters are refused in the next test.
    intent["id"] = "resource-abcdefghijklmnopqrstuvwx";
    intent["action"] = "file.list";
    intent["value"] = "{}";
    intent["issued"] = now - 2;
    intent["expires"] = now + 40;
    const Json envelope = sig::signObject(console.seed, intent);
    Json open = Json::object({{"network", "net-1"}, {"peer", "console-1"}, {"signed", envelope}});
    const Json opened = call("desktop.open", open);
    ASSERT_EQ(opened["allowed"], true);
    EXPECT_EQ(goJson(opened["desktop"]), goJson(intent));
    // The very same envelope again. A command opens once, even though its signature and times are
    // still good.
    EXPECT_EQ(call("desktop.open", open)["code"], "desktop_replayed");
    Json forged = open;
    // The same intent signed with a random seed. Its id has already been opened, yet the answer
    // names the signature, so the signature is judged before the replay.
    forged["signed"] = sig::signObject(sig::randomBytes(32), intent);
    EXPECT_EQ(call("desktop.open", forged)["code"], "desktop_signature_invalid");

    // The other direction: the device is now the sender, and the broker signs with its own key. It
    // does so only for a target that has enrolled, which "stranger" has not.
    Json own = intent;
    own["sender"] = "host-1";
    own["target"] = "console-1";
    const Json prepared = call("desktop.prepare", Json::object({{"desktop", own}}));
    ASSERT_EQ(prepared["allowed"], true);
    EXPECT_TRUE(sig::verifyObject(prepared["signed"], deviceKey));
    own["target"] = "stranger";
    EXPECT_EQ(call("desktop.prepare", Json::object({{"desktop", own}}))["code"], "peer_key_not_locally_proven");

    Json result = Json::object({{"kind", "resource-result"}, {"network", "net-1"}, {"sender", "host-1"}});
    const Json signedResult = call("desktop.result", Json::object({{"resource_result", result}}));
    EXPECT_TRUE(sig::verifyObject(signedResult["signed"], deviceKey));
    // A result is signed only in this device's name, so naming the console as sender is refused.
    result["sender"] = "console-1";
    EXPECT_EQ(call("desktop.result", Json::object({{"resource_result", result}}))["allowed"], false);
}

TEST_F(BrokerOps, ResourceCommandsNeedACurrentGrantAResourceActionAndAJournalSafeId)
{
    ConsolePeer console = pairConsole(ingress, "net-1", "console-1");
    const long long now = nowSeconds();
    // Builds an intent that differs from an acceptable one only in the id and action passed in.
    auto intentWith = [&](const std::string &id, const std::string &action) {
        Json intent = Json::object();
        intent["version"] = 1;
        intent["kind"] = "desktop-command";
        intent["network"] = "net-1";
        intent["sender"] = "console-1";
        intent["target"] = "host-1";
        intent["id"] = id;
        intent["action"] = action;
        intent["value"] = "{}";
        intent["issued"] = now - 2;
        intent["expires"] = now + 40;
        return intent;
    };
    // Signs with the enrolled console's real key each time, so a refusal comes from the content or
    // the grant and not from the signature.
    auto open = [&](const Json &intent) {
        return call("desktop.open", Json::object({{"network", "net-1"}, {"peer", "console-1"},
                                                  {"signed", sig::signObject(console.seed, intent)}}));
    };
    EXPECT_EQ(open(intentWith("resource-../../../etc/passwd0000", "file.list"))["code"], "desktop_intent_invalid");
    EXPECT_EQ(open(intentWith("resource-short", "file.list"))["code"], "desktop_intent_invalid");
    // A well-formed id with an action outside the resource set: being enrolled does not open every
    // action. Each case has its own id, so none can be refused as a replay.
    EXPECT_EQ(open(intentWith("resource-AAAAAAAAAAAAAAAAAAAAAAAA", "agent.turn.start"))["code"], "desktop_intent_invalid");
    Json numericValue = intentWith("resource-BBBBBBBBBBBBBBBBBBBBBBBB", "file.list");
    numericValue["value"] = 5;
    EXPECT_EQ(open(numericValue)["code"], "desktop_intent_invalid");
    // Outgoing commands meet the same action check before the broker signs them.
    Json own = intentWith("resource-CCCCCCCCCCCCCCCCCCCCCCCC", "drop.tables");
    own["sender"] = "host-1";
    own["target"] = "console-1";
    EXPECT_EQ(call("desktop.prepare", Json::object({{"desktop", own}}))["code"], "desktop_intent_invalid");

    // An enrolment whose grant has run out proves no key any more.
    broker.stop();
    // The broker is stopped before its policy is edited, so the next start loads the changed file.
    // Moving the expiry ten seconds into the past spares the test from waiting for a grant to run
    // out.
    Json stored = policy();
    stored["networks"]["net-1"]["grants"]["peer-console-1"]["expires"] = now - 10;
    broker.temp.write(QStringLiteral("security-v1/policy.json"), QByteArray::fromStdString(stored.dump()));
    // An empty device name makes `start()` skip provisioning, so the installer step does not touch
    // the edited policy.
    ASSERT_TRUE(broker.start(QString(), QString()));
    // A fresh id and a valid signature no longer help once the grant has expired, and the lookup
    // of the peer's key below is refused for the same reason.
    EXPECT_EQ(open(intentWith("resource-DDDDDDDDDDDDDDDDDDDDDDDD", "file.list"))["code"], "grant_expired");
    EXPECT_EQ(call("peer.public", Json::object({{"network", "net-1"}, {"peer", "console-1"}}))["code"], "grant_expired");
}
