#pragma once

#include "common/json.h"
#include "security/securityingress.h"

#include <QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace tessary {

class DeviceVault;

// The remote console's signer. It takes pairing invitations, builds the pair request,
// adopts the owner's grants and signs every command for a paired host into an envelope
// that the host's broker checks. It remembers nothing itself: the pending pairing and the
// grants live in the device vault's state, so one is made afresh wherever it is needed.
class PeerSigner : public SecurityIngress
{
public:
    // Whole seconds since the epoch.
    using Clock = std::function<qint64()>;

    explicit PeerSigner(std::shared_ptr<DeviceVault> vault, Clock clock = {});

    std::shared_ptr<DeviceVault> vault() const { return _vault; }

    // Pairing (the pending pairing in "pair_pending", replaced ones in "pair_previous").
    QCoro::Task<> acceptLink(QString link);
    QCoro::Task<std::optional<Json>> pending();
    QCoro::Task<Json> request(QString peer, QString network);
    QCoro::Task<> finishPending(QString invitationId);
    QCoro::Task<> cancelPending();

    // Grants (in "peer_grants", keyed "network|host").
    QCoro::Task<> adopt(Json packet);
    QCoro::Task<> adoptRestored(Json packet);

    QCoro::Task<Json> prepare(Json intent) override;
    // A console executes no command: always refused, the effect never runs.
    QCoro::Task<> dispatch(Json intent, std::optional<QString> envelopeText, Effect effect) override;

    // {"body": body, "mac": base64 HMAC-SHA-256 of the body text under the secret}.
    static Json mac(const Json &secret, const QString &body);
    static std::string grantKey(const std::string &network, const std::string &target);
    static qint64 systemNow();

private:
    static QCoro::Task<> storeInvitation(std::shared_ptr<DeviceVault> vault, Json invitation, qint64 now);
    static QCoro::Task<Json> buildRequest(std::shared_ptr<DeviceVault> vault, QString peer, QString network, qint64 now);
    static QCoro::Task<> dropFinished(std::shared_ptr<DeviceVault> vault, QString invitationId);
    static QCoro::Task<> dropPending(std::shared_ptr<DeviceVault> vault);
    static QCoro::Task<> storeGrant(std::shared_ptr<DeviceVault> vault, Json packet);
    static QCoro::Task<> storeRestored(std::shared_ptr<DeviceVault> vault, Json packet, qint64 now);
    static QCoro::Task<Json> signIntent(std::shared_ptr<DeviceVault> vault, Json intent, qint64 now);

    std::shared_ptr<DeviceVault> _vault;
    Clock _clock;
};

} // namespace tessary
