#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <functional>

#include "studio/keyedrows.h"

namespace tessary {

// The chat list beside a conversation: its entries (see sidebarConversations), the open
// one, the search, and the one action at a time that opens an entry, refreshes the list
// or reads a VS Code chat's whole history. The screen gives the actions; a refusal shows
// its text above the list, and a chat that another window is writing to can still be read.
class ConversationSidebarState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList entries READ entries WRITE setEntries NOTIFY changed)
    Q_PROPERTY(QVariant currentId READ currentId WRITE setCurrentId NOTIFY changed)
    Q_PROPERTY(bool switchingEnabled READ switchingEnabled WRITE setSwitchingEnabled NOTIFY changed)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    // Empty when there is no failure to show.
    Q_PROPERTY(QString failure READ failure NOTIFY changed)
    // The VS Code chat whose writer conflict the failure reports; empty when none.
    Q_PROPERTY(QVariantMap conflictChat READ conflictChat NOTIFY changed)
    Q_PROPERTY(bool hasConflictChat READ hasConflictChat NOTIFY changed)
    // The rows the search shows: {"key": the entry's id, "entry": entry, "current": whether
    // it is the open one}. A stable model: opening a chat, a new entry or a narrower search
    // changes only the rows concerned, so the list keeps its place and the chosen row.
    Q_PROPERTY(tessary::KeyedRows *rows READ rowModel CONSTANT)
    // The line shown instead of an empty list; empty while rows are shown.
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY emptyTextChanged)
    // Whether the screen gave a refresh and a history reader: a control without one is absent.
    Q_PROPERTY(bool canRefresh READ canRefresh NOTIFY changed)
    Q_PROPERTY(bool canReadHistory READ canReadHistory NOTIFY changed)
public:
    using EntryAction = std::function<QCoro::Task<bool>(QVariantMap)>;
    using RefreshAction = std::function<QCoro::Task<>()>;
    using Action = std::function<QCoro::Task<bool>()>;

    explicit ConversationSidebarState(QObject *parent = nullptr);

    QVariantList entries() const { return _entries; }
    void setEntries(const QVariantList &entries);
    QVariant currentId() const { return _currentId; }
    void setCurrentId(const QVariant &currentId);
    bool switchingEnabled() const { return _switchingEnabled; }
    void setSwitchingEnabled(bool enabled);
    QString query() const { return _query; }
    void setQuery(const QString &query);
    bool busy() const { return _busy; }
    QString failure() const { return _failure; }
    QVariantMap conflictChat() const { return _conflictChat; }
    bool hasConflictChat() const { return !_conflictChat.isEmpty(); }
    QVariantList rows() const { return _rows.rows(); }
    KeyedRows *rowModel() { return &_rows; }
    QString emptyText() const;
    bool canRefresh() const { return bool(_onRefresh); }
    bool canReadHistory() const { return bool(_onReadHistory); }

    // The screen's actions; each answers whether it is done (a refresh never is).
    void setOnOpen(EntryAction action) { _onOpen = std::move(action); }
    void setOnRefresh(RefreshAction action);
    void setOnReadHistory(EntryAction action);

    // What the controls start.
    Q_INVOKABLE void open(const QVariantMap &entry);
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void readHistory(const QVariantMap &entry);

    // Runs one action: none while busy, and only reading while switching is off. The
    // returned task ends when the action has answered and the state shows it.
    QCoro::Task<> perform(Action action, QVariantMap chat, bool reading = false);

Q_SIGNALS:
    void changed();
    void emptyTextChanged();
    // An action answered true: the screens close their drawer.
    void done();

private:
    bool accepts(bool reading) const { return !_busy && (reading || _switchingEnabled); }
    // Brings the rows in line with the entries, the open one and the search.
    void syncRows();

    QVariantList _entries;
    QVariant _currentId;
    bool _switchingEnabled = true;
    QString _query;
    bool _busy = false;
    QString _failure;
    QVariantMap _conflictChat;
    EntryAction _onOpen;
    RefreshAction _onRefresh;
    EntryAction _onReadHistory;
    KeyedRows _rows{{QStringLiteral("key"), QStringLiteral("entry"), QStringLiteral("current")}, QStringLiteral("key")};
};

} // namespace tessary
