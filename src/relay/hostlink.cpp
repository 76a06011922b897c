/*
 * Builds the parts of a task-running computer's relay link and joins them by callbacks. The
 * sign-in session switches the host session on and off, both refresh the same device list, and the
 * host session signs with the device key that the sign-in session holds.
 */
#include "relay/hostlink.h"

#include "relay/hostsession.h"
#include "relay/linkdevices.h"
#include "relay/networklink.h"
#include "relay/networklinksession.h"
#include "security/devicevault.h"
#include "security/linuxsecurityingress.h"

namespace tessary {

namespace {

// The pointer is taken by value, so the suspended call keeps the ingress alive.
QCoro::Task<Json> brokerStatus(std::shared_ptr<LinuxSecurityIngress> ingress)
{
    Json request = Json::object();
    request["op"] = "status";
    co_return co_await ingress->sessionCall(request);
}

} // namespace

HostLink HostLink::assemble(TessaryController *controller, QUrl base, QObject *parent)
{
    HostLink parts;
    parts.link = new NetworkLink(controller, std::move(base), false, parent);
    parts.host = new HostSession(parts.link, controller);
    parts.link->setHostSession(parts.host);
    auto ingress = std::make_shared<LinuxSecurityIngress>(LinuxSecurityIngress::directoryFor(controller->profileDirectory));
    parts.host->setIngress(ingress);
    parts.host->setBrokerStatus(std::bind(brokerStatus, ingress));
    parts.session = new NetworkLinkSession(parts.link, parts.link);
    // These callbacks hold plain pointers, so they rely on the parts ending together.
    parts.session->setHostConnection(std::bind(&HostSession::start, parts.host),
                                     std::bind(&HostSession::disable, parts.host));
    LinkDevices *devices = LinkDevices::of(parts.link);
    parts.session->setRefresh(std::bind(&LinkDevices::refresh, devices));
    parts.host->setRefresh(std::bind(&LinkDevices::refresh, devices));
    // Pairings are polled with each publish instead of by a timer of their own.
    parts.host->setPublishDuty([devices] { devices->pollPairings(); });
    DeviceVault *vault = &parts.session->deviceVault();
    parts.host->setProofSigner(std::bind(&DeviceVault::sign, vault, std::placeholders::_1),
                               std::bind(&DeviceVault::publicKey, vault));
    return parts;
}

} // namespace tessary
