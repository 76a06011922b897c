#pragma once

#include "common/json.h"

#include <QString>
#include <QUrlQuery>
#include <vector>

namespace tessary::localrelay {

// One page of a conversation's archived messages as the relay answers "/messages?before="
// or "?after=" with "&limit=": `items` hold {"sequence", …} numbered from 1 in ascending
// order. A page holds at most "limit" messages (40 when not given, 100 at most) and,
// beyond its first, no more than `kPageBytes` of them, so that a page of long messages
// stays a few megabytes; its cursor and "has_more" say where the next one starts.
Json archivePage(const QString &conversation, const std::vector<Json> &items, const QUrlQuery &query);

inline constexpr qint64 kPageBytes = 6291456;

} // namespace tessary::localrelay
