/*
 * Holds one pairing invitation link with its network, and stops offering it once it expires, is
 * used or is forgotten.
 */
#include "relay/keptinvite.h"

#include "security/pairinginvitation.h"

namespace tessary {

void KeptInvite::keep(const QString &network, const QString &link, qint64 validMs)
{
    _network = network;
    _link = link;
    // Cleared before decoding, so a failed decode can't leave the previous invitation's id beside
    // the new link.
    _id.clear();
    _valid = QDeadlineTimer(validMs);
    try {
        _id = jsonString(PairingInvitation::decode(link), "id");
    } catch (const std::exception &) {
        // Made by this installation's own broker; without a readable id it runs out by time.
    }
}

void KeptInvite::forget()
{
    _network.clear();
    _link.clear();
    _id.clear();
    _valid = QDeadlineTimer();
}

bool KeptInvite::used(const QString &invitationId)
{
    // An unreadable id is stored empty; without this check an empty argument would match it.
    if (_link.isEmpty() || _id.isEmpty() || invitationId != _id)
        return false;
    forget();
    return true;
}

QString KeptInvite::link(const QString &network) const
{
    if (_link.isEmpty() || network.isEmpty() || network != _network || _valid.hasExpired())
        return QString();
    return _link;
}

qint64 KeptInvite::remainingMs() const
{
    return _link.isEmpty() || _valid.hasExpired() ? 0 : _valid.remainingTime();
}

} // namespace tessary
