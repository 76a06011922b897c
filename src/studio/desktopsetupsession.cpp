#include "studio/desktopsetupsession.h"

#include "agent/tessarycontroller.h"
#include "common/failurekinds.h"
#include "relay/networklink.h"
#include "studio/desktopdevicesetup.h"

#include <QUrl>

namespace tessary {

DesktopSetupSession::DesktopSetupSession(TessaryController *controller, CoachServices services, Ready onReady,
                                         Activated onActivated, Home home, QObject *parent)
    : QObject(parent)
    , _controller(controller)
    , _services(std::move(services))
    , _onReady(std::move(onReady))
    , _onActivated(std::move(onActivated))
    , _home(std::move(home))
{
    if (!_services.makeLink)
        _services.makeLink = assembleHubLink;
}

NetworkLink *DesktopSetupSession::network() const
{
    return _network.data();
}

DesktopSetupSession::~DesktopSetupSession()
{
    dispose();
}

void DesktopSetupSession::start()
{
    if (_network || _disposed || !_controller)
        return;
    // A host link, not a console one: this computer is to run tasks for the network.
    const HubLink made = _services.makeLink(_controller, QUrl(_services.relayEndpoint), this);
    _network = made.link;
    _page = new DesktopDeviceSetup(made.link, made.restore, std::bind(&DesktopSetupSession::finish, this), this);
    Q_EMIT pageChanged();
    _page->start();
}

QCoro::Task<> DesktopSetupSession::finish()
{
    QPointer<DesktopSetupSession> self(this);
    QPointer<NetworkLink> link(_network);
    QCoro::Task<> preparing = _onReady(link.data());
    co_await preparing;
    if (!self || _disposed || !link)
        co_return;
    // The last check before anything is recorded: a device that dropped out meanwhile
    // leaves the choice unactivated, so the wizard opens again rather than a hub that
    // was never connected.
    if (!DesktopDeviceSetup::ready(link.data()))
        throw FormatFailure(DesktopDeviceSetup::notReadyText());
    QCoro::Task<> recording = _onActivated();
    co_await recording;
    if (!self || _disposed || !link)
        co_return;
    _handedOver = true;
    _page->dispose();
    Q_EMIT pageChanged();
    _home(link.data());
}

void DesktopSetupSession::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    if (_page)
        _page->dispose();
    if (!_handedOver && _network) {
        _network->dispose();
        _network->deleteLater();
    }
}

} // namespace tessary
