// The console's pairing runtime as the relay link drives it, and the end of a pairing.
#include "relay/linkdevices.h"

#include "common/failurekinds.h"
#include "relay/networklink.h"
#include "relay/relayfailure.h"
#include "security/pairingruntime.h"
#include "security/peersigner.h"

#include <QDir>
#include <QFile>

namespace tessary {
namespace {

// One text for all the statuses that submitPairing() treats as final.
const QString blockedLine = QStringLiteral(
    "Устройство с этим кодом не может подтвердить подключение в вашем аккаунте. Проверьте его доверие в «Моя "
    "сеть». Повторное сканирование не поможет.");

Failure noSigner()
{
    return Failure(QStringLiteral("Пульт ещё не подключён по защищённому коду основного устройства"));
}

} // namespace

// Makes the runtime on first use. Binding the bare object pointer works because the runtime is its
// child and the destructor disposes of it before the members go.
PairingRuntime *LinkDevices::pairing()
{
    if (_pairing)
        return _pairing;
    using namespace std::placeholders;
    PairingRuntime::Callbacks callbacks;
    callbacks.context = std::bind(&LinkDevices::pairingContext, this);
    callbacks.pending = std::bind(&LinkDevices::pendingPairing, this);
    callbacks.result = std::bind(&LinkDevices::pairingResult, this, _1);
    callbacks.request = std::bind(&LinkDevices::submitPairing, this, _1, _2);
    callbacks.adopt = std::bind(&LinkDevices::adoptPairing, this, _1);
    callbacks.complete = std::bind(&LinkDevices::completeIfCurrent, this, _1);
    callbacks.finish = std::bind(&LinkDevices::finishPairing, this, _1);
    callbacks.changed = std::bind(&LinkDevices::pairingChanged, this);
    _pairing = new PairingRuntime(callbacks, std::chrono::seconds(3), std::chrono::seconds(30), this);
    return _pairing;
}

void LinkDevices::pausePairing()
{
    if (_pairing)
        _pairing->pause();
}

// Without a pairing context no runtime is even made, so a host can call this on each refresh at no
// cost.
void LinkDevices::startPairing()
{
    if (pairingContext())
        pairing()->start();
}

// Runs a single step and waits for its end, making the runtime if there is none yet.
QCoro::Task<> LinkDevices::resumePairing()
{
    co_await pairing()->tick();
}

// Asks the member directly, not pairing(), so a mere question does not create a runtime; without
// one the answer is false.
bool LinkDevices::awaitingGrant(const QString &host) const
{
    return _pairing && _pairing->awaitingGrant(host);
}

void LinkDevices::pairingChanged()
{
    if (_link && !_link->disposed())
        _link->notifyListeners();
}

QCoro::Task<std::optional<Json>> LinkDevices::pendingPairing()
{
    const std::shared_ptr<PeerSigner> signer = peerSigner();
    // An installation without this file has nothing pending, which is a normal answer. When the
    // file exists but the signer does not, the state cannot be read, and that is an error.
    if (!_link || !QFile::exists(QDir(_link->profileDirectory()).filePath(QStringLiteral("installation-profile.json"))))
        co_return std::nullopt;
    if (!signer)
        throw noSigner();
    co_return co_await signer->pending();
}

// Sorts the relay's failures for the runtime: a 404 becomes an ordinary answer with the phase
// "missing", while 401, 403 and 410 become a format failure. Others, such as a 500, are thrown on
// unchanged.
QCoro::Task<Json> LinkDevices::pairingResult(QString id)
{
    QPointer<NetworkLink> link = _link;
    const QString path = QStringLiteral("/api/security/pairings/") + id + QStringLiteral("/result");
    std::exception_ptr failure;
    try {
        const Json answer = co_await link->call(path);
        co_return answer;
    } catch (...) {
        failure = std::current_exception();
    }
    const int status = relayStatus(failure);
    if (status == 404) {
        Json missing = Json::object();
        missing["phase"] = "missing";
        co_return missing;
    }
    if (status == 401 || status == 403 || status == 410)
        throw FormatFailure(QStringLiteral("Подключение требует проверки"));
    std::rethrow_exception(failure);
}

QCoro::Task<> LinkDevices::submitPairing(Json pending, PairingContext context)
{
    QPointer<LinkDevices> self(this);
    const std::shared_ptr<PeerSigner> signer = peerSigner();
    if (!signer)
        throw noSigner();
    const Json packet = co_await signer->request(context.device, context.network);
    // The packet was made for the device and network of this context. If the person signed out or
    // changed networks while it was being signed, it is dropped without an error and nothing is
    // sent.
    if (!self || !_link || pairingContext() != context)
        co_return;
    Json body = Json::object();
    body["target"] = pending.value("target", Json());
    body["packet"] = packet;
    const QString path = QStringLiteral("/api/security/pairings/") + jsonString(pending, "id");
    std::exception_ptr failure;
    try {
        co_await _link->call(path, body);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    const int status = relayStatus(failure);
    // These statuses end the attempt as blocked, with a text saying that scanning again will not
    // help. A 409 is blocked this way; a 503 keeps its own failure.
    if (status == 401 || status == 403 || status == 404 || status == 409 || status == 410 || status == 422)
        throw PairingBlocked(blockedLine);
    std::rethrow_exception(failure);
}

QCoro::Task<> LinkDevices::adoptPairing(Json packet)
{
    const std::shared_ptr<PeerSigner> signer = peerSigner();
    if (!signer)
        throw noSigner();
    co_await signer->adopt(packet);
}

// A signed-out link has no context, which equals no given one, so a late completion does nothing.
QCoro::Task<> LinkDevices::completeIfCurrent(PairingContext context)
{
    if (pairingContext() == context)
        co_await completePairing();
}

QCoro::Task<> LinkDevices::finishPairing(QString id)
{
    const std::shared_ptr<PeerSigner> signer = peerSigner();
    if (!signer)
        throw noSigner();
    co_await signer->finishPending(id);
}

// Ends a pairing: a refresh learns whether the device is trusted now, and only then is the session
// bound to the device key. A second call while one runs throws instead of waiting.
QCoro::Task<> LinkDevices::completePairing()
{
    if (_completing || !_link || _link->executionChangeBlocked())
        throw StateFailure(QStringLiteral("Завершение подключения временно отложено"));
    QPointer<LinkDevices> self(this);
    // Set before the refresh, which reads it to avoid waiting on the pairing step that may have
    // led here.
    _completing = true;
    _link->setCompletingPairing(true);
    try {
        co_await refresh();
        if (self && _link && _link->trusted() && _migration) {
            Migration migration = _migration;
            co_await migration();
        }
    } catch (...) {
        // The flags are cleared on failure too; left set, they would make every later completion
        // throw.
        if (self)
            endCompleting();
        throw;
    }
    if (self)
        endCompleting();
}

void LinkDevices::endCompleting()
{
    _completing = false;
    if (_link)
        _link->setCompletingPairing(false);
}

} // namespace tessary
