#pragma once

#include "common/json.h"
#include "relay-standin/authstandin.h"
#include "relay-standin/relaystandin.h"
#include "relay-standin/standinrequest.h"

#include <QDateTime>
#include <functional>
#include <map>
#include <vector>

namespace tessary::test {

// The relay's usage family on a stand-in relay: the viewing right ("/api/usage/access"),
// the upload of request records with their acknowledgements ("/api/usage/ingest", at most
// 40 a time, a newer relay copy sent back with its ack), a record's receipt
// ("/api/usage/receipt/<id>") and the paged report ("/api/usage/report", 50 a page) built
// from the records it holds. With an AuthStandin every path wants one of its sessions, whose
// user the records are booked to; without one the relay's own token check is all, and the
// user is "anna". A test scripts a conflict (409) or a failure with the relay's `override`.
class UsageStandin
{
public:
    explicit UsageStandin(RelayStandin &relay, const AuthStandin *auth = nullptr);

    // What the access check answers.
    Json access = Json::object({{"can_view", false}, {"ai_account_tracking", 0}});
    // The relay's copy of each request by its id, first upload first; each is the wire row
    // as received plus "user_id", "username" and "device_id".
    std::map<QString, Json> records;
    std::vector<QString> order;
    // Every ingest body taken, in order.
    std::vector<Json> ingests;
    std::function<void(const Json &body)> onIngest;
    // The agent account each device reported last ("ai_account" of its uploads).
    std::map<QString, Json> currentAccounts;

    // The relay's record of a request, as a receipt carries it.
    Json *record(const QString &requestId);
    // Puts `count` finished requests in place, one every ten minutes back from `last`,
    // alternately coding and household, of the users named in turn.
    void seed(int count, const QDateTime &last, const QStringList &users = {QStringLiteral("anna")});

    static bool validRequestId(const QString &id);

private:
    void addRoutes();
    std::optional<Json> caller(const StandinRequest &request) const;
    StandinReply ingest(const StandinRequest &request);
    StandinReply report(const StandinRequest &request) const;
    qint64 userId(const QString &name);

    RelayStandin &_relay;
    const AuthStandin *_auth;
    std::map<QString, qint64> _users;
};

} // namespace tessary::test
