#include "security/brokerunit.h"

namespace tessary {

QString brokerUnitText(const QString &installedBroker, const QString &securityDirectory)
{
    return QStringLiteral("[Unit]\n"
                          "Description=Velmiran local security broker\n"
                          "\n"
                          "[Service]\n"
                          "Type=simple\n"
                          "ExecStart=\"%1\" --directory \"%2\"\n"
                          "Restart=on-failure\n"
                          "UMask=0077\n"
                          "\n"
                          "[Install]\n"
                          "WantedBy=default.target\n")
        .arg(installedBroker, securityDirectory);
}

} // namespace tessary
