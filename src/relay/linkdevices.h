#pragma once

#include "common/json.h"
#include "relay/keptinvite.h"
#include "security/pairingcontext.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace tessary {

class NetworkLink;
class PairingRuntime;
class PeerSigner;

// The device side of one relay link: the account's device list and network profile,
// approvals and device lifecycle, the host's admission of consoles that asked to pair
// with it, and on a console the pairing runtime with the relay calls it is driven by.
// It lives as a child of its link and is made on first use.
class LinkDevices : public QObject
{
    Q_OBJECT
public:
    static LinkDevices *of(NetworkLink *link);
    explicit LinkDevices(NetworkLink *link);
    ~LinkDevices() override;

    Json devices() const { return _devices; }
    Json networkProfile() const { return _networkProfile; }

    // Reloads the account, the device list and the network profile and starts what is due.
    QCoro::Task<> refresh();
    QCoro::Task<> approve(QString deviceId);
    // "disconnect", "block", "forget", "restore" or "unblock".
    QCoro::Task<> deviceLifecycle(QString deviceId, QString action);
    // Host: enrols the consoles that asked to pair with this host; never fails.
    QCoro::Task<> pollPairings();

    // Emptied when the account is signed out.
    void forget();

    // Host: the pairing invitation shown last, while it is valid.
    KeptInvite &invite() { return _invite; }

    // Console pairing.
    PairingRuntime *pairing();
    // Holds a pairing in progress still (a sign-out, a refused session); none made: nothing.
    void pausePairing();
    // Lets the pairing go on when the link is a signed-in console again.
    void startPairing();
    std::optional<PairingContext> pairingContext() const;
    QCoro::Task<> completePairing();
    QCoro::Task<> resumePairing();
    // The console's pairing with this host is still pending: its grant is not in yet.
    bool awaitingGrant(const QString &host) const;
    // A signed-in installation that is not trusted rejoins its network as the owner, then
    // completes the pairing side (refresh and session binding).
    QCoro::Task<> recoverOwnerMembership();
    // The console's signer when the link's security gate is one, else none.
    std::shared_ptr<PeerSigner> peerSigner() const;

    // Binds a plain session to the device key once the paired device is trusted; given by
    // the sign-in side of the link (none: nothing to bind).
    using Migration = std::function<QCoro::Task<>()>;
    void setMigration(Migration migration) { _migration = std::move(migration); }
    // Local peer restore for "restore" and "unblock" on a host: the grant to send, or none.
    using PeerRestore = std::function<QCoro::Task<std::optional<Json>>(qint64 generation, QString peer)>;
    void setPeerRestore(PeerRestore restore) { _peerRestore = std::move(restore); }

private:
    QCoro::Task<> loadProfile();
    QCoro::Task<> switchOnNewlyTrustedHost();
    QCoro::Task<> adoptRestoredGrants();
    QCoro::Task<> sendOwnSettings();
    QCoro::Task<> revokeLocalPeer(QString deviceId);
    QCoro::Task<> enrol(Json item);
    QCoro::Task<std::optional<Json>> pendingPairing();
    QCoro::Task<Json> pairingResult(QString id);
    QCoro::Task<> submitPairing(Json pending, PairingContext context);
    QCoro::Task<> adoptPairing(Json packet);
    QCoro::Task<> completeIfCurrent(PairingContext context);
    QCoro::Task<> finishPairing(QString id);
    void pairingChanged();
    void endCompleting();

    QPointer<NetworkLink> _link;
    Json _devices = Json::array();
    Json _networkProfile = Json::object();
    PairingRuntime *_pairing = nullptr;
    KeptInvite _invite;
    bool _polling = false;
    bool _completing = false;
    Migration _migration;
    PeerRestore _peerRestore;
};

} // namespace tessary
