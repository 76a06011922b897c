/*
 * Runs signed commands through the security broker and checks which are admitted, how often their
 * effect runs and what the broker records. The fixture starts a broker for one host and network
 * and pairs a console with it. A test then builds an intent, wraps it in a signed envelope and
 * dispatches it with an effect that counts its runs. The result is judged by the kind of failure,
 * the run counter they share and, in places, the broker's command log on disk.
 */
#include "brokerharness.h"
#include "common/failure.h"
#include "consolepeer.h"
#include "security/securityadmissionfailure.h"

#include <gtest/gtest.h>
#include <functional>
#include <stdexcept>

using namespace tessary;
using namespace tessary::test;

namespace {

QCoro::Task<> countingEffect(int *runs)
{
    ++*runs;
    co_return;
}

QCoro::Task<> failingEffect(int *runs)
{
    ++*runs;
    throw Failure(QStringLiteral("эффект не удался"));
    // Never reached, but the keyword makes this function a coroutine: the exception is kept in the
    // task and reaches whoever awaits it, instead of leaving the call that creates the task.
    co_return;
}

// An effect that talks to the broker while its own dispatch connection is still open.
QCoro::Task<> statusEffect(LinuxSecurityIngress *ingress, int *runs)
{
    Json request = Json::object();
    request["op"] = "status";
    const Json reply = co_await ingress->sessionCall(request);
    // Counting only on the expected reply makes the counter prove that the nested call was
    // answered, not merely that the effect began.
    if (reply.value("resource_protocol", 0) == 1)
        ++*runs;
}

// What a dispatch ended in: nothing, or the admission failure's `dispatched` flag.
struct Outcome
{
    // With all three flags false and a message set, the command ended in a plain Failure, as
    // happens when the envelope's format is refused before the broker is asked.
    bool succeeded = false;
    bool admissionFailure = false;
    bool dispatched = false;
    QString message;
};

// Turns the ways a dispatch can end into one value, so that a test can check several of them in a
// row without handling exceptions itself.
Outcome dispatch(LinuxSecurityIngress &ingress, const Json &intent, std::optional<QString> envelope,
                 SecurityIngress::Effect effect)
{
    Outcome outcome;
    try {
        runSync(ingress.dispatch(intent, envelope, effect), 20000);
        outcome.succeeded = true;
    } catch (const SecurityAdmissionFailure &failure) {
        // This handler stands ahead of the one for Failure, so an admission failure keeps its flag
        // even where it is also a kind of Failure.
        outcome.admissionFailure = true;
        outcome.dispatched = failure.dispatched();
        outcome.message = failure.message();
    } catch (const Failure &failure) {
        outcome.message = failure.message();
    }
    return outcome;
}

QString text(const Json &envelope)
{
    return QString::fromStdString(envelope.dump());
}

class BrokerDispatch : public testing::Test
{
protected:
    void SetUp() override
    {
        // A failed start leaves SetUp here, so pairing is not tried without a broker.
        ASSERT_TRUE(broker.start("host-1", "net-1"));
        console = pairConsole(ingress, "net-1", "console-1");
    }

    // Each new command needs an id of its own: the broker remembers admitted ids by network and
    // sender, and a reused one is refused as a replay whatever the test meant to show.
    Json intentFor(const std::string &id, const std::string &sender = "console-1")
    {
        return securityIntent(runCommand(id), "net-1", sender, "host-1");
    }

    // Binds the address of the fixture's counter, so several dispatches in one test add up in the
    // same place.
    SecurityIngress::Effect counter() { return std::bind(countingEffect, &runs); }

    BrokerHarness broker;
    // Built from the broker's security member, so it must stay declared after the broker; members
    // are initialised in the order of declaration.
    LinuxSecurityIngress ingress{broker.security};
    ConsolePeer console;
    int runs = 0;
};

} // namespace

