#pragma once

#include "console/actionrunner.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <functional>

namespace tessary {

class NetworkLink;

// "Моя сеть" as a full page: the runner of the device panel it holds, with the page's own
// busy flag, refreshed at once when first shown and then every 15 seconds while shown. An
// action started while another runs is dropped, and so is a refresh tick.
class NetworkDevicesPage : public ActionRunner
{
    Q_OBJECT
    QML_NAMED_ELEMENT(NetworkDevicesPageModel)
    Q_MOC_INCLUDE("relay/networklink.h")
    Q_PROPERTY(tessary::NetworkLink *link READ link WRITE setLink NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString title READ title CONSTANT)
public:
    explicit NetworkDevicesPage(QObject *parent = nullptr);

    static QString title() { return QStringLiteral("Моя сеть"); }

    NetworkLink *link() const;
    void setLink(NetworkLink *link);
    bool busy() const override { return _busy; }
    QString errorText() const { return _errorText; }
    void setRefreshInterval(int ms) { _timer.setInterval(ms); }

    // Runs one action under the busy flag; dropped while another runs.
    void run(Action action) override;
    Q_INVOKABLE void open();
    Q_INVOKABLE void close();
    Q_INVOKABLE void refresh();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> doRun(Action action);
    void setBusy(bool busy);

    QPointer<NetworkLink> _link;
    bool _busy = false;
    bool _shown = false;
    QString _errorText;
    QTimer _timer;
};

} // namespace tessary
