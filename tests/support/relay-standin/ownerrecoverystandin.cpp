/*
 * Lets a test alter what the owner-recovery routes decide and answer. A post is recorded first,
 * then passed on to the relay, and the test's changes are applied only to a reply with status 200.
 * Changed contexts and receipts are also written back into the family's stored requests, so that
 * later steps work with what the caller was given. Separately, keyOf and mayRecover override the
 * base's decisions with the test's values and fall back to the base.
 */
#include "relay-standin/ownerrecoverystandin.h"

#include "localrelay/deviceroutes.h"
#include "relay-standin/routesseam.h"

namespace tessary::test {

// _kept refers to the family's own request map, so writing to it changes what the family sees.
// pairing may be null, which mayRecover allows for.
OwnerRecoveryStandin::OwnerRecoveryStandin(RelayStandin &relay, localrelay::AuthRoutes &auth,
                                           localrelay::DeviceRoutes *pairing)
    : OwnerRecoveryRoutes(relay, auth, pairing)
    , _standin(relay)
    , _kept(localrelay::RoutesSeam::requestsOf(*this))
    , _devices(pairing)
{
    relay.override("GET", QStringLiteral("/api/auth/owner-recovery/status"), [this](const StandinRequest &request) {
        StandinReply reply = _standin.passOn(request);
        if (reply.status != 200 || reason.isEmpty())
            return reply;
        Json answer = tryParseJson(reply.body);
        answer["reason"] = toStd(reason);
        return StandinReply::json(answer);
    });
    relay.override("POST", QStringLiteral("/api/auth/owner-recovery/begin"), [this](const StandinRequest &request) {
        StandinReply reply = _standin.passOn(request);
        if (reply.status != 200 || contextChanges.empty())
            return reply;
        Json answer = tryParseJson(reply.body);
        // A reference into the answer, so the edits below go straight into the reply. With changes
        // {"a": null, "b": 2}, a context {"a": 1} becomes {"b": 2}.
        Json &context = answer["context"];
        for (auto it = contextChanges.begin(); it != contextChanges.end(); ++it) {
            if (it->is_null())
                context.erase(it.key());
            else
                context[it.key()] = *it;
        }
        // The id is read after the changes, so a changed "request_id" also decides which stored
        // request is updated.
        const auto found = _kept.find(jsonString(context, "request_id"));
        if (found != _kept.end())
            found->second["context"] = context;
        return StandinReply::json(answer);
    });
    relay.override("POST", QStringLiteral("/api/auth/owner-recovery/finish"), [this](const StandinRequest &request) {
        StandinReply reply = _standin.passOn(request);
        if (reply.status != 200 || receiptChanges.empty())
            return reply;
        Json receipt = tryParseJson(reply.body);
        // Unlike in begin, a null here is written into the receipt as null and removes nothing.
        for (auto it = receiptChanges.begin(); it != receiptChanges.end(); ++it)
            receipt[it.key()] = *it;
        const auto found = _kept.find(jsonString(receipt, "request_id"));
        if (found != _kept.end())
            found->second["receipt"] = receipt;
        return StandinReply::json(receipt);
    });
    relay.override("POST", QStringLiteral("/api/auth/owner-recovery/result"), [this](const StandinRequest &request) {
        StandinReply reply = _standin.passOn(request);
        if (reply.status != 200 || unfinishedPhase == QLatin1String("not_admitted"))
            return reply;
        const Json answer = tryParseJson(reply.body);
        // The phase is replaced only if the family itself answered "not_admitted" and knows the
        // request. An unknown request therefore keeps "not_admitted", and any other phase is
        // returned as it is.
        const auto found = _kept.find(jsonString(request.json(), "request_id"));
        if (jsonMember(answer, "phase") != Json("not_admitted") || found == _kept.end())
            return reply;
        return StandinReply::json(Json{{"phase", toStd(unfinishedPhase)}});
    });
    // Every body that reached the family, asked before the changes above (what a test's own
    // override answered never reached it).
    relay.override("POST", QStringLiteral("/api/auth/owner-recovery/(begin|finish|result)"), [this](const StandinRequest &request) {
        Json body = request.json();
        // Only the step is stored, such as "/begin", not the full path; count relies on the slash
        // before it.
        body["_path"] = toStd(QLatin1Char('/') + request.capture(1));
        posts.push_back(body);
        // Passing leaves the answer to the step's own override above. The body is kept whatever
        // that answer turns out to be, so refused posts are counted too.
        return StandinReply::pass();
    });
}

int OwnerRecoveryStandin::count(const QString &step) const
{
    int total = 0;
    for (const Json &post : posts)
        total += jsonString(post, "_path").endsWith(QLatin1Char('/') + step) ? 1 : 0;
    return total;
}

// A key set by the test wins, even an empty one; only a device missing from keys falls back to the
// relay's.
QString OwnerRecoveryStandin::keyOf(const QString &device) const
{
    const auto found = keys.find(device);
    return found != keys.end() ? found->second : OwnerRecoveryRoutes::keyOf(device);
}

bool OwnerRecoveryStandin::mayRecover(const QString &device) const
{
    // A record a sign-in made says whether it is its network's owner; one a test wrote does not.
    const Json *record = _devices ? _devices->device(device) : nullptr;
    // The presence of "_owner" is what counts, not its value: the base then decides and eligible
    // is ignored. Without a device family or a record, eligible decides alone.
    if (record && record->contains("_owner"))
        return OwnerRecoveryRoutes::mayRecover(device);
    return eligible;
}

void OwnerRecoveryStandin::forgetRequests()
{
    localrelay::RoutesSeam::forgetRequests(*this);
}

} // namespace tessary::test