TEST_F(BrokerDispatch, AdmitsAPairedConsolesCommandAndRunsTheEffectOnce)
{
    const Json intent = intentFor("cmd-ok");
    const Outcome outcome = dispatch(ingress, intent, text(consoleEnvelope(console, intent, nowSeconds())), counter());
    EXPECT_TRUE(outcome.succeeded) << outcome.message.toStdString();
    EXPECT_EQ(runs, 1);
    const Json log = Json::parse(broker.temp.read(QStringLiteral("security-v1/commands.json")).toStdString());
    // The log's key joins the kind, network, sender and command id, so the same id from another
    // sender is a different entry.
    EXPECT_EQ(log["seen"]["command|net-1|console-1|cmd-ok"]["state"], "dispatched");
}

TEST_F(BrokerDispatch, RefusesChangedUnknownExpiredAndRepeatedCommands)
{
    const long long now = nowSeconds();
    struct Case
    {
        const char *name;
        Json intent;
        Json envelope;
        const char *code;
    };
    std::vector<Case> cases;

    // One changed byte of the relayed command after it was signed.
    Json signedIntent = intentFor("cmd-changed");
    Json changed = signedIntent;
    changed["text"] = "сделай <это>!";
    cases.push_back({"changed byte", changed, consoleEnvelope(console, signedIntent, now), "payload_mismatch"});

    // A console whose grant was not issued by this host's owner key.
    ConsolePeer stranger = console;
    stranger.seed = sig::randomBytes(32);
    // The body stays the paired console's apart from the subject, and is then signed with a random
    // key that is kept nowhere. The broker therefore stops at the grant's signature.
    Json strangerGrant = console.grantBody;
    strangerGrant["subject"] = "console-2";
    stranger.grant = sig::signObject(sig::randomBytes(32), strangerGrant);
    const Json strangerIntent = intentFor("cmd-stranger", "console-2");
    cases.push_back({"unknown peer", strangerIntent, consoleEnvelope(stranger, strangerIntent, now), "grant_signature_invalid"});

    // The right grant, but the command signed with another key.
    ConsolePeer impostor = console;
    // Only the seed changes and the real grant stays, so the grant's check passes and the
    // command's own signature is what fails.
    impostor.seed = sig::randomBytes(32);
    const Json impostorIntent = intentFor("cmd-impostor");
    cases.push_back({"other key", impostorIntent, consoleEnvelope(impostor, impostorIntent, now), "command_signature_invalid"});

    const Json expiredIntent = intentFor("cmd-expired");
    // The envelope is made as of 400 seconds ago, so it is correctly signed but its time has run
    // out.
    cases.push_back({"expired", expiredIntent, consoleEnvelope(console, expiredIntent, now - 400), "command_expired"});

    // Here and in the next case the envelope is signed over the very intent that is sent, so
    // payload and signature agree and only the named network or target is wrong.
    Json otherNetwork = securityIntent(runCommand("cmd-net"), "net-2", "console-1", "host-1");
    cases.push_back({"other network", otherNetwork, consoleEnvelope(console, otherNetwork, now), "network_unknown"});

    Json otherTarget = securityIntent(runCommand("cmd-target"), "net-1", "console-1", "host-2");
    cases.push_back({"other target", otherTarget, consoleEnvelope(console, otherTarget, now), "target_mismatch"});

    // Each case goes first to the broker directly, since its raw reply carries the exact code,
    // then through dispatch, which must report an admission failure with nothing dispatched.
    for (const Case &c : cases) {
        Json raw = Json::object();
        raw["op"] = "dispatch";
        raw["intent"] = c.intent;
        raw["envelope"] = c.envelope;
        // A raw request is one line of JSON ended by a newline.
        const Json refusal = Json::parse(broker.exchange(QByteArray::fromStdString(raw.dump() + "\n")).toStdString());
        EXPECT_EQ(refusal["admitted"], false) << c.name;
        EXPECT_EQ(refusal["code"], c.code) << c.name;
        const Outcome outcome = dispatch(ingress, c.intent, text(c.envelope), counter());
        EXPECT_TRUE(outcome.admissionFailure) << c.name;
        EXPECT_FALSE(outcome.dispatched) << c.name;
    }
    EXPECT_EQ(runs, 0);

    const Json intent = intentFor("cmd-twice");
    const QString envelope = text(consoleEnvelope(console, intent, now));
    EXPECT_TRUE(dispatch(ingress, intent, envelope, counter()).succeeded);
    // The first dispatch used up the id. The raw request shows the reason for the refusal, and the
    // dispatch after it shows that the effect does not run again.
    Json raw = Json::object();
    raw["op"] = "dispatch";
    raw["intent"] = intent;
    raw["envelope"] = Json::parse(envelope.toStdString());
    EXPECT_EQ(Json::parse(broker.exchange(QByteArray::fromStdString(raw.dump() + "\n")).toStdString())["code"],
              "command_replayed");
    const Outcome repeated = dispatch(ingress, intent, envelope, counter());
    EXPECT_TRUE(repeated.admissionFailure);
    EXPECT_FALSE(repeated.dispatched);
    EXPECT_EQ(runs, 1);
}

