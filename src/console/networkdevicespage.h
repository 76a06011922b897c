#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <functional>

namespace tessary {

class NetworkDevicesPanel;
class NetworkLink;

// "Моя сеть" as a full page: the device panel under the page's own busy flag and action
// runner, refreshed at once when first shown and then every 15 seconds while shown. An
// action started while another runs is dropped, and so is a refresh tick.
class NetworkDevicesPage : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("relay/networklink.h")
    Q_MOC_INCLUDE("console/networkdevicespanel.h")
    Q_PROPERTY(tessary::NetworkLink *link READ link WRITE setLink NOTIFY changed)
    Q_PROPERTY(tessary::NetworkDevicesPanel *panel READ panel CONSTANT)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString title READ title CONSTANT)
public:
    using Action = std::function<QCoro::Task<>()>;

    explicit NetworkDevicesPage(QObject *parent = nullptr);

    static QString title() { return QStringLiteral("Моя сеть"); }

    NetworkLink *link() const;
    void setLink(NetworkLink *link);
    NetworkDevicesPanel *panel() const { return _panel; }
    bool busy() const { return _busy; }
    QString errorText() const { return _errorText; }
    void setRefreshInterval(int ms) { _timer.setInterval(ms); }

    // Runs one action under the busy flag; dropped while another runs.
    void run(Action action);
    Q_INVOKABLE void open();
    Q_INVOKABLE void close();
    Q_INVOKABLE void refresh();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> doRun(Action action);
    void setBusy(bool busy);

    QPointer<NetworkLink> _link;
    NetworkDevicesPanel *_panel;
    bool _busy = false;
    bool _shown = false;
    QString _errorText;
    QTimer _timer;
};

} // namespace tessary
