#pragma once

#include <QString>

namespace tessary {

// The user unit that runs the installed broker on a security directory, in the exact
// form the broker update recognises as the installer's own.
QString brokerUnitText(const QString &installedBroker, const QString &securityDirectory);

} // namespace tessary
