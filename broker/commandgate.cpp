/*
 * Builds signed command envelopes for this device and decides whether an arriving envelope may
 * run. prepare() turns the device's own intent into a grant signed with the owner seed and a
 * command signed with the device seed. admit() goes the other way: admissionCode() checks payload,
 * grant and command in that order, with grantCode() and commandCode() judging the decoded bodies,
 * and the store then records the command id. The key that admit() hands out is what finish() or
 * abandon() needs to set the command's state.
 */
#include "commandgate.h"

#include "brokerjson.h"
#include "security/canonicaljson.h"
#include "security/securityintent.h"
#include "security/signing.h"

namespace broker {

namespace sig = tessary::signing;

// Keeps a reference to the store, so the store must outlive the gate.
CommandGate::CommandGate(BrokerStore &store, std::function<long long()> clock)
    : _store(store)
    , _clock(std::move(clock))
{
}

Json CommandGate::prepare(const Json &request) const
{
    const Json intent = request.value("intent", Json());
    if (!tessary::isSecurityIntent(intent))
        return refuse("intent_invalid");
    const std::string network = text(intent, "network");
    if (!_store.hasNetwork(network))
        return refuse("network_unknown");
    // The device signs for itself alone, and target and id must be text because both go into the
    // signed bodies below.
    if (text(intent, "sender") != _store.device() || !intent["target"].is_string() || !intent["id"].is_string())
        return refuse("intent_not_own");
    const std::string action = intent["action"].is_string() ? intent["action"].get<std::string>() : std::string();
    const std::string grantAction = tessary::grantActionFor(action);
    if (grantAction.empty())
        return refuse("action_denied");

    // This device's own commands carry a grant that the network owner key held here
    // issues to the device itself; the receiving broker checks it like any other.
    const long long now = _clock();
    // At now = 10000 the grant ends at 13600, well past the command's own end at 10045, so the
    // command's shorter window is the one that counts.
    const Json grant = grantBody("self-" + _store.device(), 1, _store.device(), _store.deviceKey(), network,
                                 intent["target"].get<std::string>(), now - clockTolerance, now + 3600);

    // These exact bytes are hashed into the command and sent as the payload. admissionCode()
    // rebuilds them from the intent and compares, so both ends must produce the same canonical
    // form.
    const std::string payload = tessary::goJson(intent);
    Json command = Json::object();
    command["version"] = 1;
    command["kind"] = "command";
    command["network"] = network;
    command["id"] = intent["id"];
    command["subject"] = _store.device();
    command["target"] = intent["target"];
    command["grant_id"] = grant["id"];
    command["grant_revision"] = grant["revision"];
    command["action"] = grantAction;
    command["resource"] = "ai-workspace";
    command["epoch"] = 0;
    command["issued"] = now;
    // Must stay within the 60 seconds that commandCode() allows between issued and expires.
    command["expires"] = now + 45;
    command["payload_hash"] = sig::sha256Hex(payload);

    Json envelope = Json::object();
    envelope["request"] = Json::object();
    envelope["request"]["grant"] = sig::signObject(_store.ownerSeed(network), grant);
    envelope["request"]["command"] = sig::signObject(_store.deviceSeed(), command);
    envelope["payload"] = sig::base64Encode(payload);
    Json reply = allowed();
    reply["envelope"] = envelope;
    return reply;
}

// Sets `commandKey` on success alone; after a refusal the caller's string is as it was and there
// is no command to finish.
Json CommandGate::admit(const Json &request, std::string &commandKey)
{
    Json reply = Json::object();
    long long expires = 0;
    const Json intent = request.value("intent", Json());
    const std::string code = admissionCode(intent, request.value("envelope", Json()), expires);
    if (!code.empty()) {
        reply["admitted"] = false;
        reply["code"] = code;
        return reply;
    }
    // Network and sender are part of the key, so the same id from two senders counts as two
    // commands. An example is "command|net-a|dev-1|42".
    const std::string key = "command|" + text(intent, "network") + "|" + text(intent, "sender") + "|" + text(intent, "id");
    // Recorded after the other checks, so a refused envelope does not use up its id. The record
    // must outlast the command: with expires = 1045 and tolerance T, commandCode() accepts it
    // while now is below 1045 + T, and the id is kept until 1045 + 2T.
    if (!_store.recordCommand(key, expires + 2 * clockTolerance, _clock())) {
        reply["admitted"] = false;
        reply["code"] = "command_replayed";
        return reply;
    }
    commandKey = key;
    reply["admitted"] = true;
    return reply;
}

// Returns the first failing code, or "" after setting `expires`. The order matters: the grant's
// fields count only once the owner's signature holds, because the command is then verified with
// the subject_key taken from that grant.
std::string CommandGate::admissionCode(const Json &intent, const Json &envelope, long long &expires) const
{
    if (!tessary::isSecurityIntent(intent) || !intent["id"].is_string() || intent["id"].get<std::string>().empty()
        || !intent["sender"].is_string() || !intent["action"].is_string())
        return "intent_invalid";
    const std::string network = text(intent, "network");
    if (!_store.hasNetwork(network))
        return "network_unknown";
    if (text(intent, "target") != _store.device())
        return "target_mismatch";
    const Json request = envelope.is_object() ? envelope.value("request", Json()) : Json();
    if (!request.is_object() || !request.contains("grant") || !request.contains("command"))
        return "envelope_invalid";
    const auto payload = sig::base64Decode(text(envelope, "payload"));
    // The intent must equal the envelope's payload byte for byte. Together with the payload_hash
    // check below, this ties the signed command to exactly this intent.
    if (!payload || *payload != tessary::goJson(intent))
        return "payload_mismatch";
    if (!sig::verifyObject(request["grant"], _store.ownerKey(network)))
        return "grant_signature_invalid";
    const auto grantBody = sig::objectBody(request["grant"]);
    if (!grantBody)
        return "grant_signature_invalid";
    if (const std::string code = grantCode(intent, *grantBody); !code.empty())
        return code;
    if (!sig::verifyObject(request["command"], text(*grantBody, "subject_key")))
        return "command_signature_invalid";
    const auto body = sig::objectBody(request["command"]);
    if (!body)
        return "command_signature_invalid";
    if (const std::string code = commandCode(intent, *grantBody, *body); !code.empty())
        return code;
    if (text(*body, "payload_hash") != sig::sha256Hex(*payload))
        return "payload_mismatch";
    expires = integer(*body, "expires");
    return {};
}

std::string CommandGate::grantCode(const Json &intent, const Json &grant) const
{
    const long long now = _clock();
    const std::string sender = text(intent, "sender");
    if (integer(grant, "version") != 1 || text(grant, "kind") != "grant" || text(grant, "network") != text(intent, "network")
        || text(grant, "target") != _store.device() || text(grant, "subject") != sender
        || !isInteger(grant, "not_before") || !isInteger(grant, "expires") || !isInteger(grant, "revision"))
        return "grant_denied";
    // The tolerance applies to the start only: at now = 1000 a grant with expires 999 is refused,
    // one with 1000 still counts.
    if (integer(grant, "not_before") > now + clockTolerance || integer(grant, "expires") < now)
        return "grant_expired";
    if (!contains(grant["actions"], tessary::grantActionFor(text(intent, "action")))
        || !contains(grant.value("resources", Json()), "ai-workspace"))
        return "action_denied";
    // For the device's own commands no enrolment is looked up; the grant must carry this device's
    // key instead.
    if (sender == _store.device())
        return text(grant, "subject_key") == _store.deviceKey() ? std::string() : "peer_denied";
    // A peer's grant counts only while the enrolment it came from stands here.
    const auto entry = _store.grant(text(intent, "network"), sender);
    if (!entry)
        return "peer_not_enrolled";
    if (!(*entry).value("enabled", false))
        return "peer_revoked";
    // The grant must match the stored entry in id, revision and key. If the entry holds revision
    // 4, a correctly signed grant of revision 3 is refused, so replacing the entry retires older
    // grants.
    if (text(*entry, "id") != text(grant, "id") || (*entry).value("revision", -1LL) != integer(grant, "revision")
        || text(*entry, "public_key") != text(grant, "subject_key"))
        return "grant_superseded";
    return {};
}

std::string CommandGate::commandCode(const Json &intent, const Json &grant, const Json &body) const
{
    const long long now = _clock();
    if (integer(body, "version") != 1 || text(body, "kind") != "command" || text(body, "network") != text(intent, "network")
        || text(body, "id") != text(intent, "id") || text(body, "subject") != text(intent, "sender")
        || text(body, "target") != _store.device() || text(body, "grant_id") != text(grant, "id")
        || integer(body, "grant_revision") != integer(grant, "revision")
        || text(body, "action") != tessary::grantActionFor(text(intent, "action"))
        || text(body, "resource") != "ai-workspace" || !isInteger(body, "epoch") || integer(body, "epoch") != 0
        || !isInteger(body, "issued") || !isInteger(body, "expires"))
        return "command_denied";
    const long long issued = integer(body, "issued");
    const long long expires = integer(body, "expires");
    // With issued = 1000, expires may be 1001 to 1060; 1061 is refused as too long a window,
    // however valid the signature.
    if (expires <= issued || expires - issued > 60 || issued > now + clockTolerance)
        return "command_denied";
    if (expires + clockTolerance <= now)
        return "command_expired";
    return {};
}

// Expects the key from a successful admit(). Any report other than op "finish" with state
// "dispatched" marks the command "unknown" and yields no receipt.
Json CommandGate::finish(const Json &request, const std::string &commandKey)
{
    Json reply = Json::object();
    if (text(request, "op") != "finish" || text(request, "state") != "dispatched") {
        _store.setCommandState(commandKey, "unknown");
        reply["terminal"] = false;
        reply["code"] = "finish_invalid";
        return reply;
    }
    _store.setCommandState(commandKey, "dispatched");
    Json receipt = Json::object();
    receipt["kind"] = "dispatch-receipt";
    // Drops the leading "command|", so "command|net-a|dev-1|42" becomes "net-a|dev-1|42".
    receipt["command"] = commandKey.substr(commandKey.find('|') + 1);
    receipt["state"] = "dispatched";
    receipt["finished"] = _clock();
    reply["terminal"] = true;
    reply["receipt"] = receipt;
    return reply;
}

void CommandGate::abandon(const std::string &commandKey)
{
    _store.setCommandState(commandKey, "unknown");
}

} // namespace broker
