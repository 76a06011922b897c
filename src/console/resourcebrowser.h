#pragma once

#include "common/json.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <functional>
#include <memory>

namespace tessary {

class DeviceResources;
class NetworkLink;

// One computer's granted folders, read only and page by page, as the folder browser shows
// them. Every load asks the device anew through a signed resource command; an answer for a
// folder other than the one now shown is dropped. Moving to another folder clears the
// listing and its cursors before the load, so the header never names a folder whose items
// are not the ones listed; a page turn that fails leaves the cursors as they were.
class ResourceBrowser : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(ResourceBrowserModel)
    Q_MOC_INCLUDE("relay/networklink.h")
    Q_PROPERTY(tessary::NetworkLink *link READ link WRITE setLink NOTIFY changed)
    Q_PROPERTY(QString deviceId READ deviceId WRITE setDeviceId NOTIFY changed)
    Q_PROPERTY(QString deviceName READ deviceName WRITE setDeviceName NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QVariantList items READ items NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool insideRoot READ insideRoot NOTIFY changed)
    Q_PROPERTY(bool canGoUp READ canGoUp NOTIFY changed)
    Q_PROPERTY(bool canRefresh READ canRefresh NOTIFY changed)
    Q_PROPERTY(bool canGoBack READ canGoBack NOTIFY changed)
    Q_PROPERTY(bool canGoNext READ canGoNext NOTIFY changed)
    Q_PROPERTY(bool showEmpty READ showEmpty NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle CONSTANT)
    Q_PROPERTY(QString emptyText READ emptyText CONSTANT)
public:
    // The request of one load: device, action, arguments; a new DeviceResources over the
    // link unless a test hands in another.
    using Request = std::function<QCoro::Task<Json>(QString device, QString action, Json arguments)>;

    explicit ResourceBrowser(QObject *parent = nullptr);
    ResourceBrowser(NetworkLink *link, QString deviceId, QString deviceName, QObject *parent = nullptr);

    static QString subtitle() { return QStringLiteral("Только просмотр. Ссылки и закрытые папки не открываются."); }
    static QString emptyText() { return QStringLiteral("Нет доступных элементов. Папки разрешаются на самом устройстве."); }

    NetworkLink *link() const;
    void setLink(NetworkLink *link);
    QString deviceId() const { return _deviceId; }
    void setDeviceId(const QString &id);
    // The device's name, "Устройство" when it has none.
    QString deviceName() const;
    void setDeviceName(const QString &name);
    QString title() const;
    QVariantList items() const;
    bool busy() const { return _busy; }
    QString errorText() const { return _errorText; }
    bool insideRoot() const { return !_root.isEmpty(); }
    bool canGoUp() const { return !_busy && insideRoot(); }
    bool canRefresh() const { return !_busy; }
    bool canGoBack() const { return !_busy && insideRoot() && !_earlier.isEmpty(); }
    bool canGoNext() const { return !_busy && insideRoot() && !_next.isEmpty(); }
    bool showEmpty() const { return !_busy && _items.empty() && _errorText.isEmpty(); }
    QString path() const { return _path; }
    void setRequest(Request request) { _request = std::move(request); }

    // First shown: the list of granted folders is loaded.
    Q_INVOKABLE void open();
    // Closed: answers still to come are dropped.
    Q_INVOKABLE void close();
    Q_INVOKABLE void refresh();
    // A granted folder, or a folder entry inside one; files are not opened.
    Q_INVOKABLE void openItem(int index);
    Q_INVOKABLE void up();
    Q_INVOKABLE void next();
    Q_INVOKABLE void back();

Q_SIGNALS:
    void changed();

private:
    enum class Turn { None, Refresh, Next, Back };
    QCoro::Task<> load(QString cursor, Turn turn);
    QCoro::Task<Json> ask(QString action, Json arguments);
    void navigate();
    QString folderKey() const;

    QPointer<NetworkLink> _link;
    QString _deviceId;
    QString _deviceName;
    QString _root;
    QString _rootName;
    QString _path;
    QString _cursor;
    QString _next;
    QStringList _earlier;
    Json _items = Json::array();
    bool _busy = false;
    bool _shown = false;
    QString _errorText;
    Request _request;
};

} // namespace tessary
