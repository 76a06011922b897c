#pragma once

#include "common/json.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <functional>
#include <optional>

namespace tessary {

class NetworkLink;

// The transfer list of one host, as the network page and the remote console show it:
// refreshed every 5 seconds while open, one transfer or deletion at a time, every
// result or failure in one message line. The screen (FileExchangeView.qml) makes one
// per host it shows and only binds to these properties.
class FileExchangePage : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("relay/networklink.h")
    Q_PROPERTY(tessary::NetworkLink *link READ link WRITE setLink NOTIFY changed)
    Q_PROPERTY(QString hostId READ hostId WRITE setHostId NOTIFY changed)
    Q_PROPERTY(bool sendEnabled READ sendEnabled WRITE setSendEnabled NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    // Rebuilt only when the listed items change, so that the cards on the screen survive
    // progress updates and refreshes that bring nothing new.
    Q_PROPERTY(QVariantList cards READ cards NOTIFY cardsChanged)
    Q_PROPERTY(bool listEmpty READ listEmpty NOTIFY cardsChanged)
    Q_PROPERTY(qreal progress READ progress NOTIFY changed)
    Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
    Q_PROPERTY(QString sendLabel READ sendLabel NOTIFY changed)
    Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString note READ note CONSTANT)
    Q_PROPERTY(QString sendDisabledNote READ sendDisabledNote CONSTANT)
    Q_PROPERTY(QString emptyNote READ emptyNote CONSTANT)
public:
    // Gives the chosen file's {"path", "name"}, or nothing when the person cancelled.
    using Chooser = std::function<QCoro::Task<std::optional<QVariantMap>>()>;

    // The screen's form: link, host and the sending flag come as properties.
    explicit FileExchangePage(QObject *parent = nullptr);
    FileExchangePage(NetworkLink *link, QString hostId, bool sendEnabled, QObject *parent = nullptr);

    static QString title() { return QStringLiteral("Файлообмен"); }
    static QString note();
    static QString sendDisabledNote() { return QStringLiteral("Для отправки подключите обновлённую Тессари на ПК."); }
    static QString emptyNote();
    static bool hiddenName(const QString &name);

    NetworkLink *link() const { return _link; }
    void setLink(NetworkLink *link);
    QString hostId() const { return _hostId; }
    void setHostId(const QString &hostId);
    bool busy() const { return _busy; }
    bool refreshing() const { return _refreshing; }
    QString message() const { return _message; }
    QVariantList cards() const;
    bool listEmpty() const { return _items.empty(); }
    qreal progress() const;   // -1 while the size in all is unknown
    QString progressText() const;
    QString sendLabel() const;
    bool canSend() const;
    bool sendEnabled() const { return _sendEnabled; }
    void setSendEnabled(bool enabled);
    void setChooser(Chooser chooser) { _chooser = std::move(chooser); }
    void setRefreshInterval(int ms) { _timer.setInterval(ms); }

    Q_INVOKABLE void open();
    Q_INVOKABLE void close();
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void sendFile();
    Q_INVOKABLE void saveItem(const QString &id);
    Q_INVOKABLE void openFolder(const QString &id);
    Q_INVOKABLE void deleteItem(const QString &id);

Q_SIGNALS:
    void changed();
    void cardsChanged();

private:
    enum class Action { Send, Save, Delete };
    QCoro::Task<> doRefresh();
    QCoro::Task<> runAction(Action action, QString id);
    QCoro::Task<QString> perform(Action action, QString id);
    QCoro::Task<> doOpenFolder(QString id);
    std::optional<Json> item(const QString &id) const;
    void setProgress(qint64 done, qint64 total);
    void setItems(Json items);

    QPointer<NetworkLink> _link;
    QString _hostId;
    bool _sendEnabled = false;
    bool _shown = false;
    bool _busy = false;
    bool _refreshing = false;
    qint64 _done = 0;
    qint64 _total = 0;
    QString _message;
    Json _items = Json::array();
    QTimer _timer;
    Chooser _chooser;
};

} // namespace tessary
