/*
 * Cuts one page out of a conversation's items, either backward from the newest or a "before"
 * bound, or forward from an "after" bound. The items must be sorted by ascending "sequence", since
 * the bounds are found by binary search. A page ends at the item limit or the byte limit,
 * whichever comes first, and carries the cursor for the next request.
 */
#include "localrelay/archivepages.h"

#include <algorithm>

namespace tessary::localrelay {
namespace {

qint64 sequenceOf(const Json &item)
{
    return item["sequence"].get<qint64>();
}

} // namespace

Json archivePage(const QString &conversation, const std::vector<Json> &items, const QUrlQuery &query)
{
    // "after" wins when both bounds are given. A bound that is missing, negative or not a number
    // becomes 0.
    const bool backward = !query.hasQueryItem(QStringLiteral("after"));
    const qint64 bound = std::max<qint64>(
        0, query.queryItemValue(backward ? QStringLiteral("before") : QStringLiteral("after")).toLongLong());
    const int asked = query.queryItemValue(QStringLiteral("limit")).toInt();
    const int limit = asked <= 0 ? 40 : std::min(asked, 100);
    // This is the last item's sequence, not a count; has_more compares the forward cursor with it.
    const qint64 total = items.empty() ? 0 : sequenceOf(items.back());
    // The first item past the bound, found by its sequence without a look through the rest.
    const auto past = std::upper_bound(items.begin(), items.end(), bound,
                                       [](qint64 value, const Json &item) { return value < sequenceOf(item); });
    std::vector<const Json *> taken;
    qint64 bytes = 0;
    const auto consider = [&](const Json &item) {
        if (int(taken.size()) >= limit)
            return false;
        bytes += qint64(compactJson(item).size());
        // The first item is taken whatever its size; otherwise one item larger than kPageBytes
        // would give an empty page and paging could not get past it.
        if (!taken.empty() && bytes > kPageBytes)
            return false;
        taken.push_back(&item);
        return true;
    };
    if (backward) {
        // Bound 0 means from the newest. With sequences 1 to 100 and limit 40 the pages are 61 to
        // 100, then before=61 gives 21 to 60, then before=21 gives 1 to 20.
        auto end = bound == 0 ? items.end() : std::lower_bound(items.begin(), items.end(), bound, [](const Json &item, qint64 value) {
            return sequenceOf(item) < value;
        });
        while (end != items.begin() && consider(*(end - 1)))
            --end;
        // Items were collected newest first; the page lists them in ascending order.
        std::reverse(taken.begin(), taken.end());
    } else {
        for (auto at = past; at != items.end() && consider(*at); ++at) {
        }
    }
    Json list = Json::array();
    for (const Json *item : taken)
        list.push_back(*item);
    // An empty backward page gives 1, so has_more is false; an empty forward page repeats the
    // bound, so the caller can ask again from there.
    const qint64 cursor = taken.empty() ? (backward ? 1 : bound) : sequenceOf(backward ? *taken.front() : *taken.back());
    Json answer = Json::object();
    answer["conversation_id"] = toStd(conversation);
    answer["total"] = total;
    answer["items"] = std::move(list);
    answer["has_more"] = backward ? cursor > 1 : cursor < total;
    if (backward) {
        answer["direction"] = "backward";
        answer["next_before"] = cursor;
    } else {
        answer["direction"] = "forward";
        answer["next_after"] = cursor;
    }
    return answer;
}

} // namespace tessary::localrelay
