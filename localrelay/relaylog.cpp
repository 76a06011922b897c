/*
 * Sends each line through qWarning, unquoted so that QString text is not escaped.
 */
#include "localrelay/relaylog.h"

#include <QDebug>

namespace tessary::localrelay {

void relayLog(const QString &text)
{
    qWarning().noquote() << QStringLiteral("tessary-relay:") << text;
}

} // namespace tessary::localrelay
