/*
 * Tests relay ids against one pattern and turns a refusal into an exception worded for the kind of
 * id.
 */
#include "console/relayids.h"

#include "common/exactpattern.h"

#include <QRegularExpression>

namespace tessary {

// With exactPattern holding the match to the whole text, one leading character plus up to 199 more
// gives lengths of 1 to 200; an empty id fails.
bool RelayIds::safe(const QString &id)
{
    // Letters, digits and "_", "-", ".", ":"; never starting with a dot.
    static const QRegularExpression pattern = exactPattern(QStringLiteral("[A-Za-z0-9_:-][A-Za-z0-9_.:-]{0,199}"));
    return pattern.match(id).hasMatch();
}

QString RelayIds::segment(const QString &id, Kind kind)
{
    if (safe(id))
        return id;
    switch (kind) {
    case Kind::Host:
        throw UnsafeRelayId(QStringLiteral("Некорректный идентификатор устройства"));
    case Kind::Conversation:
        throw UnsafeRelayId(QStringLiteral("Некорректный идентификатор разговора"));
    // Leaves the switch for the throw below, which serves as the ending for jobs.
    case Kind::Job:
        break;
    }
    throw UnsafeRelayId(QStringLiteral("Некорректный идентификатор задачи"));
}

} // namespace tessary
