/*
 * Picks the data folder: an unset variable reads as an empty string, so one test covers both
 * cases.
 */
#include "studio/desktopdatapath.h"

namespace tessary {

QString desktopDataPath(const QString &supportPath, const QProcessEnvironment &environment)
{
    const QString overridden = environment.value(QStringLiteral("TESSARY_DATA_DIR"));
    return overridden.isEmpty() ? supportPath : overridden;
}

} // namespace tessary
