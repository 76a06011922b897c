/*
 * Answers the broker's requests: each names an operation, is checked against the store and the
 * clock, and gets a reply that is either allowed or refused with a code. Pairing runs through
 * networkAdd, which makes the owner key, peerInvite, which stores a secret and puts it in a link,
 * and peerEnroll, which checks a request made with that secret and records a grant. The desktop
 * operations then rely on that grant through peerKey, until it expires or peerRevoke disables it.
 * Admission and its follow-up calls are handed to the gate, which works on the same store and
 * clock.
 */
#include "brokerops.h"

#include "brokerjson.h"

#include "common/boundedjson.h"
#include "security/canonicaljson.h"
#include "security/signing.h"

#include <algorithm>
#include <regex>

namespace broker {

namespace sig = tessary::signing;

namespace {

constexpr long long invitationLifetime = 600; // a console accepts at most 660 seconds
// 31,536,000 seconds from the enrolment; peerKey refuses the peer after that until it enrols
// again.
constexpr long long grantLifetime = 365LL * 24 * 3600;
constexpr size_t replyLimit = 524288;

// The order counts: hasExactKeys compares by position, so both the sender's and the receiver's
// intents must list their keys like this.
const char *const desktopKeys[] = {"version", "kind", "network", "sender", "target",
                                   "id",      "action", "value", "issued", "expires"};

bool isId(const std::string &value)
{
    // The '|' that joins the parts of a command key in desktopOpen is not among these characters.
    static const std::regex pattern("^[A-Za-z0-9_-]{1,100}$");
    return std::regex_match(value, pattern);
}

bool isSlotName(const std::string &value)
{
    // The whole key must match, so neither a path separator nor a slot of another form reaches the
    // store.
    static const std::regex pattern("^velmiran-device-v1-[0-9a-f]{64}\\.(state|seed)$");
    return std::regex_match(value, pattern);
}

std::string hexId(size_t bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Two digits a byte: hexId(16) gives the 32 characters that peerEnroll's pattern expects. The
    // unsigned type keeps c >> 4 within 0 to 15 for bytes above 127.
    for (unsigned char c : sig::randomBytes(bytes)) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// The policy's record of a peer's current grant, which admission compares with.
Json grantEntry(const Json &grant, const Json &invitationId)
{
    Json entry = Json::object();
    entry["enabled"] = true;
    entry["actions"] = grant["actions"];
    entry["resources"] = grant["resources"];
    entry["id"] = grant["id"];
    entry["revision"] = grant["revision"];
    // The grant's subject_key is stored under another name, and peerKey looks for it as
    // public_key. It also reads enabled, not_before and expires from this entry, so a renamed key
    // must change in both places.
    entry["public_key"] = grant["subject_key"];
    entry["not_before"] = grant["not_before"];
    entry["expires"] = grant["expires"];
    entry["invitation"] = invitationId;
    return entry;
}

// A resource command names one of the three resource actions, carries its arguments as
// text and an id of the one form the executing host may use as a journal name.
bool resourceCommand(const Json &intent)
{
    // Call this after hasExactKeys, as both callers do: intent is const, and looking up "value"
    // needs the key to exist.
    static const std::regex idPattern("^resource-[A-Za-z0-9_-]{24}$");
    const std::string action = text(intent, "action");
    return std::regex_match(text(intent, "id"), idPattern) && intent["value"].is_string()
        && (action == "file.resources" || action == "file.list" || action == "voice.play");
}

bool hasExactKeys(const Json &object, const char *const *keys, size_t count)
{
    // The equal size keeps index inside the array below. The same keys in another order are
    // refused: an intent that starts with "kind" fails at index 0, where "version" is due.
    if (!object.is_object() || object.size() != count)
        return false;
    size_t index = 0;
    for (auto it = object.begin(); it != object.end(); ++it, ++index) {
        if (it.key() != keys[index])
            return false;
    }
    return true;
}

// A short-lived signed context: whole seconds, at most 60 apart, around now.
bool timelyContext(const Json &context, long long now)
{
    if (!isInteger(context, "issued") || !isInteger(context, "expires"))
        return false;
    const long long issued = integer(context, "issued");
    const long long expires = integer(context, "expires");
    // The tolerance widens both ends. A context issued at 1000 and expiring at 1060 is accepted
    // while the clock reads 880 to 1179: at 879 it was issued more than 120 seconds ahead, at 1180
    // it expired 120 seconds ago.
    return issued > 0 && issued < expires && expires - issued <= 60 && issued <= now + clockTolerance
        && expires > now - clockTolerance;
}

} // namespace

// The clock is copied into _clock, not moved, because the gate is given it as well; both then
// judge times alike.
BrokerOps::BrokerOps(BrokerStore &store, std::function<long long()> clock)
    : _store(store)
    , _clock(clock)
    , _gate(store, clock)
{
}

Json BrokerOps::admit(const Json &request, std::string &commandKey)
{
    return _gate.admit(request, commandKey);
}

Json BrokerOps::finish(const Json &request, const std::string &commandKey)
{
    return _gate.finish(request, commandKey);
}

void BrokerOps::abandon(const std::string &commandKey)
{
    _gate.abandon(commandKey);
}

Json BrokerOps::answer(const Json &request)
{
    // A request that is not an object yields "" here and ends as unknown_op. The handlers can
    // therefore count on an object, which value() needs, since it throws on any other type.
    const std::string op = text(request, "op");
    if (op == "status")
        return status();
    if (op == "vault.read")
        return vaultRead(request);
    if (op == "vault.write")
        return vaultWrite(request);
    if (op == "remembered.proof")
        return rememberedProof(request);
    if (op == "session.proof")
        return sessionProof(request);
    if (op == "network.add")
        return networkAdd(request);
    if (op == "peer.invite")
        return peerInvite(request);
    if (op == "peer.enroll")
        return peerEnroll(request);
    if (op == "peer.revoke")
        return peerRevoke(request);
    if (op == "peer.public")
        return peerPublic(request);
    if (op == "desktop.prepare")
        return desktopPrepare(request);
    if (op == "desktop.open")
        return desktopOpen(request);
    if (op == "desktop.result")
        return desktopResult(request);
    if (op == "prepare")
        return _gate.prepare(request);
    return refuse("unknown_op");
}

Json BrokerOps::status() const
{
    Json reply = allowed();
    reply["resource_protocol"] = 1;
    reply["remembered_protocol"] = 1;
    reply["session_protocol"] = 1;
    // The name and key that contexts must carry: sessionProof compares with the first,
    // rememberedProof with the second.
    reply["device"] = _store.device();
    reply["device_key"] = _store.deviceKey();
    reply["networks"] = _store.networkIds();
    return reply;
}

// The owner key of a network, made here when this broker holds none yet: what the
// installer's "--add-network" does, for a broker that serves meanwhile (this computer's
// relay asks it once the account's first device, this one, has signed in).
Json BrokerOps::networkAdd(const Json &request)
{
    const std::string network = text(request, "network");
    if (!isId(network))
        return refuse("invalid_network");
    // The limit is tested for a new network alone, so asking again for a known one returns its
    // existing owner key even when the broker is full.
    if (!_store.hasNetwork(network)) {
        if (_store.networkIds().size() >= kNetworkLimit)
            return refuse("too_many_networks");
        _store.addNetwork(network);
    }
    Json reply = allowed();
    reply["network"] = network;
    reply["owner_key"] = _store.ownerKey(network);
    return reply;
}

Json BrokerOps::vaultRead(const Json &request) const
{
    const std::string key = text(request, "key");
    if (!isSlotName(key))
        return refuse("invalid_slot");
    Json reply = allowed();
    // An empty slot is still an allowed reply, without "value", which tells it apart from a stored
    // empty text and from a refusal.
    if (const auto value = _store.vaultRead(key))
        reply["value"] = *value;
    return reply;
}

Json BrokerOps::vaultWrite(const Json &request)
{
    const std::string key = text(request, "key");
    if (!isSlotName(key))
        return refuse("invalid_slot");
    if (!request.contains("value") || !request["value"].is_string())
        return refuse("invalid_value");
    // A value that could not be read back in one reply line is refused now, not later.
    Json probe = allowed();
    // The probe has the shape of vaultRead's reply, so JSON escaping and the other keys count too,
    // and the 1 added below is for the line end. A dump of 524287 bytes passes and one of 524288
    // is refused.
    probe["value"] = request["value"];
    if (probe.dump().size() + 1 > replyLimit)
        return refuse("value_too_large");
    _store.vaultWrite(key, request["value"].get<std::string>());
    return allowed();
}

Json BrokerOps::rememberedProof(const Json &request) const
{
    const Json context = request.value("remembered", Json());
    // The same device seed also signs session contexts, desktop commands and resource results in
    // this class. Testing the kind in each operation keeps a caller from getting one sort of
    // object signed through the operation meant for another.
    if (!context.is_object() || text(context, "kind") != "remembered-session"
        || text(context, "public_key") != _store.deviceKey())
        return refuse("remembered_context_denied");
    if (!timelyContext(context, _clock()))
        return refuse("remembered_context_expired");
    Json reply = allowed();
    reply["proof"] = sig::signObject(_store.deviceSeed(), context);
    return reply;
}

Json BrokerOps::sessionProof(const Json &request) const
{
    const Json context = request.value("session", Json());
    if (!context.is_object() || text(context, "kind") != "session" || text(context, "device") != _store.device()
        || !_store.hasNetwork(text(context, "network")))
        return refuse("session_context_denied");
    Json reply = allowed();
    reply["public_key"] = _store.deviceKey();
    reply["proof"] = sig::signObject(_store.deviceSeed(), context);
    return reply;
}

Json BrokerOps::peerInvite(const Json &request)
{
    const std::string network = text(request, "network");
    if (!_store.hasNetwork(network))
        return refuse("network_unknown");
    Json invitation = Json::object();
    invitation["version"] = 1;
    invitation["id"] = hexId(16);
    // This secret leaves in the link and is the HMAC key for both the peer's request and the
    // broker's response.
    invitation["secret"] = sig::base64Encode(sig::randomBytes(32));
    invitation["network"] = network;
    invitation["target"] = _store.device();
    invitation["owner_key"] = _store.ownerKey(network);
    invitation["device_key"] = _store.deviceKey();
    invitation["expires"] = _clock() + invitationLifetime;
    Json record = Json::object();
    // The invitation sits inside a record of its own, so that enrollPacket can add the peer, the
    // request and the response without altering what the link carried.
    record["invitation"] = invitation;
    record["created"] = _clock();
    _store.putInvitation(invitation["id"].get<std::string>(), record);
    Json reply = allowed();
    reply["link"] = "velmiran://pair?data=" + sig::base64UrlEncode(tessary::goJson(invitation));
    return reply;
}

Json BrokerOps::peerEnroll(const Json &request)
{
    const Json packet = request.value("pair", Json());
    const std::string bodyText = text(packet, "body");
    const auto mac = sig::base64DecodeEither(text(packet, "mac"));
    const auto bodyBytes = sig::base64DecodeEither(bodyText);
    if (!mac || !bodyBytes)
        return refuse("pair_request_invalid");
    // The body has to be parsed before its MAC can be checked, because the invitation id inside it
    // tells which secret to use. Until the MAC matches, nothing else in the body is acted on.
    const Json body = tessary::parseBoundedJson(*bodyBytes);
    const std::string invitationId = text(body, "invitation");
    static const std::regex idPattern("^[a-f0-9]{32}$");
    if (!body.is_object() || !std::regex_match(invitationId, idPattern))
        return refuse("pair_request_invalid");
    const auto record = _store.invitation(invitationId);
    if (!record || !(*record)["invitation"].is_object())
        return refuse("invitation_unknown");
    const Json &invitation = (*record)["invitation"];
    const auto secret = sig::base64Decode(text(invitation, "secret"));
    // The MAC covers the base64 text as it was sent, not the decoded bytes, so a peer must compute
    // it over that same text. The constant-time comparison does not reveal how many leading bytes
    // matched.
    if (!secret || !sig::constantTimeEqual(sig::hmacSha256(*secret, bodyText), *mac))
        return refuse("pair_mac_invalid");
    // An invitation made at 1000 expires at 1600 and is accepted up to 1599. This comes before
    // enrollPacket, so a repeated request whose answer was lost is also refused once the time is
    // up.
    if (integer(invitation, "expires") <= _clock())
        return refuse("invitation_expired");
    return enrollPacket(*record, body, packet);
}

// Expects peerEnroll to have checked the MAC and the expiry, and does not check them again. A
// "response" in the record is what marks the invitation as used.
Json BrokerOps::enrollPacket(const Json &record, const Json &requestBody, const Json &packet)
{
    const Json &invitation = record["invitation"];
    const std::string network = text(invitation, "network");
    const std::string peer = text(requestBody, "peer");
    const auto existing = _store.grant(network, peer);
    if (record.contains("response")) {
        // The same request again (its answer was lost) gets the same answer while that
        // grant still stands; anything else on a used invitation is refused.
        const bool same = record.value("request", Json()) == packet && existing && (*existing).value("enabled", false)
            && (*existing).value("invitation", std::string()) == text(invitation, "id");
        // The grant must still name this invitation: once the peer is revoked, or enrolled again
        // through another invitation, the stored answer describes a grant that no longer stands.
        if (!same)
            return refuse("invitation_used");
        Json reply = allowed();
        reply["pair"] = record["response"];
        return reply;
    }
    const auto publicKey = sig::base64Decode(text(requestBody, "public_key"));
    // A peer cannot take this device's own name, because peerKey answers that name with the
    // device's key before it looks at any grant. The public key must decode to exactly 32 bytes.
    if (integer(requestBody, "version") != 1 || text(requestBody, "kind") != "pair-request"
        || text(requestBody, "network") != network || text(requestBody, "target") != _store.device() || !isId(peer)
        || peer == _store.device() || !publicKey || publicKey->size() != 32 || !_store.hasNetwork(network))
        return refuse("pair_request_invalid");

    // Enrolling a known peer again keeps its grant id and raises the revision, so that
    // the earlier grant stops being admitted.
    const long long now = _clock();
    const std::string id = existing ? (*existing).value("id", std::string()) : "grant-" + hexId(12);
    // A first enrolment gets 1 and a peer at 3 gets 4. A revoked peer's entry stays in the store,
    // so its count goes on from there too.
    const long long revision = existing ? (*existing).value("revision", 0LL) + 1 : 1;
    // The start is set back by the tolerance, so that a host whose clock runs up to 120 seconds
    // slow does not find the grant not yet valid. Enrolled at 1000000, it runs from 999880 to
    // 32536000.
    const Json grant = grantBody(id, revision, peer, text(requestBody, "public_key"), network, _store.device(),
                                 now - clockTolerance, now + grantLifetime);

    Json response = Json::object();
    response["version"] = 1;
    response["kind"] = "pair-response";
    response["invitation"] = invitation["id"];
    response["network"] = network;
    response["target"] = _store.device();
    response["peer"] = peer;
    response["public_key"] = grant["subject_key"];
    response["owner_key"] = _store.ownerKey(network);
    response["device_key"] = _store.deviceKey();
    // Signed with the network's owner key, unlike the response around it, which is authenticated
    // by the invitation's secret.
    response["grant"] = sig::signObject(_store.ownerSeed(network), grant);
    const std::string responseText = sig::base64Encode(tessary::goJson(response));
    Json responsePacket = Json::object();
    responsePacket["body"] = responseText;
    // The secret is dereferenced without a test because peerEnroll has already decoded this same
    // text. As with the request, the MAC is taken over the base64 text.
    responsePacket["mac"] = sig::base64Encode(
        sig::hmacSha256(*sig::base64Decode(text(invitation, "secret")), responseText));

    // The grant goes in before the invitation is marked used. If the second write fails, the same
    // request can enrol again, at a higher revision; in the other order a used invitation could be
    // left without its grant, and the retry would be refused.
    _store.putGrant(network, peer, grantEntry(grant, invitation["id"]));
    Json used = record;
    used["peer"] = peer;
    used["request"] = packet;
    used["response"] = responsePacket;
    _store.putInvitation(invitation["id"].get<std::string>(), used);

    Json reply = allowed();
    reply["pair"] = responsePacket;
    return reply;
}

Json BrokerOps::peerRevoke(const Json &request)
{
    const std::string network = text(request, "network");
    const std::string peer = text(request, "peer");
    if (!_store.hasNetwork(network))
        return refuse("network_unknown");
    auto entry = _store.grant(network, peer);
    if (!entry)
        return refuse("peer_not_enrolled");
    (*entry)["enabled"] = false;
    // The entry is kept, disabled, so that a later enrolment finds its id and revision. Revoking
    // twice is allowed and changes nothing more.
    _store.putGrant(network, peer, *entry);
    return allowed();
}

// Returns the key, or "" with the reason in code. The device itself needs no grant, but the
// network must be known even then.
std::string BrokerOps::peerKey(const std::string &network, const std::string &peer, std::string &code) const
{
    if (!_store.hasNetwork(network)) {
        code = "network_unknown";
        return {};
    }
    if (peer == _store.device())
        return _store.deviceKey();
    const auto entry = _store.grant(network, peer);
    if (!entry) {
        code = "peer_not_enrolled";
        return {};
    }
    if (!(*entry).value("enabled", false)) {
        code = "desktop_peer_denied";
        return {};
    }
    // The enrolment counts only within the validity of the grant it gave.
    const long long now = _clock();
    // The integer tests matter because a missing not_before would read as 0 and pass. The
    // tolerance applies to the start alone: a grant expiring at 5000 still counts at 5000 and is
    // refused at 5001.
    if (!isInteger(*entry, "not_before") || !isInteger(*entry, "expires")
        || integer(*entry, "not_before") > now + clockTolerance || integer(*entry, "expires") < now) {
        code = "grant_expired";
        return {};
    }
    const std::string key = text(*entry, "public_key");
    if (key.empty())
        code = "peer_key_not_locally_proven";
    return key;
}

Json BrokerOps::peerPublic(const Json &request) const
{
    std::string code;
    const std::string key = peerKey(text(request, "network"), text(request, "peer"), code);
    if (key.empty())
        return refuse(code);
    Json reply = allowed();
    reply["public_key"] = key;
    return reply;
}

Json BrokerOps::desktopPrepare(const Json &request) const
{
    const Json intent = request.value("desktop", Json());
    const long long now = _clock();
    // hasExactKeys comes first, since resourceCommand depends on it. No tolerance applies to the
    // expiry here: at 1000, an intent issued at 990 and expiring at 1050 is signed, while one
    // expiring at 1000 is refused.
    if (!hasExactKeys(intent, desktopKeys, std::size(desktopKeys)) || integer(intent, "version") != 1
        || text(intent, "kind") != "desktop-command" || text(intent, "sender") != _store.device()
        || !resourceCommand(intent) || !isInteger(intent, "issued") || !isInteger(intent, "expires") || integer(intent, "expires") <= now
        || integer(intent, "expires") - integer(intent, "issued") > 60)
        return refuse("desktop_intent_invalid");
    std::string code;
    // The key itself is not used; finding one shows that the target is enrolled and its grant
    // valid. Reasons other than an unknown network are folded into one code.
    if (peerKey(text(intent, "network"), text(intent, "target"), code).empty())
        return refuse(code == "network_unknown" ? code : "peer_key_not_locally_proven");
    Json reply = allowed();
    reply["signed"] = sig::signObject(_store.deviceSeed(), intent);
    return reply;
}

Json BrokerOps::desktopOpen(const Json &request)
{
    const std::string network = text(request, "network");
    const std::string peer = text(request, "peer");
    std::string code;
    // The key is looked up by the network and peer of the request, not by what the envelope
    // claims, and the signed body must then name the same two.
    const std::string key = peerKey(network, peer, code);
    if (key.empty())
        return refuse(code);
    const Json envelope = request.value("signed", Json());
    if (!sig::verifyObject(envelope, key))
        return refuse("desktop_signature_invalid");
    const auto intent = sig::objectBody(envelope);
    const long long now = _clock();
    if (!intent || !hasExactKeys(*intent, desktopKeys, std::size(desktopKeys)) || integer(*intent, "version") != 1
        || text(*intent, "kind") != "desktop-command" || text(*intent, "network") != network
        || text(*intent, "sender") != peer || text(*intent, "target") != _store.device()
        || !resourceCommand(*intent))
        return refuse("desktop_intent_invalid");
    // The sender's clock dated this command, so it is judged with the tolerance, unlike in
    // desktopPrepare.
    if (!timelyContext(*intent, now))
        return refuse("desktop_expired");
    const std::string commandKey = "desktop|" + network + "|" + peer + "|" + text(*intent, "id");
    // Recording comes last, so a command refused above does not use up its id. The time handed
    // over outlasts acceptance: a command expiring at 1060 is timely up to 1179, and its record is
    // dated 1300.
    if (!_store.recordCommand(commandKey, integer(*intent, "expires") + 2 * clockTolerance, now))
        return refuse("desktop_replayed");
    Json reply = allowed();
    reply["desktop"] = *intent;
    return reply;
}

Json BrokerOps::desktopResult(const Json &request) const
{
    const Json result = request.value("resource_result", Json());
    // The reply goes out under this device's signature, so a result naming another sender is
    // refused and not signed.
    if (!result.is_object() || text(result, "kind") != "resource-result" || text(result, "sender") != _store.device())
        return refuse("resource_result_invalid");
    Json reply = allowed();
    reply["signed"] = sig::signObject(_store.deviceSeed(), result);
    return reply;
}

} // namespace broker
