#pragma once

#include "common/json.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace tessary {

// One conversation's archived history on the relay, paged 40 messages a request and
// merged with the live tail that every poll brings, so that each message is shown once.
// Memory is bounded by cost (text size), not by count. The screen that holds it feeds it
// each poll's conversation record (`observe`) and binds to its properties; the button at
// the top of the message list (EarlierHistoryButton.qml) drives the paging.
class ConversationScrollback : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the screen that shows the conversation")
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString failureText READ failureText NOTIFY changed)
    Q_PROPERTY(bool paged READ paged NOTIFY changed)
    Q_PROPERTY(bool anchored READ anchored NOTIFY changed)
    Q_PROPERTY(bool following READ following NOTIFY changed)
    Q_PROPERTY(bool hasOlder READ hasOlder NOTIFY changed)
    Q_PROPERTY(bool hasNewer READ hasNewer NOTIFY changed)
    Q_PROPERTY(qint64 knownTotal READ knownTotal NOTIFY changed)
    Q_PROPERTY(QVariant firstSequence READ firstSequenceValue NOTIFY changed)
    Q_PROPERTY(QVariant lastSequence READ lastSequenceValue NOTIFY changed)
    Q_PROPERTY(QVariantList messages READ messageList NOTIFY changed)
    // What the control at the top of the list shows: "" (nothing), "failure", "loading",
    // "earlier" or "start".
    Q_PROPERTY(QString earlierControl READ earlierControl NOTIFY changed)
public:
    // What the screen shows now (none: nothing to page), and one read of a relative path.
    using ScopeGetter = std::function<std::optional<QString>()>;
    using Fetch = std::function<QCoro::Task<Json>(QString path)>;

    static constexpr qint64 defaultPageCostLimit = 25165824;   // 24 MiB
    static constexpr qint64 defaultTailCostLimit = 8388608;    // 8 MiB
    static constexpr int pageSize = 40;
    static constexpr int maxPageItems = 100;

    ConversationScrollback(ScopeGetter currentScope, Fetch fetch, QObject *parent = nullptr);
    ~ConversationScrollback() override;

    static QString failureMessage();

    // One poll's conversation record under the screen's scope key. Invalidates the merged
    // list without notifying (the caller redraws); may start a request, which notifies.
    void observe(std::optional<QString> scopeKey, const Json &conversation);

    // The merged list, oldest first; computed once per change.
    const Json &messages();
    QVariantList messageList();

    // Each completes when its request has been handled (a dropped or refused one at once).
    QCoro::Task<> older();
    QCoro::Task<> newer();
    QCoro::Task<> latest();
    QCoro::Task<> retry();
    Q_INVOKABLE void loadOlder();
    Q_INVOKABLE void loadNewer();
    Q_INVOKABLE void loadLatest();
    Q_INVOKABLE void retryLoad();

    bool loading() const { return _loading; }
    QString failureText() const { return _failureText.value_or(QString()); }
    bool failed() const { return _failureText.has_value(); }
    bool paged() const { return _paged; }
    bool anchored() const { return _anchored; }
    bool following() const { return _following; }
    bool hasOlder() const;
    bool hasNewer() const;
    QString earlierControl() const;
    qint64 knownTotal() const { return _knownTotal; }
    std::optional<qint64> firstSequence() const;
    std::optional<qint64> lastSequence() const;
    std::optional<QString> scopeKey() const { return _scopeKey; }
    std::optional<QString> openConversationId() const { return _openConversationId; }
    QString lastMode() const { return _lastMode; }
    bool disposed() const { return _disposed; }

    void reset();
    void dispose();

    // Tests of the cost bounds may lower them; the screens keep the defaults.
    void setCostLimits(qint64 pages, qint64 tail);

    // The same-message rule of the merge, and the parts it is built from.
    static std::optional<QString> identity(const Json &message);
    static QString signature(const Json &message);
    static qint64 cost(const Json &message);
    static bool sameMessage(const Json &left, const Json &right);
    static std::optional<bool> sameByIdentity(const Json &left, const Json &right);

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> fetchPage(QString mode);
    QCoro::Task<> fetchFollowUp(QString mode);
    void applyPage(const QString &mode, qint64 cursor, const Json &answer);
    void trimPages(bool dropNewest);
    bool matches(Json &left, Json &right);
    void mergeTail(std::vector<Json> incoming);
    void trimTail();
    QString freshKey(const Json &message);
    Json merged();
    QVariantList listOf(const Json &messages);
    static std::optional<std::string_view> grownBy(const Json &before, const Json &after);
    void invalidate();
    void notify();
    QVariant firstSequenceValue() const;
    QVariant lastSequenceValue() const;

    ScopeGetter _currentScope;
    Fetch _fetch;
    qint64 _pageCostLimit = defaultPageCostLimit;
    qint64 _tailCostLimit = defaultTailCostLimit;
    std::optional<QString> _scopeKey;
    std::optional<QString> _openConversationId;
    std::optional<QString> _failureText;
    qint64 _knownTotal = 0;
    qint64 _epoch = 0;
    qint64 _temporaryCount = 0;
    bool _loading = false;
    bool _paged = false;
    bool _anchored = false;
    bool _following = true;
    bool _disposed = false;
    QString _lastMode = QStringLiteral("tail");
    std::optional<QString> _seenRevision;
    bool _refreshPending = false;
    std::map<qint64, Json> _pages;
    std::vector<Json> _tail;
    std::optional<Json> _cachedMessages;
    std::optional<QVariantList> _cachedList;
    // The last list made and the messages it was made from.
    Json _listSource = Json::array();
    QVariantList _listShown;
};

} // namespace tessary
