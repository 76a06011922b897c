/*
 * Pairing runs from the broker's invitation link through a MAC-protected pair request to an
 * enrolment reply holding the grant. ConsolePeer keeps what each stage produced, above all the
 * seed, because the key enrolled at pairing must be the one that later signs commands. Envelopes
 * then combine that grant with a signed body bound to the intent by a hash.
 */
#pragma once

// The console's side of a pairing and of a signed command, written out plainly so that
// tests can drive the broker the way a paired console does.

#include "common/json.h"
#include "runsync.h"
#include "security/canonicaljson.h"
#include "security/linuxsecurityingress.h"
#include "security/securityintent.h"
#include "security/signing.h"

#include <QUrl>
#include <QUrlQuery>
#include <chrono>

namespace tessary::test {

namespace sig = tessary::signing;

inline long long nowSeconds()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Each default-constructed peer gets its own random seed. A copy shares the seed and is therefore
// the same console to the broker.
struct ConsolePeer
{
    std::string seed = sig::randomBytes(32);
    std::string peer = "console-1";
    Json invitation;
    Json packet;
    Json response;
    Json grant;
    // The decoded content of grant; command bodies take the grant's id and revision from here,
    // while the signed grant itself is sent untouched.
    Json grantBody;

    std::string publicKey() const { return sig::base64Encode(sig::publicKeyFromSeed(seed)); }
};

// The invitation is base64url JSON in the link's "data" query item. Call this only on a reply that
// carries a link, as the decoded value is dereferenced directly.
inline Json decodeLink(const Json &reply)
{
    const QUrl url(QString::fromStdString(reply.value("link", std::string())));
    const QString data = QUrlQuery(url).queryItemValue(QStringLiteral("data"));
    return Json::parse(*sig::base64UrlDecode(data.toStdString()));
}

// The secret is used as the MAC key and is not copied into the body, so the packet shows knowledge
// of the invitation without revealing it.
inline Json pairRequestPacket(const Json &invitation, const std::string &peer, const std::string &publicKey)
{
    Json body = Json::object();
    body["version"] = 1;
    body["kind"] = "pair-request";
    body["invitation"] = invitation["id"];
    body["network"] = invitation["network"];
    body["target"] = invitation["target"];
    body["peer"] = peer;
    body["public_key"] = publicKey;
    const std::string text = sig::base64Encode(goJson(body));
    Json packet = Json::object();
    packet["body"] = text;
    // The MAC covers the base64 text, not the JSON beneath it, and its key is the decoded secret
    // rather than the secret's text form.
    packet["mac"] = sig::base64Encode(sig::hmacSha256(*sig::base64Decode(invitation["secret"].get<std::string>()), text));
    return packet;
}

inline Json brokerCall(LinuxSecurityIngress &ingress, Json request)
{
    return runSync(ingress.sessionCall(request), 20000);
}

inline Json inviteRequest(const std::string &network)
{
    Json request = Json::object();
    request["op"] = "peer.invite";
    request["network"] = network;
    return request;
}

inline Json enrollRequest(const Json &packet)
{
    Json request = Json::object();
    request["op"] = "peer.enroll";
    request["pair"] = packet;
    return request;
}

// Invitation, pair request, enrolment: the console ends up with its grant.
inline ConsolePeer pairConsole(LinuxSecurityIngress &ingress, const std::string &network, const std::string &peer)
{
    ConsolePeer console;
    console.peer = peer;
    console.invitation = decodeLink(brokerCall(ingress, inviteRequest(network)));
    console.packet = pairRequestPacket(console.invitation, peer, console.publicKey());
    const Json reply = brokerCall(ingress, enrollRequest(console.packet));
    console.response = Json::parse(*sig::base64Decode(reply["pair"]["body"].get<std::string>()));
    console.grant = console.response["grant"];
    console.grantBody = *sig::objectBody(console.grant);
    return console;
}

// The signed command envelope a paired console sends with a command.
inline Json consoleEnvelope(const ConsolePeer &console, const Json &intent, long long issued, long long lifetime = 45)
{
    // This one string is both hashed and sent; serialising the intent a second time in another
    // form would break the match with payload_hash.
    const std::string payload = goJson(intent);
    Json body = Json::object();
    body["version"] = 1;
    body["kind"] = "command";
    body["network"] = intent["network"];
    body["id"] = intent["id"];
    // The subject is the intent's sender, so the intent should be built with the peer name used at
    // pairing.
    body["subject"] = intent["sender"];
    body["target"] = intent["target"];
    body["grant_id"] = console.grantBody["id"];
    body["grant_revision"] = console.grantBody["revision"];
    body["action"] = grantActionFor(intent["action"].get<std::string>());
    body["resource"] = "ai-workspace";
    body["epoch"] = 0;
    body["issued"] = issued;
    // Times are in seconds: issued at 1000 with the default lifetime expires at 1045. Tests can
    // pass a past or future time to shift the whole window.
    body["expires"] = issued + lifetime;
    body["payload_hash"] = sig::sha256Hex(payload);
    Json envelope = Json::object();
    envelope["request"] = Json::object();
    envelope["request"]["grant"] = console.grant;
    envelope["request"]["command"] = sig::signObject(console.seed, body);
    envelope["payload"] = sig::base64Encode(payload);
    return envelope;
}

// Gives a command, not an intent: it must go through securityIntent before consoleEnvelope, which
// reads network, sender and target. The default text has angle brackets, which goJson escapes, and
// Cyrillic letters.
inline Json runCommand(const std::string &id, const std::string &text = "сделай <это>")
{
    Json command = Json::object();
    command["type"] = "command";
    command["command_id"] = id;
    command["project_id"] = "project-1";
    command["text"] = text;
    return command;
}

} // namespace tessary::test
