/*
 * Runs PeerSigner on a vault served by a broker of its own, with PairingHost playing the other
 * side. The usual path is acceptLink(), which stores a pending pairing, then request(), adopt(),
 * which checks the answer and stores the grant, and finishPending(); after that prepare() can sign
 * commands under the grant. Time comes from the fixture's now, which tests move by hand. Refusals
 * are told apart by their message, and many tests also compare the vault's state before and after.
 */
#include "brokerharness.h"
#include "common/failurekinds.h"
#include "pairinghost.h"
#include "security/devicevault.h"
#include "security/peersigner.h"
#include "security/securityintent.h"

#include <QDateTime>
#include <QDir>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString base = QStringLiteral("https://relay.example/tessary/");

// An empty message means that the task succeeded; format tells a FormatFailure from an ordinary
// Failure.
struct Outcome
{
    QString message;
    bool format = false;
};

// Drops the task's result and keeps only how it ended. Exceptions of other types pass through and
// fail the test.
template<typename T>
Outcome outcomeOf(QCoro::Task<T> task)
{
    try {
        runSync(std::move(task), 20000);
    } catch (const FormatFailure &failure) {
        return {failure.message(), true};
    } catch (const Failure &failure) {
        return {failure.message(), false};
    }
    return {};
}

// A console profile whose vault lives in its own broker, and a host written out in the test.
class PeerSignerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Comes first because profile() is built from the broker's data directory and the vault
        // needs the broker running.
        ASSERT_TRUE(broker.start(QString(), QString()));
        QDir().mkpath(profile());
        vault = std::make_shared<DeviceVault>(profile(), base, false);
        // The signer reads the member at each call, so adding to now moves its clock at once and
        // no test has to wait for an expiry.
        signer = std::make_unique<PeerSigner>(vault, [this] { return now; });
        // The public key of the vault's own device key; grants have to name it as their subject
        // key for the signer to accept them.
        consoleKey = runSync(vault->publicKey()).toStdString();
    }

    QString profile() const { return broker.data + QStringLiteral("/control"); }
    Json state() { return runSync(vault->state()); }
    void save(const Json &map) { runSync(vault->save(map)); }
    void accept(const Json &invitation) { runSync(signer->acceptLink(PairingHost::link(invitation))); }

    // Link accepted and request built: the pending pairing a response answers.
    void requested(const PairingHost &from)
    {
        accept(from.invitation(now + 600));
        runSync(signer->request(QStringLiteral("console-1"), QString::fromStdString(from.network)));
    }

    Json signedGrant(const PairingHost &from, qint64 revision, const std::string &grantId = "grant-1")
    {
        // The window opens ten seconds ago and lasts an hour, so it plays no part in tests about
        // other checks.
        return signing::signObject(from.ownerSeed,
                                   from.grant("console-1", consoleKey, revision, now - 10, now + 3600, grantId));
    }

    Json intent(const std::string &action = "run")
    {
        Json command = Json::object();
        command["command_id"] = "cmd-1";
        // Cyrillic letters with <, > and & are where JSON encoders differ in their escaping, so a
        // payload not written by goJson would show up in the comparison.
        command["text"] = "сделай <это> & то";
        command["action"] = action;
        return securityIntent(command, "net-1", "console-1", "host-1");
    }

    // Members are destroyed in reverse order: the signer goes first, then the vault, and the
    // broker they talk to last.
    BrokerHarness broker;
    qint64 now = QDateTime::currentSecsSinceEpoch();
    std::shared_ptr<DeviceVault> vault;
    std::unique_ptr<PeerSigner> signer;
    std::string consoleKey;
    PairingHost host;
};

// The link is a function and not a ready string, so each case is built from the host and the clock
// of the running test.
struct LinkCase
{
    const char *name;
    std::function<QString(const PairingHost &, qint64)> link;
    // Points into a string owned by the test, which has to outlive the list of cases.
    const char *message;
};

// Works on its own copy, so the caller's map stays intact; a key that is not there yet is added,
// which is how the ninth key gets in.
Json withChange(Json map, const char *key, const Json &value)
{
    map[key] = value;
    return map;
}

Json without(Json map, const char *key)
{
    map.erase(key);
    return map;
}