TEST_F(BrokerDispatch, RevokedPeerIsRefusedUntilEnrolledAgain)
{
    Json revoke = Json::object();
    revoke["op"] = "peer.revoke";
    revoke["network"] = "net-1";
    revoke["peer"] = "console-1";
    EXPECT_EQ(brokerCall(ingress, revoke)["allowed"], true);
    const Json intent = intentFor("cmd-revoked");
    EXPECT_TRUE(dispatch(ingress, intent, text(consoleEnvelope(console, intent, nowSeconds())), counter()).admissionFailure);

    // Revoking a peer that was never enrolled is answered with a code of its own, not with silent
    // success.
    revoke["peer"] = "never-paired";
    EXPECT_EQ(brokerCall(ingress, revoke)["code"], "peer_not_enrolled");

    // Enrolled again: the grant keeps its id and gets a higher revision; the old one is dead.
    ConsolePeer again = pairConsole(ingress, "net-1", "console-1");
    EXPECT_EQ(again.grantBody["id"], console.grantBody["id"]);
    EXPECT_EQ(again.grantBody["revision"].get<int>(), console.grantBody["revision"].get<int>() + 1);
    // A new id is used with the old grant, so the refusal cannot come from the replay check.
    const Json stale = intentFor("cmd-stale-grant");
    EXPECT_TRUE(dispatch(ingress, stale, text(consoleEnvelope(console, stale, nowSeconds())), counter()).admissionFailure);
    const Json fresh = intentFor("cmd-fresh-grant");
    EXPECT_TRUE(dispatch(ingress, fresh, text(consoleEnvelope(again, fresh, nowSeconds())), counter()).succeeded);
    // Of the three commands only the one under the new grant ran its effect.
    EXPECT_EQ(runs, 1);
}

TEST_F(BrokerDispatch, OtherExchangesRunWhileADispatchWaitsForItsEffect)
{
    const Json intent = intentFor("cmd-busy");
    // The effect asks for the broker's status while its own dispatch is still open. A broker that
    // served one connection at a time would leave each waiting for the other.
    const Outcome outcome = dispatch(ingress, intent, text(consoleEnvelope(console, intent, nowSeconds())),
                                     std::bind(statusEffect, &ingress, &runs));
    EXPECT_TRUE(outcome.succeeded) << outcome.message.toStdString();
    EXPECT_EQ(runs, 1);
}

TEST_F(BrokerDispatch, AdmittedIdsSurviveARestart)
{
    const Json intent = intentFor("cmd-restart");
    const QString envelope = text(consoleEnvelope(console, intent, nowSeconds()));
    EXPECT_TRUE(dispatch(ingress, intent, envelope, counter()).succeeded);
    broker.stop();
    ASSERT_TRUE(broker.start(QString()));
    // The very same envelope is sent again, so the refusal depends on the id having been stored
    // before the stop, not just held in memory.
    const Outcome repeated = dispatch(ingress, intent, envelope, counter());
    EXPECT_TRUE(repeated.admissionFailure);
    EXPECT_FALSE(repeated.dispatched);
    EXPECT_EQ(runs, 1);
}

