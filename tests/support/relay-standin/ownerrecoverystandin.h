#pragma once

// The relay's owner-recovery family as the tests' relay serves it: a device's key and
// whether it may recover set by the test, contexts and receipts changed on their way out,
// the phase a request begun and never finished reports, and every body posted kept.
#include "localrelay/ownerrecoveryroutes.h"
#include "relay-standin/relaystandin.h"
#include "relay-standin/standinrequest.h"

namespace tessary::test {

class OwnerRecoveryStandin : public localrelay::OwnerRecoveryRoutes
{
public:
    OwnerRecoveryStandin(RelayStandin &relay, localrelay::AuthRoutes &auth, localrelay::DeviceRoutes *pairing = nullptr);

    // Each device's public key; without one, what the relay knows of it.
    std::map<QString, QString> keys;
    // Whether a device without a record of a real account may recover, and the reason
    // "status" gives (empty: the relay's own).
    bool eligible = true;
    QString reason;
    // The next contexts are made with these changes (keys set or, with a null value, removed).
    Json contextChanges = Json::object();
    // The receipt is answered with these changes.
    Json receiptChanges = Json::object();
    // "result" of a request that was begun but never finished: "not_admitted" as the relay
    // answers, or any other phase.
    QString unfinishedPhase = QStringLiteral("not_admitted");

    // Every body posted to begin, finish and result, in order, with "_path" added.
    std::vector<Json> posts;
    int count(const QString &step) const;

    // The relay forgets every request, as a relay does that lost them.
    void forgetRequests();

protected:
    QString keyOf(const QString &device) const override;
    bool mayRecover(const QString &device) const override;

private:
    RelayStandin &_standin;
    // The family's requests, whose contexts and receipts this changes on their way out.
    std::map<QString, Json> &_kept;
    localrelay::DeviceRoutes *_devices;
};

} // namespace tessary::test