// The prefix takes 21 characters, so 8192 leaves 8171 for data, which is 6128 bytes of JSON; one
// more blank makes it 8193. Unpadded base64 never has a length of 4n+1, so some sizes can't be
// met: asking for 8194 would give 8195.
QString linkOfLength(const PairingHost &host, qint64 now, int length)
{
    // JSON allows blanks after the object; they stretch the link to the wanted size.
    const std::string prefix = "velmiran://pair?data=";
    std::string json = host.invitation(now + 600).dump();
    QString link;
    do {
        link = QString::fromStdString(prefix + signing::base64UrlEncode(json));
        // Added after the link is built, so the link returned does not contain this last blank.
        json.push_back(' ');
    } while (link.size() < length);
    return link;
}

// Sets the flag as soon as it is called, since a QCoro task starts at once; a test can thus tell
// whether the effect was ever invoked.
QCoro::Task<> markRan(bool *ran)
{
    *ran = true;
    co_return;
}

} // namespace

TEST_F(PeerSignerTest, RefusesMalformedLinksWithTheirMessageAndKeepsTheState)
{
    Json kept = Json::object();
    // Gives the vault a known, non-empty state, so the final comparison would notice a write as
    // well as a loss.
    kept["pair_previous"] = Json::array();
    save(kept);
    // The first message is for a link of the wrong shape: scheme, host, parameters, length, set of
    // keys, form of names. The second is for a well-formed invitation whose values don't hold.
    const std::string malformed = "Некорректный код подключения";
    const std::string expired = "Код подключения истёк или повреждён";
    // One byte more than a key has, while still valid base64, so only the length check can refuse
    // it.
    const std::string longKey = signing::base64Encode(std::string(33, 'k'));
    // Several cases sit right at a limit. An expiry of exactly now is too late and now + 661 is
    // too far, while the next test shows that now + 660 is accepted. The name has 101 characters
    // and the secret 31 bytes. A 32-byte key takes 44 characters with one '=' at the end, so
    // removing the last character leaves the key bytes whole and only the padding missing.
    const std::vector<LinkCase> cases = {
        {"scheme", [](const PairingHost &h, qint64 t) { return PairingHost::link(h.invitation(t + 600)).replace(QStringLiteral("velmiran:"), QStringLiteral("https:")); }, malformed.c_str()},
        {"host", [](const PairingHost &h, qint64 t) { return PairingHost::link(h.invitation(t + 600)).replace(QStringLiteral("//pair"), QStringLiteral("//join")); }, malformed.c_str()},
        {"second parameter", [](const PairingHost &h, qint64 t) { return PairingHost::link(h.invitation(t + 600)) + QStringLiteral("&x=1"); }, malformed.c_str()},
        {"data twice", [](const PairingHost &h, qint64 t) { const QString l = PairingHost::link(h.invitation(t + 600)); return l + QStringLiteral("&") + l.mid(l.indexOf(QLatin1Char('?')) + 1); }, malformed.c_str()},
        {"8193 characters", [](const PairingHost &h, qint64 t) { return linkOfLength(h, t, 8193); }, malformed.c_str()},
        {"ninth key", [](const PairingHost &h, qint64 t) { return PairingHost::link(withChange(h.invitation(t + 600), "extra", 1)); }, malformed.c_str()},
        {"key missing", [](const PairingHost &h, qint64 t) { return PairingHost::link(without(h.invitation(t + 600), "device_key")); }, malformed.c_str()},
        {"network form", [](const PairingHost &h, qint64 t) { return PairingHost::link(withChange(h.invitation(t + 600), "network", "net/1")); }, malformed.c_str()},
        {"target too long", [](const PairingHost &h, qint64 t) { return PairingHost::link(withChange(h.invitation(t + 600), "target", std::string(101, 'h'))); }, malformed.c_str()},
        {"version 2", [](const PairingHost &h, qint64 t) { return PairingHost::link(withChange(h.invitation(t + 600), "version", 2)); }, expired.c_str()},
        {"expires now", [](const PairingHost &h, qint64 t) { return PairingHost::link(h.invitation(t)); }, expired.c_str()},
        {"expires now + 661", [](const PairingHost &h, qint64 t) { return PairingHost::link(h.invitation(t + 661)); }, expired.c_str()},
        {"expires 1.5", [](const PairingHost &h, qint64 t) { return PairingHost::link(withChange(h.invitation(t + 600), "expires", 1.5)); }, expired.c_str()},
        {"upper-case id", [](const PairingHost &h, qint64 t) { return PairingHost::link(withChange(h.invitation(t + 600), "id", "0123456789ABCDEF0123456789abcdef")); }, expired.c_str()},
        {"short secret", [](const PairingHost &h, qint64 t) { return PairingHost::link(withChange(h.invitation(t + 600), "secret", signing::base64Encode(std::string(31, 's')))); }, expired.c_str()},
        {"long owner key", [longKey](const PairingHost &h, qint64 t) { return PairingHost::link(withChange(h.invitation(t + 600), "owner_key", longKey)); }, expired.c_str()},
        {"unpadded device key", [](const PairingHost &h, qint64 t) { std::string k = PairingHost::key(h.deviceSeed); k.pop_back(); return PairingHost::link(withChange(h.invitation(t + 600), "device_key", k)); }, expired.c_str()},
    };
    for (const LinkCase &item : cases) {
        const Outcome outcome = outcomeOf(signer->acceptLink(item.link(host, now)));
        EXPECT_EQ(outcome.message.toStdString(), item.message) << item.name;
        EXPECT_TRUE(outcome.format) << item.name;
    }
    const Outcome notData = outcomeOf(signer->acceptLink(QStringLiteral("velmiran://pair?data=%%%")));
    // Only the kind of failure is checked here, not which of the two messages it carries.
    EXPECT_TRUE(notData.format) << "a link that is no URI or no base64 is refused as well";
    EXPECT_EQ(state(), kept);
}

