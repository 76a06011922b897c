#pragma once

#include "agent/tessarycontroller.h"
#include "common/json.h"
#include "studio/keyedrows.h"
#include "console/phonecontrols.h"
#include "console/vscodehistoryreader.h"
#include "relay/networklink.h"

#include <QObject>
#include <QPromise>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <functional>
#include <optional>

namespace tessary {

// The state of the searchable list of one computer's VS Code chats, a section of the
// network page (this computer) and of the console's screen (the chosen host). It merges
// the chats its page hands it with a fuller catalogue it reloads every ten seconds when
// the page gives it a loader, filters them by the search text, and opens the history
// reader for the chat that is tapped.
//
// A page gives it its callbacks in C++, or, in QML, the objects they come from:
// - `link` and `controller`: this computer (the network page): the controller's catalogue,
//   the relay's archive of this device's chats, and continuing a chat here after the
//   person confirms its folder (`question`);
// - `link` and `controls`: the console's chosen host: the host's published chats, the
//   relay's archive of that host's chats, and opening a chat on the host through the
//   console's command;
// - `link` and a `snapshot` of its own (and `host`), reading only.
class VscodeChats : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tessary::NetworkLink *link READ link WRITE setLink NOTIFY changed)
    Q_PROPERTY(tessary::TessaryController *controller READ controller WRITE setController NOTIFY changed)
    Q_PROPERTY(tessary::PhoneControls *controls READ controls WRITE setControls NOTIFY changed)
    Q_PROPERTY(QString host READ host WRITE setHost NOTIFY changed)
    // While "Продолжить исходный чат?" waits for the person: {"title", "text"}; else empty.
    Q_PROPERTY(QVariantMap question READ question NOTIFY changed)
    Q_PROPERTY(QVariantMap snapshot READ snapshotMap WRITE setSnapshotMap NOTIFY changed)
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY changed)
    Q_PROPERTY(bool clearVisible READ clearVisible NOTIFY changed)
    Q_PROPERTY(QString checkedText READ checkedText NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
    Q_PROPERTY(QString snapshotError READ snapshotError NOTIFY changed)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
    // Told apart from the rest, so that the cards are made again only when they change.
    Q_PROPERTY(QVariantList chats READ chats NOTIFY chatsChanged)
    // The same cards as rows ("chat", "key") that change as little as each redraw allows.
    Q_PROPERTY(tessary::KeyedRows *rows READ rows CONSTANT)
public:
    using LoadCatalog = std::function<QCoro::Task<Json>()>;
    using OnClose = std::function<void()>;

    static constexpr int refreshMs = 10000;

    // `onContinue` empty: readers get no continue button; `loadCatalog` empty: no refresh.
    VscodeChats(VscodeHistoryReader::OpenSource openSource, VscodeHistoryReader::OnContinue onContinue,
                OnClose onClose, LoadCatalog loadCatalog, QObject *parent = nullptr);
    // The QML form: its callbacks come from `link`, `controller`, `controls` and `host`.
    explicit VscodeChats(QObject *parent = nullptr);
    ~VscodeChats() override;

    NetworkLink *link() const { return _link; }
    void setLink(NetworkLink *link);
    TessaryController *controller() const { return _controller; }
    void setController(TessaryController *controller);
    PhoneControls *controls() const { return _controls; }
    void setControls(PhoneControls *controls);
    // The host whose chats these are; empty: this computer (or the console's chosen host).
    QString host() const;
    void setHost(const QString &host);
    QVariantMap question() const { return _question; }
    // The person's answer to `question`.
    Q_INVOKABLE void answerQuestion(bool open);

    void setRefreshInterval(int ms) { _refreshMs = ms; }

    // The section is shown: the first catalogue load and the ten-second refresh start.
    Q_INVOKABLE void start();
    Q_INVOKABLE void refreshCatalogNow();
    Q_INVOKABLE void clearSearch();
    // Opens the reader of the shown chat at `index`; the page shows it. The list owns it
    // until it closes, and calls `onClose` after a reader that closed with true.
    Q_INVOKABLE tessary::VscodeHistoryReader *openChat(int index);
    QCoro::Task<> refreshCatalog();
    Q_INVOKABLE void dispose();

    void setSnapshot(Json snapshot);
    QVariantMap snapshotMap() const;
    void setSnapshotMap(const QVariantMap &snapshot);
    QString search() const { return _search; }
    void setSearch(const QString &search);
    bool clearVisible() const { return !query().isEmpty(); }
    QString checkedText() const;
    QString errorText() const { return _error.value_or(QString()); }
    bool refreshing() const { return _refreshing; }
    QString snapshotError() const;
    QString emptyText() const;
    QVariantList chats() const { return _cards; }
    KeyedRows *rows() { return &_rows; }
    bool disposed() const { return _disposed; }

    // All chats, the snapshot's first, then those only the catalogue knows.
    Json entries() const;
    // The shown chats: the entries that match the search.
    Json matching() const;
    static QString chatTime(const Json &value);
    static QString statusWord(const Json &status);

Q_SIGNALS:
    void changed();
    void chatsChanged();
    // A chat was continued from its reader (the page's way back to the conversation).
    void chatContinued();

private:
    QString query() const;
    void redraw();
    QVariantList cards() const;
    static QCoro::Task<bool> continueFromList(QPointer<VscodeChats> list, qint64 generation, Json entry);
    // The callbacks of the QML form, as they stand now.
    VscodeHistoryReader::OpenSource sourceOpener() const;
    VscodeHistoryReader::OnContinue continuer() const;
    LoadCatalog catalogLoader() const;
    std::optional<QString> catalogHost() const;
    QString identity() const;
    void followSources();
    // Another account, device or host: the list starts afresh, as a new section would.
    void restart();
    static QCoro::Task<bool> continueHere(QPointer<VscodeChats> list, Json entry);
    static QCoro::Task<bool> continueOnHost(QPointer<PhoneControls> controls, Json entry);
    static QCoro::Task<Json> loadFromLink(QPointer<NetworkLink> link, QString host);
    QCoro::Task<bool> ask(QString directory);
    void settleQuestion(bool open);

    QPointer<NetworkLink> _link;
    QPointer<TessaryController> _controller;
    QPointer<PhoneControls> _controls;
    QString _host;
    QString _identity;
    QMetaObject::Connection _linkWatch;
    QMetaObject::Connection _controllerWatch;
    QMetaObject::Connection _controlsWatch;
    QVariantMap _question;
    std::shared_ptr<QPromise<bool>> _answer;
    qint64 _generation = 0;
    VscodeHistoryReader::OpenSource _openSource;
    VscodeHistoryReader::OnContinue _onContinue;
    OnClose _onClose;
    LoadCatalog _loadCatalog;
    Json _snapshot = Json::object();
    Json _catalog = Json::array();
    QTimer _timer;
    int _refreshMs = refreshMs;
    bool _refreshing = false;
    bool _started = false;
    bool _disposed = false;
    std::optional<QString> _error;
    QString _search;
    QVariantList _cards;
    KeyedRows _rows{{QStringLiteral("chat"), QStringLiteral("key")}, QStringLiteral("key")};
};

} // namespace tessary
