/*
 * Creates a relay link and connects it to its sign-in lifecycle, its device side and, on a host, a
 * relay session with the local broker behind it. The parts reach each other through callbacks set
 * here: build() joins the lifecycle and the devices for both roles, then wireHost() adds the host
 * session, its signer and its history ticks. The helpers that need the vault take the link as a
 * QPointer and throw once it is gone, so a late callback ends in a failure, not a dead pointer.
 */
#include "relay/linkassembly.h"

#include "agent/conversationarchivesync.h"
#include "agent/vscodehistorysync.h"
#include "common/failure.h"
#include "relay/hostsession.h"
#include "relay/linkdevices.h"
#include "relay/networklink.h"
#include "relay/networklinksession.h"
#include "security/devicevault.h"
#include "security/linuxsecurityingress.h"
#include "security/localpeerrestore.h"

#include <QPointer>
#include <functional>
#include <memory>

namespace tessary {
namespace {

// The shared pointer is taken by value, so the coroutine frame keeps the ingress alive until the
// broker answers.
QCoro::Task<Json> brokerStatus(std::shared_ptr<LinuxSecurityIngress> ingress)
{
    Json request = Json::object();
    request["op"] = "status";
    co_return co_await ingress->sessionCall(request);
}

// The vault is asked for at each use: a restore may still move the link to the saved
// endpoint, whose vault is the one that must answer.
QCoro::Task<Json> proof(QPointer<NetworkLink> link, Json context)
{
    if (!link)
        throw Failure(QStringLiteral("Связь закрыта"));
    // Held locally, so the vault outlives the await even when the link is destroyed or changes its
    // vault meanwhile.
    const std::shared_ptr<DeviceVault> vault = link->deviceVault();
    co_return co_await vault->sign(context);
}

QCoro::Task<QString> publicKey(QPointer<NetworkLink> link)
{
    if (!link)
        throw Failure(QStringLiteral("Связь закрыта"));
    const std::shared_ptr<DeviceVault> vault = link->deviceVault();
    co_return co_await vault->publicKey();
}

// A restored or unblocked console gets its permission on this host back from its
// earlier enrolment; the grant goes with the lifecycle request.
QCoro::Task<std::optional<Json>> restorePeer(QPointer<NetworkLink> link, qint64 generation, QString peer)
{
    if (!link)
        throw Failure(QStringLiteral("Связь закрыта"));
    const std::shared_ptr<DeviceVault> vault = link->deviceVault();
    co_return co_await LocalPeerRestore::restoreLocalPeer(generation, link->networkId(), peer, link->profileDirectory(),
                                                          vault);
}

} // namespace

void LinkAssembly::wireHistory(NetworkLink *link, HostSession *host)
{
    const QPointer<NetworkLink> weak(link);
    host->setArchiveTick([weak](const Json &tick) {
        if (!weak)
            return;
        const auto text = [&tick](const char *key) { return jsonString(tick, key); };
        // The texts are passed by position and share one type, so a swapped pair would still
        // compile: keep the order of tick()'s parameters.
        weak->conversationArchive()->tick(text("effort"), text("model"), text("project_id"), text("revision"),
                                          text("scope"), text("thread_id"), text("title"));
    });
    host->setHistoryTick([weak] {
        if (weak)
            weak->vscodeArchive()->tick();
    });
}

namespace {

void wireHost(NetworkLink *link, NetworkLinkSession *lifecycle, LinkDevices *devices)
{
    using namespace std::placeholders;
    auto *host = new HostSession(link, link->controller());
    link->setHostSession(host);
    auto ingress = std::make_shared<LinuxSecurityIngress>(LinuxSecurityIngress::directoryFor(link->profileDirectory()));
    host->setIngress(ingress);
    host->setBrokerStatus(std::bind(brokerStatus, ingress));
    host->setRefresh(std::bind(&LinkDevices::refresh, devices));
    // Nobody awaits this task: a QCoro task starts at once and runs on by itself, and
    // pollPairings() swallows relay failures and turns away a second poll while one is running.
    host->setPublishDuty([devices] { devices->pollPairings(); });
    const QPointer<NetworkLink> owner(link);
    host->setProofSigner(std::bind(proof, owner, _1), std::bind(publicKey, owner));
    LinkAssembly::wireHistory(link, host);
    devices->setPeerRestore(std::bind(restorePeer, owner, _1, _2));
    lifecycle->setHostConnection(std::bind(&HostSession::start, host), std::bind(&HostSession::disable, host),
                                 std::bind(&HostSession::closeTransport, host));
}

} // namespace

NetworkLink *LinkAssembly::build(TessaryController *controller, QUrl base, bool controlOnly, QObject *parent)
{
    auto *link = new NetworkLink(controller, std::move(base), controlOnly, parent);
    auto *lifecycle = new NetworkLinkSession(link, link);
    LinkDevices *devices = LinkDevices::of(link);
    lifecycle->setRefresh(std::bind(&LinkDevices::refresh, devices));
    devices->setMigration(std::bind(&NetworkLinkSession::bindAfterPairing, lifecycle));
    // A console link gets no host session, and its devices get no restore callback, so
    // deviceLifecycle() adds no grant there.
    if (!controlOnly)
        wireHost(link, lifecycle, devices);
    return link;
}

} // namespace tessary