TEST_F(PeerSignerTest, AcceptsTheLongestValidLinkWithOrWithoutPaddingOnce)
{
    const QString longest = linkOfLength(host, now, 8192);
    ASSERT_EQ(longest.size(), 8192);
    runSync(signer->acceptLink(longest));
    const Json first = state();
    // The blanks that stretched the link are gone after parsing, so the stored pairing equals the
    // plain invitation.
    EXPECT_EQ(first["pair_pending"], host.invitation(now + 600));

    // The clock has not moved, so the expiry, and with it the whole invitation, is the same as the
    // stored one.
    runSync(signer->acceptLink(PairingHost::link(host.invitation(now + 600), true)));
    EXPECT_EQ(state(), first) << "the same invitation again changes nothing";

    PairingHost edge = host;
    // The next invitation has the same id but another expiry, so the stored one must go first or
    // the two would conflict.
    runSync(signer->cancelPending());
    runSync(signer->acceptLink(PairingHost::link(edge.invitation(now + 660))));
    // The latest expiry allowed, 660 seconds ahead.
    EXPECT_EQ(state()["pair_pending"]["expires"], now + 660);

    // Same id with a different target: an id that is already pending can't be given new content.
    const Outcome otherKeys = outcomeOf(signer->acceptLink(PairingHost::link(withChange(edge.invitation(now + 660), "target", "host-2"))));
    EXPECT_EQ(otherKeys.message, QStringLiteral("Сохранённое подключение имеет другие ключи"));
}

