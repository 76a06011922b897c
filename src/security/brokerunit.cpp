#include "security/brokerunit.h"

namespace tessary {
namespace {

// One quoted word of ExecStart: systemd expands "$" and "%" and reads C escapes inside
// quotes, so "$" and "%" are doubled and "\" and '"' escaped; a plain path stays as it is.
QString quoted(QString path)
{
    path.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    path.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    path.replace(QLatin1Char('%'), QStringLiteral("%%"));
    path.replace(QLatin1Char('$'), QStringLiteral("$$"));
    return QLatin1Char('"') + path + QLatin1Char('"');
}

} // namespace

QString brokerExecStart(const QString &installedBroker, const QString &securityDirectory)
{
    return QStringLiteral("ExecStart=") + quoted(installedBroker) + QStringLiteral(" --directory ") + quoted(securityDirectory);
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
