#pragma once

#include "studio/coachservices.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>
#include <functional>

namespace tessary {

class DesktopDeviceSetup;
class NetworkLink;
class TessaryController;

// The studio window while first-run activation is pending: it owns the wizard's relay link,
// shows the device-setup page for it, and once the agent, the account and the device are
// ready records the finished setup and hands the link on to the hub that follows.
class DesktopSetupSession : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the studio window's root")
    Q_MOC_INCLUDE("relay/networklink.h")
    Q_MOC_INCLUDE("studio/desktopdevicesetup.h")
    Q_PROPERTY(tessary::NetworkLink *network READ network NOTIFY pageChanged)
    Q_PROPERTY(tessary::DesktopDeviceSetup *page READ page NOTIFY pageChanged)
    Q_PROPERTY(bool handedOver READ handedOver NOTIFY pageChanged)

public:
    // Checks that everything is ready and prepares the first conversation (it saves nothing).
    using Ready = std::function<QCoro::Task<>(NetworkLink *link)>;
    // Records the finished setup (the startup choice saved as activated).
    using Activated = std::function<QCoro::Task<>()>;
    // Builds what follows the wizard with the link, which it then owns.
    using Home = std::function<void(NetworkLink *link)>;

    DesktopSetupSession(TessaryController *controller, CoachServices services, Ready onReady, Activated onActivated,
                        Home home, QObject *parent = nullptr);
    ~DesktopSetupSession() override;

    NetworkLink *network() const;
    DesktopDeviceSetup *page() const { return _page; }
    bool handedOver() const { return _handedOver; }

    // Makes the link and shows the page (which restores a saved sign-in).
    void start();
    // Ends the wizard; the link goes with it unless the hub has received it.
    void dispose();

    // The page's `onContinue`: prepared, still shown, device still ready, then recorded,
    // then handed over. A failure reaches the caller and nothing is recorded.
    QCoro::Task<> finish();

Q_SIGNALS:
    void pageChanged();

private:
    QPointer<TessaryController> _controller;
    CoachServices _services;
    Ready _onReady;
    Activated _onActivated;
    Home _home;
    QPointer<NetworkLink> _network;
    DesktopDeviceSetup *_page = nullptr;
    bool _handedOver = false;
    bool _disposed = false;
};

} // namespace tessary
