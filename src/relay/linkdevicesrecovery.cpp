// Owner recovery as the relay link runs it: the journaled exchange of the security side,
// then the end of a pairing on this link.
#include "relay/linkdevices.h"

#include "common/failurekinds.h"
#include "relay/networklink.h"
#include "security/devicevault.h"
#include "security/ownermembershiprecovery.h"

namespace tessary {
namespace {

// The relay call the recovery makes inside the vault's exclusive section: it never renews
// the remembered session, since the renewal waits for that same section.
QCoro::Task<Json> recoveryCall(QPointer<NetworkLink> link, QString path, Json body)
{
    if (!link || link->disposed())
        throw StateFailure(QStringLiteral("Изменилась установка"));
    co_return co_await link->callWithoutRenewal(path, body);
}

} // namespace

QCoro::Task<> LinkDevices::recoverOwnerMembership()
{
    if (!_link || _link->accountChangeBlocked() || _link->deviceId().isEmpty() || _link->networkId().isEmpty()
        || !_link->signedIn())
        throw StateFailure(QStringLiteral("Сначала завершите текущую операцию"));
    QPointer<LinkDevices> self(this);
    QPointer<NetworkLink> link = _link;
    const QString device = link->deviceId();
    const QString network = link->networkId();
    link->setRecoveringOwner(true);
    link->notifyListeners();
    std::exception_ptr failure;
    try {
        // Renewed here, before the section is entered, when it is due at all.
        co_await link->renewIfDue();
        if (!link || link->disposed())
            throw StateFailure(QStringLiteral("Изменилась установка"));
        const std::shared_ptr<DeviceVault> vault = link->deviceVault();
        using namespace std::placeholders;
        const OwnerMembershipRecovery::RelayCall call = std::bind(recoveryCall, link, _1, _2);
        co_await OwnerMembershipRecovery::recoverLegacyMembership(call, device, network, vault);
        if (!self || !link || link->disposed() || link->deviceId() != device || link->networkId() != network
            || !link->signedIn())
            throw StateFailure(QStringLiteral("Изменилась установка"));
        co_await completePairing();
    } catch (...) {
        failure = std::current_exception();
    }
    if (link) {
        link->setRecoveringOwner(false);
        link->notifyListeners();
    }
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace tessary
