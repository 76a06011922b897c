#pragma once

#include "common/json.h"

#include <QCoroTask>
#include <QString>
#include <functional>
#include <memory>

namespace tessary {

class DeviceVault;

// An installation signed in to the account but no longer trusted in the owner's device
// network rejoins it as its owner: the relay gives a short-lived recovery context bound
// to this installation's key and network, the installation signs it and sends the proof,
// and keeps the relay's receipt. The exchange is journaled in the vault state: the
// request before the first relay call, the proof before it is sent, and a request whose
// answer was not seen is asked about ("result") before anything else is sent.
class OwnerMembershipRecovery
{
public:
    // A relay call that must not renew the remembered session: the whole exchange runs
    // inside the vault's exclusive section, which a renewal would wait for.
    using RelayCall = std::function<QCoro::Task<Json>(QString path, Json body)>;

    // Completes when the membership is restored; fails otherwise, the journal left as last
    // saved.
    static QCoro::Task<> recoverLegacyMembership(RelayCall call, QString device, QString network,
                                                 std::shared_ptr<DeviceVault> vault);

    // Abandoned requests kept at most.
    static constexpr int archiveLimit = 8;

    // The hash the relay's context must name: lowercase hex SHA-256 of the compact JSON of
    // the re-enrolment descriptor with its keys in ascending order.
    static QString descriptorHash(const QString &network, const QString &device, const QString &publicKey);

private:
    static QCoro::Task<> run(RelayCall call, QString device, QString network, std::shared_ptr<DeviceVault> vault);
    static void checkContext(const Json &context, const Json &request, const QString &audience,
                             const QString &publicKey);
    static void checkReceipt(const Json &receipt, const Json &request);
};

} // namespace tessary
