#pragma once

#include <QString>

namespace tessary {

// The user unit that runs the installed broker on a security directory, in the exact
// form the broker update recognises as the installer's own.
QString brokerUnitText(const QString &installedBroker, const QString &securityDirectory);
// Its "ExecStart=" line: the broker's path as the executable, quoted with "%" doubled
// (systemd expands no "$" there), and the directory one quoted word with "$", "%", "\" and
// '"' escaped as systemd reads arguments (a plain path stays as it is). A broker path
// systemd refuses as an executable (quotes, backslashes) is run through /bin/sh instead,
// as an argument.
QString brokerExecStart(const QString &installedBroker, const QString &securityDirectory);

} // namespace tessary