TEST_F(PeerSignerTest, ReplacesOnlyAnExpiredPendingPairingOfTheSameHostAndKeepsFourPrevious)
{
    accept(host.invitation(now + 100));
    PairingHost next = host;
    // A new id makes this a second invitation from the same host, not a repeat of the first.
    next.id = "1123456789abcdef0123456789abcdef";
    EXPECT_EQ(outcomeOf(signer->acceptLink(PairingHost::link(next.invitation(now + 600)))).message,
              QStringLiteral("Сначала проверьте предыдущее подключение пульта"));

    now += 200; // the first invitation has expired
    PairingHost otherHost = next;
    // Expiry alone is not enough: a pending pairing gives way only to one for the same target.
    otherHost.target = "host-2";
    EXPECT_EQ(outcomeOf(signer->acceptLink(PairingHost::link(otherHost.invitation(now + 600)))).message,
              QStringLiteral("Сначала проверьте предыдущее подключение пульта"));

    // Read before the replacement, to prove below that the old pairing moves into the history
    // unchanged.
    const Json replaced = state()["pair_pending"];
    accept(next.invitation(now + 600));
    Json after = state();
    EXPECT_EQ(after["pair_pending"]["id"], next.id);
    ASSERT_EQ(after["pair_previous"].size(), 1u);
    EXPECT_EQ(after["pair_previous"][0], replaced);

    Json full = after;
    // Fills the history to its limit, so another replacement would need a fifth place.
    full["pair_previous"] = Json::array({replaced, replaced, replaced, replaced});
    save(full);
    // The pending invitation had 600 seconds left and is now 100 seconds past its expiry, so the
    // full history is the only thing in the way.
    now += 700;
    PairingHost fifth = host;
    fifth.id = "2123456789abcdef0123456789abcdef";
    EXPECT_EQ(outcomeOf(signer->acceptLink(PairingHost::link(fifth.invitation(now + 600)))).message,
              QStringLiteral("История подключений требует проверки"));
    EXPECT_EQ(state(), full);

    // Cancelling drops the pending pairing without adding it to the history, so the next link is
    // accepted and the four entries stay.
    runSync(signer->cancelPending());
    accept(fifth.invitation(now + 600));
    EXPECT_EQ(state()["pair_pending"]["id"], fifth.id);
    EXPECT_EQ(state()["pair_previous"].size(), 4u);
}

TEST_F(PeerSignerTest, RequestIsMacedOverTheBase64TextAndBuiltOnce)
{
    EXPECT_FALSE(outcomeOf(signer->request(QStringLiteral("console-1"), QStringLiteral("net-1"))).format)
        << "no pending pairing is an ordinary failure, retried later";
    accept(host.invitation(now + 100));
    // The invitation is for net-1; a console that is on another network must not answer it.
    EXPECT_EQ(outcomeOf(signer->request(QStringLiteral("console-1"), QStringLiteral("net-2"))).message,
              QStringLiteral("Код относится к другой сети устройств"));

    const Json packet = runSync(signer->request(QStringLiteral("console-1"), QStringLiteral("net-1")));
    const std::string body = packet["body"].get<std::string>();
    EXPECT_EQ(packet["mac"], signing::base64Encode(signing::hmacSha256(host.secret, body)));
    const std::string json = *signing::base64Decode(body);
    // Guards against computing the MAC over the decoded JSON, which the host would not accept.
    EXPECT_NE(packet["mac"], signing::base64Encode(signing::hmacSha256(host.secret, json)));
    // Compares the exact bytes, so the order of the keys and the lack of blanks are part of the
    // contract.
    EXPECT_EQ(json, "{\"version\":1,\"kind\":\"pair-request\",\"invitation\":\"" + host.id
                        + "\",\"network\":\"net-1\",\"target\":\"host-1\",\"peer\":\"console-1\",\"public_key\":\""
                        + consoleKey + "\"}");
    // The console's name is stored with the pairing, which binds it to this console from here on.
    EXPECT_EQ(state()["pair_pending"]["peer"], "console-1");

    now += 200; // expired between the calls: the stored packet is sent again
    // Equality with the first packet shows that it is read back and not built anew, and that
    // expiry is not held against a request already made.
    EXPECT_EQ(runSync(signer->request(QStringLiteral("console-1"), QStringLiteral("net-1"))), packet);

    runSync(signer->cancelPending());
    accept(host.invitation(now + 10));
    // Brings the clock exactly to the expiry, which already counts as expired. This invitation has
    // no stored packet to fall back on, so the request is refused.
    now += 10;
    EXPECT_EQ(outcomeOf(signer->request(QStringLiteral("console-1"), QStringLiteral("net-1"))).message,
              QStringLiteral("Код подключения истёк. Создайте новый на основном устройстве"));
}

TEST_F(PeerSignerTest, AdoptsAnOwnerSignedGrantAndFinishesThePairing)
{
    runSync(signer->finishPending(QString::fromStdString(host.id))); // nothing pending: nothing happens
    requested(host);
    // A pairing can't be finished before its grant is stored; otherwise the invitation would be
    // lost with nothing gained.
    EXPECT_EQ(outcomeOf(signer->finishPending(QString::fromStdString(host.id))).message,
              QStringLiteral("Сохранённое подключение изменилось"));

    const Json response = host.response("console-1", consoleKey, signedGrant(host, 1));
    runSync(signer->adopt(host.packet(response)));
    Json after = state();
    // Filed under network and target joined by '|'. The whole response is kept, without the
    // packet's MAC.
    EXPECT_EQ(after["peer_grants"]["net-1|host-1"], response);
    // The mark that finishPending() needs before it removes the pairing.
    EXPECT_EQ(after["pair_pending"]["grant_saved"], true);
    runSync(signer->finishPending(QString::fromStdString(host.id)));
    EXPECT_FALSE(state().contains("pair_pending"));
    EXPECT_EQ(state()["peer_grants"]["net-1|host-1"], response);
}

