#pragma once

#include <QString>

namespace tessary::localrelay {

// One line of the relay's log on its standard error ("tessary-relay: <text>"): what went
// wrong where nobody is answered (a route's exception, a change that was not kept).
void relayLog(const QString &text);

} // namespace tessary::localrelay
