/*
 * Serves a chat held in memory as pages, in the shape of the relay's archive. `local` numbers the
 * messages once and binds that shared, constant list to the summary and page operations.
 * `localSummary` describes the whole list without its messages, while `localPage` reads a bound
 * from the query and cuts out a run of messages before or after it. The numbers must run from 1
 * without gaps, because the page cursors and the end-of-history test count on them.
 */
#include "relay/vscodehistorysource.h"

#include "common/failurekinds.h"
#include "relay/networklink.h"

#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

namespace tessary {

namespace {

// Only an absent item gives the fallback; one that is present but empty fails to parse and throws.
qint64 wholeNumber(const QUrlQuery &query, const QString &name, qint64 fallback)
{
    if (!query.hasQueryItem(name))
        return fallback;
    bool ok = false;
    const qint64 value = query.queryItemValue(name).toLongLong(&ok);
    if (!ok)
        throw FormatFailure(QStringLiteral("Неверный номер страницы истории: %1").arg(query.queryItemValue(name)));
    return value;
}

// The arguments are taken by value so that they live in the coroutine's frame: the list stays
// alive for a running task even if the source is gone. `pageOf` does the same.
QCoro::Task<Json> summaryOf(QString conversationId, std::shared_ptr<const Json> messages)
{
    co_return VscodeHistorySource::localSummary(conversationId, *messages);
}

QCoro::Task<Json> pageOf(QString conversationId, std::shared_ptr<const Json> messages, QString path)
{
    co_return VscodeHistorySource::localPage(conversationId, *messages, path);
}

qint64 sequenceOf(const Json &message)
{
    return message["sequence"].get<qint64>();
}

} // namespace

Json VscodeHistorySource::numbered(const Json &messages)
{
    Json list = Json::array();
    qint64 sequence = 0;
    for (const Json &message : messages) {
        Json copy = message;
        // Replaces any "sequence" the message already had.
        copy["sequence"] = ++sequence;
        list.push_back(std::move(copy));
    }
    return list;
}

Json VscodeHistorySource::localSummary(const QString &conversationId, const Json &numberedMessages)
{
    bool pending = false;
    for (const Json &message : numberedMessages)
        pending = pending || (message.contains("pending") && message["pending"] == Json(true));
    Json summary = Json::object();
    summary["conversation_id"] = toStd(conversationId);
    summary["history_paging"] = "before-v1";
    summary["history_state"] = "ready";
    summary["archive_total"] = numberedMessages.size();
    summary["history_mutable"] = true;
    summary["history_pending_revision"] = "local";
    summary["history_has_pending"] = pending;
    summary["cached_history"] = true;
    // Left empty, as the messages themselves come through the page operation.
    summary["messages"] = Json::array();
    return summary;
}

Json VscodeHistorySource::localPage(const QString &conversationId, const Json &numberedMessages, const QString &path)
{
    // Only the query matters, whatever stands before the "?". A path without one gives the first
    // forward page.
    const qsizetype mark = path.indexOf(QLatin1Char('?'));
    const QUrlQuery query(mark < 0 ? QString() : path.mid(mark + 1));
    // With both bounds present, "before" wins and "after" is not read.
    const bool backward = query.hasQueryItem(QStringLiteral("before"));
    const qint64 bound = backward ? wholeNumber(query, QStringLiteral("before"), 0)
                                  : wholeNumber(query, QStringLiteral("after"), 0);
    const qint64 total = qint64(numberedMessages.size());

    std::vector<const Json *> taken;
    qint64 bytes = 0;
    const auto consider = [&](const Json &message) {
        // Returning false ends the page. The message that would pass either limit is left for the
        // next page.
        if (qint64(taken.size()) >= pageLimit)
            return false;
        bytes += qint64(compactJson(message).size());
        // The first message is taken whatever its size; otherwise one larger than `pageBytes`
        // would give an empty page and paging could not get past it.
        if (!taken.empty() && bytes > pageBytes)
            return false;
        taken.push_back(&message);
        return true;
    };
    if (backward) {
        for (auto entry = numberedMessages.rbegin(); entry != numberedMessages.rend(); ++entry) {
            // A bound of 0 means no bound, so "before=0" starts from the newest message.
            if (bound != 0 && sequenceOf(*entry) >= bound)
                continue;
            if (!consider(*entry))
                break;
        }
        // The messages were gathered newest first; pages list them in ascending order in both
        // directions, and the cursor below takes the front as the oldest.
        std::reverse(taken.begin(), taken.end());
    } else {
        for (const Json &message : numberedMessages) {
            if (sequenceOf(message) <= bound)
                continue;
            if (!consider(message))
                break;
        }
    }
    Json items = Json::array();
    for (const Json *message : taken)
        items.push_back(*message);
    // With 100 small messages, "before=0" takes 61 to 100 and gives cursor 61, then "before=61"
    // takes 21 to 60, then 1 to 20 give cursor 1 and has_more is false. Forward, "after=80" takes
    // 81 to 100, and cursor 100 equals the total. An empty page ends a backward walk with 1, while
    // a forward one keeps its bound, so messages added later can follow.
    const qint64 cursor = taken.empty() ? (backward ? 1 : bound)
                                        : sequenceOf(backward ? *taken.front() : *taken.back());
    Json page = Json::object();
    page["conversation_id"] = toStd(conversationId);
    page["total"] = total;
    page["items"] = std::move(items);
    page["has_more"] = backward ? cursor > 1 : cursor < total;
    if (backward) {
        page["direction"] = "backward";
        page["next_before"] = cursor;
    } else {
        page["next_after"] = cursor;
    }
    return page;
}

std::shared_ptr<VscodeHistorySource> VscodeHistorySource::local(QString conversationId, Json messages, Valid valid,
                                                                 NetworkLink *link)
{
    auto shared = std::make_shared<const Json>(numbered(messages));
    auto source = std::make_shared<VscodeHistorySource>();
    source->key = QStringLiteral("local:") + conversationId;
    source->valid = std::move(valid);
    // Both operations hold the same list, so the total in the summary and the pages cannot drift
    // apart.
    source->summary = std::bind(summaryOf, conversationId, shared);
    source->page = std::bind(pageOf, conversationId, shared, std::placeholders::_1);
    source->link = link;
    return source;
}

} // namespace tessary
