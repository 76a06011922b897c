/*
 * Builds the short and the long version text from one version number and build number.
 */
#include "studio/desktopversion.h"

namespace tessary {

QString DesktopVersion::label()
{
    return QStringLiteral("v%1+%2").arg(version()).arg(build());
}

QString DesktopVersion::tooltip()
{
    return QStringLiteral("Версия клиента %1, сборка %2").arg(version()).arg(build());
}

} // namespace tessary