TEST_F(PeerSignerTest, RefusesResponsesThatDoNotProveTheHostOrTheOwner)
{
    requested(host);
    // Taken after the request, so it includes the pending pairing, which a refused answer must not
    // disturb.
    const Json before = state();
    const Json good = host.packet(host.response("console-1", consoleKey, signedGrant(host, 1)));
    const std::string mac = *signing::base64Decode(good["mac"].get<std::string>());

    PairingHost stranger = host;
    // Only the owner's seed differs. The secret is shared with the real host, so a packet can
    // carry a valid MAC and still have a grant signed by the wrong owner.
    stranger.ownerSeed = signing::randomBytes(32);
    // Will be signed by the right owner, so the name of the subject is all that is wrong with it.
    Json otherSubject = host.grant("console-2", consoleKey, 1, now - 10, now + 3600);
    struct Case
    {
        const char *name;
        Json packet;
        const char *message;
    };
    std::string flipped = mac;
    // Flipping one bit is sure to change the byte, whatever the random secret made of it.
    flipped[5] = char(flipped[5] ^ 1);
    // The first two cases fail at the MAC. The other three are packed with the right secret and
    // get past it: one has another owner's signature, one a public key that is not this console's,
    // and one a sound signature over a grant for console-2.
    const std::vector<Case> cases = {
        {"mac one byte changed", withChange(good, "mac", signing::base64Encode(flipped)),
         "Ответ подключения не подтверждён кодом с основного устройства"},
        {"mac one byte shorter", withChange(good, "mac", signing::base64Encode(mac.substr(0, 31))),
         "Ответ подключения не подтверждён кодом с основного устройства"},
        {"grant of another owner", host.packet(host.response("console-1", consoleKey, signedGrant(stranger, 1))),
         "Подпись владельца сети не подтверждена"},
        {"another console key", host.packet(host.response("console-1", PairingHost::key(host.deviceSeed), signedGrant(host, 1))),
         "Подпись владельца сети не подтверждена"},
        {"grant for another console",
         host.packet(host.response("console-1", consoleKey, signing::signObject(host.ownerSeed, otherSubject))),
         "Разрешение выдано другому пульту"},
    };
    for (const Case &item : cases) {
        const Outcome outcome = outcomeOf(signer->adopt(item.packet));
        EXPECT_EQ(outcome.message.toStdString(), item.message) << item.name;
        EXPECT_TRUE(outcome.format) << item.name;
        EXPECT_EQ(state(), before) << item.name;
    }
}

TEST_F(PeerSignerTest, PairingAgainKeepsTheNewestGrantOfTheSameOwner)
{
    requested(host);
    // Revision 2 leaves room for the older, equal and newer grants tried below.
    runSync(signer->adopt(host.packet(host.response("console-1", consoleKey, signedGrant(host, 2)))));
    runSync(signer->finishPending(QString::fromStdString(host.id)));

    // Takes the host by reference, because the new id has to be in the packets the caller builds
    // afterwards. Cancelling first clears a pairing left unfinished by the round before.
    auto pairAgain = [this](PairingHost &again, const char *id) {
        again.id = id;
        runSync(signer->cancelPending());
        requested(again);
    };
    PairingHost again = host;
    pairAgain(again, "a123456789abcdef0123456789abcdef");
    const Json before = state();
    // Revision 1 is below the stored 2, so an old grant can't be played back over a newer one even
    // with a valid signature and MAC.
    EXPECT_EQ(outcomeOf(signer->adopt(again.packet(again.response("console-1", consoleKey, signedGrant(again, 1))))).message,
              QStringLiteral("Устаревшее разрешение не заменяет текущее"));
    EXPECT_EQ(state(), before);
    // The same revision under another grant id, so the comparison can tell the new record from the
    // old.
    const Json equal = again.response("console-1", consoleKey, signedGrant(again, 2, "grant-2"));
    runSync(signer->adopt(again.packet(equal)));
    EXPECT_EQ(state()["peer_grants"]["net-1|host-1"], equal) << "an equal revision replaces the record";

    PairingHost rekeyed = host;
    // The grant below has the higher revision 3 and a valid MAC. It is refused for its owner key
    // alone: a new invitation does not allow the owner to change.
    rekeyed.ownerSeed = signing::randomBytes(32);
    pairAgain(rekeyed, "b123456789abcdef0123456789abcdef");
    const Json stored = state();
    EXPECT_EQ(outcomeOf(signer->adopt(rekeyed.packet(rekeyed.response("console-1", consoleKey, signedGrant(rekeyed, 3))))).message,
              QStringLiteral("Смена корневого ключа требует отдельного подтверждения владельца"));
    EXPECT_EQ(state(), stored);
}

