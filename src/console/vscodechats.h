#pragma once

#include "common/json.h"
#include "console/vscodehistoryreader.h"

#include <QObject>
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
class VscodeChats : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the page that shows the chats")
    Q_PROPERTY(QVariantMap snapshot READ snapshotMap WRITE setSnapshotMap NOTIFY changed)
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY changed)
    Q_PROPERTY(bool clearVisible READ clearVisible NOTIFY changed)
    Q_PROPERTY(QString checkedText READ checkedText NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
    Q_PROPERTY(QString snapshotError READ snapshotError NOTIFY changed)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
    Q_PROPERTY(QVariantList chats READ chats NOTIFY changed)
public:
    using LoadCatalog = std::function<QCoro::Task<Json>()>;
    using OnClose = std::function<void()>;

    static constexpr int refreshMs = 10000;

    // `onContinue` empty: readers get no continue button; `loadCatalog` empty: no refresh.
    VscodeChats(VscodeHistoryReader::OpenSource openSource, VscodeHistoryReader::OnContinue onContinue,
                OnClose onClose, LoadCatalog loadCatalog, QObject *parent = nullptr);
    ~VscodeChats() override;

    void setRefreshInterval(int ms) { _refreshMs = ms; }

    // The section is shown: the first catalogue load and the ten-second refresh start.
    Q_INVOKABLE void start();
    Q_INVOKABLE void refreshCatalogNow();
    Q_INVOKABLE void clearSearch();
    // Opens the reader of the shown chat at `index`; the page shows it. The list owns it
    // until it closes, and calls `onClose` after a reader that closed with true.
    Q_INVOKABLE tessary::VscodeHistoryReader *openChat(int index);
    QCoro::Task<> refreshCatalog();
    void dispose();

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
    QVariantList chats() const;
    bool disposed() const { return _disposed; }

    // All chats, the snapshot's first, then those only the catalogue knows.
    Json entries() const;
    // The shown chats: the entries that match the search.
    Json matching() const;
    static QString chatTime(const Json &value);
    static QString statusWord(const Json &status);

Q_SIGNALS:
    void changed();

private:
    QString query() const;
    void redraw();
    static QCoro::Task<bool> continueFromList(QPointer<VscodeChats> list, Json entry);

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
};

} // namespace tessary
