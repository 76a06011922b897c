#include "relay/keptinvite.h"

namespace tessary {

void KeptInvite::keep(const QString &network, const QString &link, qint64 validMs)
{
    _network = network;
    _link = link;
    _valid = QDeadlineTimer(validMs);
}

void KeptInvite::forget()
{
    _network.clear();
    _link.clear();
    _valid = QDeadlineTimer();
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