TEST_F(PeerSignerTest, SignsCommandsOnlyWithinTheGrant)
{
    EXPECT_EQ(outcomeOf(signer->prepare(intent())).message,
              QStringLiteral("Пульт ещё не подключён по защищённому коду основного устройства"));
    requested(host);
    // The pairing is not finished here: signing needs only the stored grant.
    runSync(signer->adopt(host.packet(host.response("console-1", consoleKey, signedGrant(host, 1)))));

    const Json envelope = runSync(signer->prepare(intent()));
    const std::string payload = *signing::base64Decode(envelope["payload"].get<std::string>());
    EXPECT_EQ(payload, goJson(intent()));
    EXPECT_EQ(envelope["request"]["grant"], state()["peer_grants"]["net-1|host-1"]["grant"]);
    // Stops the test on failure, because the body is read without a check on the next line.
    ASSERT_TRUE(signing::verifyObject(envelope["request"]["command"], consoleKey));
    const Json body = *signing::objectBody(envelope["request"]["command"]);
    // A command lives for 45 seconds from its issue, and the grant has to cover all of that time.
    EXPECT_EQ(body["expires"].get<qint64>() - body["issued"].get<qint64>(), 45);
    EXPECT_EQ(body["issued"], now);
    EXPECT_EQ(body["epoch"], 0);
    EXPECT_EQ(body["resource"], "ai-workspace");
    // The intent says "run"; the signer translates it into the name used in the grant's list of
    // actions.
    EXPECT_EQ(body["action"], "agent.turn.start");
    EXPECT_EQ(body["grant_id"], "grant-1");
    // The hash is over the decoded payload, not over its base64 form in the envelope.
    EXPECT_EQ(body["payload_hash"], signing::sha256Hex(payload));

    // The set of keys has to match exactly, so one key too few and one too many are both refused.
    Json shortIntent = intent();
    shortIntent.erase("decision");
    Json longIntent = intent();
    longIntent["extra"] = 1;
    EXPECT_EQ(outcomeOf(signer->prepare(shortIntent)).message, QStringLiteral("Некорректный состав команды"));
    EXPECT_EQ(outcomeOf(signer->prepare(longIntent)).message, QStringLiteral("Некорректный состав команды"));
    const QString denied = QStringLiteral("Команда не разрешена для этого пульта");
    EXPECT_EQ(outcomeOf(signer->prepare(intent("dance"))).message, denied) << "outside the action map";
    EXPECT_EQ(outcomeOf(signer->prepare(intent("set_model"))).message, denied) << "not among the grant's actions";
}