TEST_F(BrokerDispatch, FailingEffectIsDispatchedAndLeftUnknown)
{
    const Json intent = intentFor("cmd-fails");
    const Outcome outcome = dispatch(ingress, intent, text(consoleEnvelope(console, intent, nowSeconds())),
                                     std::bind(failingEffect, &runs));
    EXPECT_TRUE(outcome.admissionFailure);
    // The flag tells the caller that the command was admitted and its effect begun, so this
    // failure must not be taken for a refusal that changed nothing.
    EXPECT_TRUE(outcome.dispatched);
    EXPECT_EQ(runs, 1);
    // No "finish" was sent: the broker records that the outcome is not known.
    ASSERT_TRUE(spinUntil([&] {
        // The log is read afresh on each try, because the broker may write the new state only
        // after the dispatch has already returned here.
        const Json log = Json::parse(broker.temp.read(QStringLiteral("security-v1/commands.json")).toStdString());
        return log["seen"]["command|net-1|console-1|cmd-fails"]["state"] == "unknown";
    }, 5000));
}

TEST_F(BrokerDispatch, EnvelopeFormatIsCheckedBeforeAnyConnection)
{
    const Json intent = intentFor("cmd-format");
    Outcome outcome = dispatch(ingress, intent, std::nullopt, counter());
    EXPECT_FALSE(outcome.admissionFailure);
    EXPECT_EQ(outcome.message, QStringLiteral("Нужна подпись доверенного устройства. Обновите и привяжите пульт."));

    // The text around the padding takes 8 characters, 6 before and 2 after, which brings the
    // envelope to exactly the 200000 allowed.
    const QString padding(200000 - 8, QLatin1Char('a'));
    const QString exact = QStringLiteral("{\"x\":\"") + padding + QStringLiteral("\"}");
    ASSERT_EQ(exact.size(), 200000);
    outcome = dispatch(ingress, intent, exact, counter());
    EXPECT_TRUE(outcome.admissionFailure) << "parsed and refused by the broker";
    EXPECT_FALSE(outcome.dispatched);

    // A trailing space leaves the JSON valid, so only the length, now 200001, can be the cause.
    // The message is the same as for a missing envelope.
    outcome = dispatch(ingress, intent, exact + QLatin1Char(' '), counter());
    EXPECT_FALSE(outcome.admissionFailure);
    EXPECT_EQ(outcome.message, QStringLiteral("Нужна подпись доверенного устройства. Обновите и привяжите пульт."));

    // Valid JSON that is not an object gets the message for a malformed signature, not the one for
    // a missing envelope.
    outcome = dispatch(ingress, intent, QStringLiteral("[1,2]"), counter());
    EXPECT_EQ(outcome.message, QStringLiteral("Некорректная подпись команды"));
    outcome = dispatch(ingress, intent, QStringLiteral("{not json"), counter());
    EXPECT_FALSE(outcome.admissionFailure);
    EXPECT_EQ(runs, 0);
}

TEST_F(BrokerDispatch, HostsOwnPreparedCommandIsAdmitted)
{
    // The sender is the host itself, the one sender for which the broker signs a command.
    const Json intent = securityIntent(runCommand("cmd-self"), "net-1", "host-1", "host-1");
    const Json envelope = runSync(ingress.prepare(intent), 20000);
    EXPECT_EQ(envelope["request"]["command"].size(), 2u);
    const Json body = *sig::objectBody(envelope["request"]["command"]);
    EXPECT_EQ(body["expires"].get<long long>() - body["issued"].get<long long>(), 45);
    // The hash covers the decoded payload bytes, not their base64 text.
    EXPECT_EQ(body["payload_hash"], sig::sha256Hex(*sig::base64Decode(envelope["payload"].get<std::string>())));
    EXPECT_TRUE(dispatch(ingress, intent, text(envelope), counter()).succeeded);

    // This console is paired and could send the command itself, yet the host may not sign in its
    // name.
    const Json foreign = securityIntent(runCommand("cmd-foreign"), "net-1", "console-1", "host-1");
    try {
        runSync(ingress.prepare(foreign), 20000);
        // Reached only if prepare returns normally; without it a wrongly signed command would let
        // the test pass.
        ADD_FAILURE() << "a command of another sender was signed";
    } catch (const Failure &failure) {
        EXPECT_EQ(failure.message(), QStringLiteral("Подпись не подготовлена: intent_not_own"));
    }
}
