#pragma once

#include "common/json.h"

#include <QString>
#include <QUrlQuery>
#include <vector>

namespace tessary::localrelay {

// One page of a conversation's archived messages as the relay answers "/messages?before="
// or "?after=" with "&limit=": `items` hold {"sequence", …} in ascending order.
Json archivePage(const QString &conversation, const std::vector<Json> &items, const QUrlQuery &query);

} // namespace tessary::localrelay
