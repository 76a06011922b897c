#include "localrelay/archivepages.h"

namespace tessary::localrelay {

Json archivePage(const QString &conversation, const std::vector<Json> &items, const QUrlQuery &query)
{
    const bool forward = query.hasQueryItem(QStringLiteral("after"));
    const qint64 cursor = query.queryItemValue(forward ? QStringLiteral("after") : QStringLiteral("before")).toLongLong();
    const int limit = query.queryItemValue(QStringLiteral("limit")).toInt();
    std::vector<Json> chosen;
    for (const Json &item : items) {
        const qint64 sequence = item["sequence"].get<qint64>();
        if (forward ? sequence > cursor : (cursor == 0 || sequence < cursor))
            chosen.push_back(item);
    }
    const std::size_t extra = chosen.size() > std::size_t(limit) ? chosen.size() - std::size_t(limit) : 0;
    if (forward)
        chosen.resize(chosen.size() - extra);
    else
        chosen.erase(chosen.begin(), chosen.begin() + std::ptrdiff_t(extra));
    Json answer = Json::object();
    answer["conversation_id"] = toStd(conversation);
    answer["items"] = Json::array();
    for (const Json &item : chosen)
        answer["items"].push_back(item);
    answer["total"] = items.empty() ? 0 : items.back()["sequence"].get<qint64>();
    answer["has_more"] = extra > 0 || (!forward && !chosen.empty() && chosen.front()["sequence"].get<qint64>() > 1);
    answer["direction"] = forward ? "forward" : "backward";
    const char *next = forward ? "next_after" : "next_before";
    answer[next] = chosen.empty() ? Json(nullptr) : (forward ? chosen.back() : chosen.front())["sequence"];
    return answer;
}

} // namespace tessary::localrelay