TEST_F(PeerSignerTest, GrantWindowAndDamagedGrantStopSigning)
{
    requested(host);
    runSync(signer->adopt(host.packet(host.response("console-1", consoleKey, signedGrant(host, 1)))));
    const Json adopted = state();
    // Starts from the adopted state each time and signs again with the owner's seed, so the
    // signature stays valid and the window is the only thing that changes.
    auto withGrant = [&](qint64 notBefore, qint64 expires) {
        Json changed = adopted;
        changed["peer_grants"]["net-1|host-1"]["grant"] =
            signing::signObject(host.ownerSeed, host.grant("console-1", consoleKey, 1, notBefore, expires));
        save(changed);
    };
    // The command would expire at now + 45, just as the grant does, and is signed. With now + 44
    // it would outlive the grant by a second and is refused.
    withGrant(now - 10, now + 45);
    EXPECT_EQ(outcomeOf(signer->prepare(intent())).message, QString());
    withGrant(now - 10, now + 44);
    EXPECT_EQ(outcomeOf(signer->prepare(intent())).message, QStringLiteral("Команда не разрешена для этого пульта"));
    // One second too early: a grant that has not begun yet allows nothing.
    withGrant(now + 1, now + 3600);
    EXPECT_EQ(outcomeOf(signer->prepare(intent())).message, QStringLiteral("Команда не разрешена для этого пульта"));

    Json damaged = adopted;
    // Still valid base64, so the refusal comes from checking the signature and has its own
    // message, apart from that of an action not allowed.
    damaged["peer_grants"]["net-1|host-1"]["grant"]["signature"] = signing::base64Encode(std::string(64, 'x'));
    save(damaged);
    EXPECT_EQ(outcomeOf(signer->prepare(intent())).message, QStringLiteral("Разрешение владельца повреждено"));
}

TEST_F(PeerSignerTest, RestoredGrantsReplaceOnlyANewerGrantOfTheSameOwnerAndId)
{
    // A sound packet in every respect; it is refused because there is no earlier grant whose owner
    // could vouch for it.
    const Json restoredFirst = host.packet(host.response("console-1", consoleKey, signedGrant(host, 2)));
    EXPECT_EQ(outcomeOf(signer->adoptRestored(restoredFirst)).message,
              QStringLiteral("Для первого подключения нужен QR-код владельца"));

    requested(host);
    runSync(signer->adopt(host.packet(host.response("console-1", consoleKey, signedGrant(host, 2)))));
    runSync(signer->finishPending(QString::fromStdString(host.id)));
    const Json paired = state();

    // Here an equal revision is accepted without a change, whereas adopt() replaces the record.
    runSync(signer->adoptRestored(host.packet(host.response("console-1", consoleKey, signedGrant(host, 2)))));
    EXPECT_EQ(state(), paired) << "the same revision changes nothing";

    PairingHost stranger = host;
    stranger.ownerSeed = signing::randomBytes(32);
    // Revision 3 would be new enough, but the owner's signature has to match the owner of the
    // stored grant.
    EXPECT_EQ(outcomeOf(signer->adoptRestored(host.packet(host.response("console-1", consoleKey, signedGrant(stranger, 3))))).message,
              QStringLiteral("Восстановление не подписано прежним владельцем"));
    // The right owner and a newer revision, but a restored grant has to keep the id of the one it
    // replaces.
    EXPECT_EQ(outcomeOf(signer->adoptRestored(host.packet(host.response("console-1", consoleKey, signedGrant(host, 3, "grant-9"))))).message,
              QStringLiteral("Неверная привязка восстановленного разрешения"));
    EXPECT_EQ(state(), paired);

    Json newer = host.response("console-1", consoleKey, signedGrant(host, 3));
    Json packet = host.packet(newer);
    // Restoring rests on the owner's signature and the stored grant, not on an invitation's
    // secret, so the MAC has no say.
    packet["mac"] = "not checked";
    runSync(signer->adoptRestored(packet));
    EXPECT_EQ(state()["peer_grants"]["net-1|host-1"], newer);
}

TEST_F(PeerSignerTest, DispatchAlwaysRefusesAndNeverRunsTheEffect)
{
    requested(host);
    runSync(signer->adopt(host.packet(host.response("console-1", consoleKey, signedGrant(host, 1)))));
    // A properly signed command, so the refusal below can't be put down to a faulty envelope.
    const Json envelope = runSync(signer->prepare(intent()));
    bool ran = false;
    // Holds the address of the local flag, which outlives the call because outcomeOf() runs the
    // task to its end.
    SecurityIngress::Effect effect = std::bind(markRan, &ran);
    const Outcome outcome = outcomeOf(signer->dispatch(intent(), QString::fromStdString(envelope.dump()), effect));
    EXPECT_EQ(outcome.message, QStringLiteral("Этот пульт не является исполнителем AI-команд"));
    EXPECT_FALSE(ran);
}
