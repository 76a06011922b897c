#pragma once

#include "common/json.h"
#include "studio/keyedrows.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>

namespace tessary {

class ConversationScrollback;
class NetworkLink;
struct VscodeHistorySource;

// The state of the read-only page with the whole history of one VS Code chat: it asks its
// opener for the history source, pages it through a ConversationScrollback, polls the
// source's summary every two seconds and can hand the chat over to be continued here.
// Everything the page shows is a property; nothing changes while the page draws: when
// the source stops belonging to the account, the pager is reset once, at that moment.
class VscodeHistoryReader : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the chat list or the sidebar that opens a chat's history")
    Q_MOC_INCLUDE("console/conversationscrollback.h")
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(bool opening READ opening NOTIFY changed)
    Q_PROPERTY(bool progressVisible READ progressVisible NOTIFY changed)
    Q_PROPERTY(bool pendingNoteVisible READ pendingNoteVisible NOTIFY changed)
    Q_PROPERTY(bool staleVisible READ staleVisible NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool spinnerVisible READ spinnerVisible NOTIFY changed)
    Q_PROPERTY(bool listVisible READ listVisible NOTIFY changed)
    Q_PROPERTY(bool newerVisible READ newerVisible NOTIFY changed)
    Q_PROPERTY(bool newerEnabled READ newerEnabled NOTIFY changed)
    Q_PROPERTY(bool continueVisible READ continueVisible CONSTANT)
    Q_PROPERTY(bool continueEnabled READ continueEnabled NOTIFY changed)
    Q_PROPERTY(QString continueText READ continueText NOTIFY changed)
    Q_PROPERTY(QVariantList messages READ messages NOTIFY changed)
    Q_PROPERTY(QString notice READ notice NOTIFY changed)
    Q_PROPERTY(tessary::ConversationScrollback *scrollback READ scrollback NOTIFY changed)
    // The message list's rows, changed as little as each redraw allows.
    Q_PROPERTY(tessary::KeyedRows *rows READ rows CONSTANT)
public:
    using OpenSource = std::function<QCoro::Task<std::shared_ptr<VscodeHistorySource>>(Json entry)>;
    using OnContinue = std::function<QCoro::Task<bool>(Json entry)>;

    static constexpr int pollMs = 2000;
    static constexpr qreal olderDistance = 120;

    // `onContinue` empty: the page has no continue button.
    VscodeHistoryReader(Json entry, OpenSource openSource, OnContinue onContinue, QObject *parent = nullptr);
    ~VscodeHistoryReader() override;

    // A reader whose source is the link's history of the chat (`NetworkLink.vscodeHistory`)
    // on `host`, none: this computer. Its opener shows it (VscodeHistoryLayer.qml) and
    // awaits `result`.
    static VscodeHistoryReader *forLink(Json entry, NetworkLink *link, std::optional<QString> host,
                                        OnContinue onContinue, QObject *parent = nullptr);
    // The page's answer once it closes: true after a continue that succeeded; false when it
    // closed otherwise or was destroyed.
    static QCoro::Task<bool> result(QPointer<VscodeHistoryReader> reader);

    void setPollInterval(int ms) { _pollMs = ms; }

    // The page is shown: opens the history.
    Q_INVOKABLE void start();
    // The refresh button, "Повторить загрузку" and the stale reload: opens anew with force.
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void continueChat();
    // The list was scrolled; `distanceToOldest` is how far its oldest end is, in logical pixels.
    Q_INVOKABLE void scrolled(qreal distanceToOldest);
    // "К последним сообщениям": loads the newest page when needed, then asks the list to scroll.
    Q_INVOKABLE void toLatest();
    Q_INVOKABLE void loadNewer();
    Q_INVOKABLE void copyMessage(const QString &text);
    // The page goes away; `result` true after a continue that succeeded.
    Q_INVOKABLE void close(bool result = false);

    QCoro::Task<> open(bool force);
    QCoro::Task<> poll();
    QCoro::Task<> runContinue();
    void dispose();

    QString title() const;
    QString statusText() const;
    bool opening() const { return _opening; }
    bool progressVisible() const;
    bool pendingNoteVisible() const;
    bool staleVisible() const;
    QString errorText() const;
    bool spinnerVisible() const { return _opening && !_scrollback; }
    bool listVisible() const { return _scrollback != nullptr; }
    bool newerVisible() const;
    bool newerEnabled() const;
    bool continueVisible() const { return bool(_onContinue); }
    bool continueEnabled() const { return !_continuing; }
    QString continueText() const;
    QVariantList messages() const;
    QString notice() const { return _notice; }
    ConversationScrollback *scrollback() const { return _scrollback; }
    KeyedRows *rows() { return &_rows; }
    bool isClosed() const { return _closed; }
    bool polling() const { return _polling; }
    bool continuing() const { return _continuing; }
    bool disposed() const { return _disposed; }
    const Json &summary() const { return _summary; }
    std::shared_ptr<VscodeHistorySource> source() const { return _source; }
    std::optional<QString> error() const { return _error; }

    static QString accountChangedText();

Q_SIGNALS:
    void changed();
    // The page closes itself (true: the chat was continued) or was closed.
    void closed(bool result);
    // After "К последним сообщениям": scroll to the newest end (250 ms, ease-out).
    void scrollToNewest();

private:
    void sourceChanged();
    void invalidate();
    bool sourceValid() const;
    QString historyState() const;
    bool stateLoading() const;
    void redraw();
    QCoro::Task<> runLatest();

    Json _entry;
    OpenSource _openSource;
    OnContinue _onContinue;
    std::shared_ptr<VscodeHistorySource> _source;
    ConversationScrollback *_scrollback = nullptr;
    QMetaObject::Connection _linkWatch;
    QTimer _timer;
    QTimer _noticeTimer;
    int _pollMs = pollMs;
    Json _summary = Json::object();
    std::optional<QString> _error;
    QString _notice;
    bool _started = false;
    bool _opening = true;
    bool _polling = false;
    bool _continuing = false;
    bool _disposed = false;
    bool _closed = false;
    KeyedRows _rows{{QStringLiteral("text"), QStringLiteral("isUser"), QStringLiteral("phase"), QStringLiteral("cardKey"),
                     QStringLiteral("rowKey")},
                    QStringLiteral("rowKey")};
    // The current source was found invalid and its history cleared: done once per source.
    bool _invalidated = false;
    qint64 _generation = 0;
};

} // namespace tessary
