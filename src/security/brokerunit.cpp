#include "security/brokerunit.h"

namespace tessary {
namespace {

// One quoted word of ExecStart's arguments: systemd expands "$" and "%" and reads C escapes
// inside quotes, so "$" and "%" are doubled and "\" and '"' escaped; a plain path stays as
// it is.
QString quoted(QString path)
{
    path.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    path.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    path.replace(QLatin1Char('%'), QStringLiteral("%%"));
    path.replace(QLatin1Char('$'), QStringLiteral("$$"));
    return QLatin1Char('"') + path + QLatin1Char('"');
}

// Whether systemd takes the path as the executable itself: it expands "%" there but not
// "$", and refuses a path with quotes or backslashes ("Executable name contains special
// characters").
bool executableAsIs(const QString &path)
{
    return !path.contains(QLatin1Char('"')) && !path.contains(QLatin1Char('\'')) && !path.contains(QLatin1Char('\\'));
}

} // namespace

QString brokerExecStart(const QString &installedBroker, const QString &securityDirectory)
{
    if (executableAsIs(installedBroker)) {
        QString executable = installedBroker;
        executable.replace(QLatin1Char('%'), QStringLiteral("%%"));
        return QStringLiteral("ExecStart=\"") + executable + QStringLiteral("\" --directory ") + quoted(securityDirectory);
    }
    // A path systemd refuses as the executable goes to the shell as an argument, where any
    // path may stand.
    return QStringLiteral("ExecStart=/bin/sh -c 'exec \"$$0\" --directory \"$$1\"' ") + quoted(installedBroker)
        + QLatin1Char(' ') + quoted(securityDirectory);
}

QString brokerUnitText(const QString &installedBroker, const QString &securityDirectory)
{
    return QStringLiteral("[Unit]\n"
                          "Description=Velmiran local security broker\n"
                          "\n"
                          "[Service]\n"
                          "Type=simple\n"
                          "%1\n"
                          "Restart=on-failure\n"
                          "UMask=0077\n"
                          "\n"
                          "[Install]\n"
                          "WantedBy=default.target\n")
        .arg(brokerExecStart(installedBroker, securityDirectory));
}

} // namespace tessary
