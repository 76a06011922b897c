#pragma once

#include "common/json.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

namespace tessary {

class NetworkLink;

// The paging source behind the full history of one VS Code chat, as the history reader
// hands it to the conversation pager. The local form answers from a chat this computer's
// agent has just read, in exactly the formats of the relay's archive, so the pager cannot
// tell it from the remote form, whose operations are relay calls made by the relay link.
struct VscodeHistorySource
{
    using Valid = std::function<bool()>;
    using Summary = std::function<QCoro::Task<Json>()>;
    using Page = std::function<QCoro::Task<Json>(QString path)>;
    using Load = std::function<QCoro::Task<>(bool force)>;

    // The pager's scope key: "local:" and the conversation id, or the relay link's history
    // identity, the host and the conversation id joined by "|".
    QString key;
    Valid valid;
    Summary summary;
    Page page;
    Load load;   // empty in the local form
    QPointer<NetworkLink> link;

    static constexpr int pageLimit = 40;
    static constexpr qint64 pageBytes = 6291456;

    // `messages`: the visible messages of the finished turns, then those of the unfinished
    // one with "pending" true; each gets "sequence" from 1.
    static std::shared_ptr<VscodeHistorySource> local(QString conversationId, Json messages, Valid valid,
                                                      NetworkLink *link);
    // The local form's answers, for the source and for tests.
    static Json numbered(const Json &messages);
    static Json localSummary(const QString &conversationId, const Json &numberedMessages);
    // Fails with a FormatFailure when the query cannot be read or a bound is not a whole number.
    static Json localPage(const QString &conversationId, const Json &numberedMessages, const QString &path);
};

} // namespace tessary
