/*
 * Holds three random 32-byte values beside fixed names, and builds the JSON a console would
 * receive from them. An invitation goes through link() to become a URI. A grant comes back
 * unsigned: the caller signs it, wraps it with response() and then packet(), which adds the MAC.
 * That MAC is keyed by the same secret the invitation carries, so link and packet must come from
 * one object or from copies of it.
 */
#pragma once

// A host and network owner written out plainly in the test: it makes invitation links and
// pair responses with grants of any content, so that the console's checks can be driven
// one by one. The real broker's side is exercised by the end-to-end tests.

#include "common/json.h"
#include "security/canonicaljson.h"
#include "security/signing.h"

#include <QString>

namespace tessary::test {

struct PairingHost
{
    // Drawn anew for each object but kept by a copy, so a test that copies a host and changes one
    // field gets a host that differs in that field alone.
    std::string ownerSeed = signing::randomBytes(32);
    std::string deviceSeed = signing::randomBytes(32);
    std::string secret = signing::randomBytes(32);
    std::string id = "0123456789abcdef0123456789abcdef";
    std::string network = "net-1";
    std::string target = "host-1";

    static std::string key(const std::string &seed) { return signing::base64Encode(signing::publicKeyFromSeed(seed)); }

    Json invitation(qint64 expires) const
    {
        Json map = Json::object();
        map["version"] = 1;
        map["id"] = id;
        map["secret"] = signing::base64Encode(secret);
        map["network"] = network;
        map["target"] = target;
        map["owner_key"] = key(ownerSeed);
        map["device_key"] = key(deviceSeed);
        map["expires"] = expires;
        return map;
    }

    static QString link(const Json &invitation, bool padded = false)
    {
        // With padding asked for, '=' is added until the length divides by four: 10 characters
        // become 12, while 8 stay as they are.
        std::string data = signing::base64UrlEncode(invitation.dump());
        while (padded && data.size() % 4 != 0)
            data.push_back('=');
        return QStringLiteral("velmiran://pair?data=") + QString::fromStdString(data);
    }

    Json grant(const std::string &subject, const std::string &subjectKey, qint64 revision, qint64 notBefore,
               qint64 expires, const std::string &grantId = "grant-1") const
    {
        Json body = Json::object();
        body["version"] = 1;
        body["kind"] = "grant";
        body["id"] = grantId;
        body["revision"] = revision;
        body["subject"] = subject;
        body["subject_key"] = subjectKey;
        body["network"] = network;
        body["target"] = target;
        body["not_before"] = notBefore;
        body["expires"] = expires;
        // The signer tests rely on this list: a "run" command needs agent.turn.start, and
        // "set_model" is refused because its action is not here.
        body["actions"] = Json::array({"agent.turn.start", "agent.turn.stop", "agent.approval.answer"});
        body["resources"] = Json::array({"ai-workspace"});
        return body;
    }

    Json response(const std::string &peer, const std::string &peerKey, const Json &signedGrant) const
    {
        Json map = Json::object();
        map["version"] = 1;
        map["kind"] = "pair-response";
        map["invitation"] = id;
        map["network"] = network;
        map["target"] = target;
        map["peer"] = peer;
        map["public_key"] = peerKey;
        map["owner_key"] = key(ownerSeed);
        map["device_key"] = key(deviceSeed);
        map["grant"] = signedGrant;
        return map;
    }

    Json packet(const Json &response) const
    {
        // The MAC below covers this base64 text, not the JSON inside it, so the receiver has to
        // check it before decoding.
        const std::string body = signing::base64Encode(goJson(response));
        Json map = Json::object();
        map["body"] = body;
        map["mac"] = signing::base64Encode(signing::hmacSha256(secret, body));
        return map;
    }
};

} // namespace tessary::test
