#pragma once

#include <QString>

namespace tessary {

// The user unit that runs the installed broker on a security directory, in the exact
// form the broker update recognises as the installer's own.
QString brokerUnitText(const QString &installedBroker, const QString &securityDirectory);
// Its "ExecStart=" line: each path one quoted word, with "$", "%", "\" and '"' escaped
// as systemd reads them (a plain path stays as it is).
QString brokerExecStart(const QString &installedBroker, const QString &securityDirectory);

} // namespace tessary
