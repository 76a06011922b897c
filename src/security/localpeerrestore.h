#pragma once

#include "common/json.h"

#include <QCoroTask>
#include <QString>
#include <memory>
#include <optional>

namespace tessary {

class DeviceVault;

// A host gives a blocked or forgotten console its permission back without a new QR code:
// the console's earlier enrolment is found among the broker's invitation records, a fresh
// invitation is made, the same kind of pair request the console once sent is built for it
// with its known key, and the broker enrols it again. The broker's pair response is what
// the lifecycle request carries to the relay, which hands it to the console.
//
// Each step that changes the broker is journaled in "peer-restores/<peer>-<generation>.json"
// in the profile; a call under the same generation reuses the journaled packet and
// response and never makes a second invitation.
class LocalPeerRestore
{
public:
    // The pair response packet, or none when the device has no local permission to restore
    // (no grant on this host, or one still enabled). `vault` only checks signatures.
    static QCoro::Task<std::optional<Json>> restoreLocalPeer(qint64 generation, QString network, QString peer,
                                                             QString profileDirectory,
                                                             std::shared_ptr<DeviceVault> vault);

    // {"body", "mac"}: HMAC-SHA-256 of the body text under the base64 invitation secret.
    static Json localPairMac(const Json &secret, const QString &body);

    // The journal file of one peer and generation.
    static QString journalPath(const QString &profileDirectory, const QString &peer, qint64 generation);
    // Invitation records larger than this are not read.
    static constexpr qint64 recordLimit = 524288;

private:
    static QCoro::Task<Json> fromJournal(Json journal, qint64 generation, QString network, QString peer,
                                         QString path, QString securityDirectory);
    static std::optional<Json> earlierEnrolment(const QString &securityDirectory, const Json &policy,
                                                const Json &networkEntry, const Json &grant, const QString &network,
                                                const QString &peer);
    static void writeJournal(const QString &path, const Json &journal);
};

} // namespace tessary
