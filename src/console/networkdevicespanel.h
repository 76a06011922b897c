#pragma once

#include "common/json.h"
#include "console/actionrunner.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <functional>

namespace tessary {

class NetworkLink;

// The device list of the network as the device screens show it: the network card, the
// known devices, the ban list and the forgotten devices, each device as a ready card; the
// content and rules of its dialogs (network name, this device's settings, confirmation of
// a new device, lifecycle actions) and of the details sheet. It keeps no device state: all
// of it is read from the link's device list, and every change goes to the relay through
// the holder's action runner, followed by a full refresh.
class NetworkDevicesPanel : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(NetworkDevicesPanelModel)
    Q_MOC_INCLUDE("relay/networklink.h")
    Q_PROPERTY(tessary::NetworkLink *link READ link WRITE setLink NOTIFY changed)
    Q_PROPERTY(tessary::ActionRunner *runner READ runner WRITE setRunner NOTIFY changed)
    Q_PROPERTY(bool busy READ busy WRITE setBusy NOTIFY changed)
    Q_PROPERTY(QString networkTitle READ networkTitle NOTIFY changed)
    Q_PROPERTY(QString networkSubtitle READ networkSubtitle NOTIFY changed)
    Q_PROPERTY(bool canEditName READ canEditName NOTIFY changed)
    Q_PROPERTY(QVariantList knownCards READ knownCards NOTIFY changed)
    Q_PROPERTY(QVariantList blockedCards READ blockedCards NOTIFY changed)
    Q_PROPERTY(QVariantList archivedCards READ archivedCards NOTIFY changed)
    Q_PROPERTY(bool hasArchived READ hasArchived NOTIFY changed)
public:
    using Action = ActionRunner::Action;
    using Clock = std::function<QDateTime()>;

    explicit NetworkDevicesPanel(QObject *parent = nullptr);

    NetworkLink *link() const;
    void setLink(NetworkLink *link);
    bool busy() const { return _busy; }
    void setBusy(bool busy);
    // The holder that runs the panel's relay actions and shows their failures.
    ActionRunner *runner() const { return _runner; }
    void setRunner(ActionRunner *runner);
    void setClock(Clock clock) { _clock = std::move(clock); }

    QString networkTitle() const;
    QString networkSubtitle() const;
    bool canEditName() const;
    QVariantList knownCards() const;
    QVariantList blockedCards() const;
    QVariantList archivedCards() const;
    bool hasArchived() const;

    // One device as its card: {"id", "icon", "online" (teal, else grey), "title", "presence",
    // "platform", "code"}.
    QVariantMap card(const Json &device) const;

    // Dialogs: each gives the texts and starting values, or an empty map when it is not
    // offered for that device; the matching operation checks again and hands the relay
    // action to the runner.
    Q_INVOKABLE QVariantMap nameDialog() const;
    Q_INVOKABLE static bool canSaveName(const QString &text);
    Q_INVOKABLE void saveName(const QString &text);
    Q_INVOKABLE QVariantMap localSettingsDialog(const QString &deviceId) const;
    Q_INVOKABLE void saveLocalSettings(const QString &name, const QString &form, const QString &usage);
    Q_INVOKABLE QVariantMap approveDialog(const QString &deviceId) const;
    Q_INVOKABLE void approve(const QString &deviceId);
    Q_INVOKABLE QVariantMap lifecycleDialog(const QString &deviceId, const QString &action) const;
    Q_INVOKABLE void lifecycle(const QString &deviceId, const QString &action);
    Q_INVOKABLE QVariantMap details(const QString &deviceId) const;
    Q_INVOKABLE QVariantMap accessDialog(const QString &deviceId) const;
    // "Скопировать номер": the device's full id on the clipboard.
    Q_INVOKABLE void copyDeviceId(const QString &deviceId) const;

Q_SIGNALS:
    void changed();

private:
    Json devices() const;
    std::optional<Json> device(const QString &id) const;
    bool isSelf(const Json &device) const;
    bool approvable(const Json &device) const;
    QString accountName(const Json &device) const;
    void run(Action action);

    QPointer<NetworkLink> _link;
    bool _busy = false;
    QPointer<ActionRunner> _runner;
    Clock _clock;
};

} // namespace tessary
