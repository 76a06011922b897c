/*
 * Moves a relay link between signed out, signed in with a plain token and signed in with a
 * remembered login, and saves the session and the host switch in the profile directory. Login
 * passes its result to adoption, which checks the identity before it replaces the link's session,
 * saves it and connects the host. Restore reads the saved file, renews a remembered login or tries
 * to bind a plain one, then connects. Concurrent renewals share one flight. Coroutines here watch
 * themselves through a QPointer, since the object may be destroyed while they are suspended.
 */
#include "relay/networklinksession.h"

#include "agent/tessarycontroller.h"

#include "common/failurekinds.h"
#include "common/statefile.h"
#include "relay/linkdevices.h"
#include "relay/networklink.h"
#include "relay/relayfailure.h"
#include "security/devicevault.h"
#include "security/linuxsecurityingress.h"
#include "security/rememberederror.h"
#include "security/rememberedsession.h"
#include "security/sessionrecovery.h"
#include "security/historyowner.h"

#include <QCoroSignal>
#include <QDir>
#include <QFile>
#include <QPointer>

namespace tessary {

namespace {

const QString sessionFile = QStringLiteral("network-session.json");
const QString enabledFile = QStringLiteral("relay-enabled.json");

// True only for a RememberedError with status 401 or 403. A 401 carried by an unrelated exception
// type gives false, which is why bindSaved and signOutRemote test relayStatus as well. The pointer
// must not be null, because it is rethrown to be inspected.
bool isDenial(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const RememberedError &error) {
        return error.status() == 401 || error.status() == 403;
    } catch (...) {
        return false;
    }
}

QString textOf(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return failureText(error);
    }
}

// The relay endpoint with a path that ends in "/", so that relative paths resolve below it.
QUrl normalisedBase(QUrl base)
{
    // By the usual URL rules, "me" resolved against the path /v1 replaces the last segment and
    // gives /me, while against /v1/ it gives /v1/me. An empty path becomes "/".
    if (!base.path().endsWith(QLatin1Char('/')))
        base.setPath(base.path() + QLatin1Char('/'));
    return base;
}

} // namespace

NetworkLinkSession::NetworkLinkSession(NetworkLink *link, QObject *parent)
    : QObject(parent)
    , _link(link)
{
    _link->setBase(normalisedBase(_link->base()));
    // Lets the link start a renewal by itself. The callback holds a plain pointer to this object,
    // so it must not run after this object is gone.
    _link->setRenewal(std::bind(&NetworkLinkSession::renewRemembered, this));
    connect(_link, &NetworkLink::changed, this, &NetworkLinkSession::changed);
}

// Defined here, where SessionRecovery is a complete type, because the header only forward-declares
// it and the unique_ptr member has to delete it.
NetworkLinkSession::~NetworkLinkSession() = default;

NetworkLinkSession *NetworkLinkSession::of(NetworkLink *link)
{
    // Finds the session only if it is a direct child of the link. The constructor does not arrange
    // that, so the creator has to pass the link as parent too.
    return link ? link->findChild<NetworkLinkSession *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

QString NetworkLinkSession::file(const QString &name) const
{
    return QDir(_link->profileDirectory()).filePath(name);
}

void NetworkLinkSession::setStatusText(const QString &status)
{
    _status = status;
    _link->setStatus(status);
}

void NetworkLinkSession::notify()
{
    _link->notifyListeners();
}

// A host that serves the relay needs its agent: the host session's recovery connects the
// agent only while the controller wants a connection, and a headless node has nobody
// else to ask for one.
void NetworkLinkSession::wantAgent()
{
    if (!_link->controlOnly() && _link->controller())
        _link->controller()->wanted = true;
}

QCoro::Task<Json> NetworkLinkSession::call(QString path, std::optional<Json> body)
{
    co_return co_await _link->call(path, body);
}

QUrl NetworkLinkSession::base() const
{
    return _link->base();
}

bool NetworkLinkSession::signedIn() const
{
    return _link->signedIn();
}

bool NetworkLinkSession::controlOnly() const
{
    return _link->controlOnly();
}

QString NetworkLinkSession::profileDirectory() const
{
    return _link->profileDirectory();
}

bool NetworkLinkSession::accountChangeBlocked() const
{
    return _link->accountChangeBlocked();
}

void NetworkLinkSession::setStepUp(std::optional<QString> token, std::optional<double> expires)
{
    _stepUp = std::move(token);
    _stepUpExpires = expires;
}

DeviceVault &NetworkLinkSession::deviceVault()
{
    // The link's own vault, held here too: the remembered sign-in keeps a pointer to it.
    _vault = _link->deviceVault();
    return *_vault;
}

namespace {

// A remembered sign-in together with the vault it writes to.
struct RememberedHold
{
    // Must stay declared before the session. Members are destroyed in reverse order, so the vault
    // outlives the session that holds a raw pointer to it.
    std::shared_ptr<DeviceVault> vault;
    RememberedSession session;
};

} // namespace

// Built on first use and then kept, so a clock passed to setClock after that no longer reaches it.
std::shared_ptr<RememberedSession> NetworkLinkSession::remembered()
{
    if (!_remembered) {
        // Called for its side effect: it fills _vault, which the next line copies.
        deviceVault();
        const std::shared_ptr<DeviceVault> vault = _vault;
        // The guard gets a QPointer instead of this, because the remembered sign-in can outlive
        // this object. Once the object is gone the guard answers false.
        auto hold = std::make_shared<RememberedHold>(RememberedHold{
            vault, RememberedSession(vault.get(), std::bind(&NetworkLinkSession::executionFreeOf, QPointer(this)), _clock)});
        // Aliasing constructor: the pointer leads to the session but counts references to the
        // whole hold, so a caller's copy keeps the vault alive as well.
        _remembered = std::shared_ptr<RememberedSession>(hold, &hold->session);
    }
    return _remembered;
}

QCoro::Task<bool> NetworkLinkSession::executionFreeOf(QPointer<NetworkLinkSession> session)
{
    if (!session)
        co_return false;
    co_return co_await session->executionFree();
}

// Guards the remembered sign-in with the link's execution check. Session recovery uses the account
// check through accountFree, so the two can answer differently.
QCoro::Task<bool> NetworkLinkSession::executionFree()
{
    co_return !_link->executionChangeBlocked();
}

QCoro::Task<bool> NetworkLinkSession::accountFree()
{
    co_return !_link->accountChangeBlocked();
}

// The presence of this file decides whether a plain sign-in goes through recoverInstallation or is
// used as it came.
bool NetworkLinkSession::policyInstalled() const
{
    return QFile::exists(LinuxSecurityIngress::directoryFor(_link->profileDirectory()) + QStringLiteral("/policy.json"));
}

// A profile belongs to one pair of relay base and network, and both go into the compared scope. A
// profile without a recorded owner passes, and nothing is recorded here. The message is the
// caller's, shown when the owner differs.
void NetworkLinkSession::checkOwner(const QString &network, const QString &message) const
{
    const std::optional<QString> owner = historyOwner::read(_link->profileDirectory(), message);
    if (owner && *owner != historyOwner::scope(_link->base().toString(), network))
        throw FormatFailure(message);
}

// ---- sign-in ----

QCoro::Task<> NetworkLinkSession::login(QString username, QString password, QString deviceName)
{
    if (_link->accountChangeBlocked())
        throw StateFailure(QStringLiteral("Дождитесь завершения текущей операции"));
    _link->setDetail(QString());
    QPointer<NetworkLinkSession> self(this);
    const QString kind = _link->controlOnly() ? QStringLiteral("phone") : QStringLiteral("host");
    // This local copy keeps the sign-in and its vault alive across the await, even if this object
    // is destroyed meanwhile.
    const std::shared_ptr<RememberedSession> remembered = this->remembered();
    const Json result = co_await remembered->login(username, password, deviceName, kind,
                                                   RememberedSession::rememberedHttp(_link->base()));
    if (!self)
        co_return;
    // A fresh login gets no shortcut: it passes the same identity, owner and already-signed-in
    // checks as a sign-in from elsewhere.
    co_await adoptIdentity(result);
}

// Only asks the relay to create the account. The reply is dropped and no session is set, so the
// caller still has to log in.
QCoro::Task<> NetworkLinkSession::registerAccount(QString username, QString password)
{
    if (_link->accountChangeBlocked())
        throw StateFailure(QStringLiteral("Дождитесь завершения текущей операции"));
    Json body = Json::object();
    body["username"] = toStd(username);
    body["password"] = toStd(password);
    co_await _link->call(QStringLiteral("/api/register"), body);
}

// The order matters: every check and the recovery come before the first change to the link, so a
// throw up to that point leaves its current session in place.
QCoro::Task<> NetworkLinkSession::adoptIdentity(Json identity)
{
    QPointer<NetworkLinkSession> self(this);
    if (_link->accountChangeBlocked())
        throw StateFailure(QStringLiteral("Сначала завершите задачу"));
    const bool wasSignedIn = _link->signedIn();
    const Json device = jsonMember(identity, "device");
    if (wasSignedIn) {
        // The same token and device again, for example a result delivered twice, is a no-op:
        // nothing is saved, refreshed or reconnected.
        if (jsonString(identity, "token") == _link->token() && jsonString(device, "id") == _link->deviceId())
            co_return;
        if (!_recovery) {
            _recovery = std::make_unique<SessionRecovery>(
                _link->profileDirectory(),
                SessionRecovery::linuxSessionSigner(LinuxSecurityIngress::directoryFor(_link->profileDirectory())),
                std::bind(&NetworkLinkSession::accountFree, this));
        }
        // While signed in, a different identity is accepted only if it continues a recovery that
        // can be resumed. Otherwise the person has to sign out first.
        const bool resumes = co_await _recovery->canResume(identity);
        if (!self)
            co_return;
        if (!resumes)
            throw StateFailure(QStringLiteral("Сначала выйдите из текущего аккаунта"));
    }
    // The token needs at least 20 characters, so 19 are refused. The trusted flag must be a
    // boolean, but false is fine: an untrusted device can sign in and simply does not start the
    // host.
    const bool valid = jsonMember(identity, "token").is_string() && jsonString(identity, "token").size() >= 20
        && device.is_object() && jsonMember(device, "id").is_string() && jsonMember(device, "trusted").is_boolean();
    if (!valid)
        throw FormatFailure(QStringLiteral("Некорректная сессия входа"));
    // Without a network id there is nothing to compare, so the owner check is skipped.
    if (jsonMember(identity, "network_id").is_string())
        checkOwner(jsonString(identity, "network_id"),
                   QStringLiteral("Для другого аккаунта нужен отдельный локальный профиль. Старые чаты и ключи не перенесены."));
    Json session = identity;
    // A remembered identity is used as it is. Any other goes through recovery, which may hand back
    // a different session.
    if (jsonMember(identity, "remembered") != Json(true)) {
        session = co_await recoverInstallation(identity);
        if (!self)
            co_return;
    }
    const QString token = jsonString(session, "token");
    const QString deviceId = jsonString(jsonMember(session, "device"), "id");
    // A resumed recovery must end in the session the link holds now. If the link has token B and
    // the incoming identity has token A, a recovery that yields B passes and one that yields C is
    // refused.
    if (wasSignedIn && (token != _link->token() || deviceId != _link->deviceId()))
        throw StateFailure(QStringLiteral("Текущий вход изменился. Предыдущий результат сохранён для проверки"));
    // Step-up values are taken from the incoming identity, not from the recovered session. If they
    // are missing, earlier values are cleared.
    const Json stepUp = jsonMember(identity, "step_up");
    const Json stepUpExpires = jsonMember(identity, "step_up_expires");
    setStepUp(stepUp.is_string() ? std::optional<QString>(fromStd(stepUp.get<std::string>())) : std::nullopt,
              stepUpExpires.is_number() ? std::optional<double>(stepUpExpires.get<double>()) : std::nullopt);
    _link->setSignInRequired(false);
    const bool trusted = jsonMember(jsonMember(session, "device"), "trusted") == Json(true);
    _rememberedLogin = jsonMember(session, "remembered") == Json(true);
    const Json expires = jsonMember(session, "access_expires");
    _accessExpires = expires.is_number() ? std::optional<double>(expires.get<double>()) : std::nullopt;
    _link->setRemembered(_rememberedLogin, _accessExpires);
    // Must precede writeSessionFile, which takes the token, device id and user name from the link
    // and not from this session.
    _link->setSession(token, deviceId, jsonString(session, "network_id"), jsonString(session, "username"), trusted);
    co_await writeSessionFile(_rememberedLogin);
    if (!self)
        co_return;
    if (_refresh)
        co_await _refresh();
    if (!self)
        co_return;
    // A control-only or untrusted link stops at the refresh and leaves the stored host switch
    // untouched. For a trusted host the switch is saved before connecting, so the next start
    // connects too.
    if (!_link->controlOnly() && trusted) {
        _enabled = true;
        wantAgent();
        writeEnabled();
        if (_connectHost)
            co_await _connectHost();
    }
    notify();
}

// Shares _recovery with adoptIdentity, so whichever runs first creates it. Without an installed
// policy the identity comes back unchanged.
QCoro::Task<Json> NetworkLinkSession::recoverInstallation(Json identity)
{
    if (!policyInstalled())
        co_return identity;
    if (!_recovery) {
        _recovery = std::make_unique<SessionRecovery>(
            _link->profileDirectory(),
            SessionRecovery::linuxSessionSigner(LinuxSecurityIngress::directoryFor(_link->profileDirectory())),
            std::bind(&NetworkLinkSession::accountFree, this));
    }
    co_return co_await _recovery->adopt(_link->base(), identity, SessionRecovery::sessionHttpCall(_link->base()));
}

// Saves what the link holds at this moment, so the session must be set first. Network id and trust
// are not stored; restoreSaved carries over the link's own values for them.
QCoro::Task<> NetworkLinkSession::writeSessionFile(bool remembered)
{
    Json saved = Json::object();
    saved["base"] = toStd(_link->base().toString());
    saved["token"] = toStd(_link->token());
    saved["device_id"] = toStd(_link->deviceId());
    saved["username"] = toStd(_link->username());
    // Written only when true; restoreSaved treats a missing key as a plain sign-in.
    if (remembered)
        saved["remembered"] = true;
    // Private before the token is in it: the temporary file is made owner-only first.
    co_await StateFile::replacePrivate(file(sessionFile), compactJsonBytes(saved),
                                       QStringLiteral("Файл сеанса не должен быть ссылкой"),
                                       QStringLiteral("Не удалось защитить файл сеанса"));
}

// Both checks come before the first assignment, so a foreign network or a changed device throws
// without altering the current state. It changes memory only; callers follow it with
// saveRememberedPointer to update the file.
void NetworkLinkSession::setRemembered(const Json &session)
{
    checkOwner(jsonString(session, "network_id"), QStringLiteral("Для другого аккаунта нужен отдельный локальный профиль"));
    const QString deviceId = jsonString(jsonMember(session, "device"), "id");
    if (!_link->deviceId().isEmpty() && _link->signedIn() && deviceId != _link->deviceId())
        throw StateFailure(QStringLiteral("Обновление входа изменило устройство"));
    _rememberedLogin = true;
    const Json expires = jsonMember(session, "access_expires");
    _accessExpires = expires.is_number() ? std::optional<double>(expires.get<double>()) : std::nullopt;
    _link->setSignInRequired(false);
    _link->setRemembered(true, _accessExpires);
    _link->setSession(jsonString(session, "token"), deviceId, jsonString(session, "network_id"),
                      jsonString(session, "username"), jsonMember(jsonMember(session, "device"), "trusted") == Json(true));
}

QCoro::Task<> NetworkLinkSession::saveRememberedPointer()
{
    co_await writeSessionFile(true);
}

// Returns false and changes nothing unless the failure is a denial, so callers can go on to their
// own handling.
bool NetworkLinkSession::showRememberedDenial(std::exception_ptr failure)
{
    if (!isDenial(failure))
        return false;
    // Only the token and the trust are dropped. Device id, network id and user name stay, and the
    // session file is not touched.
    _link->setSession(QString(), _link->deviceId(), _link->networkId(), _link->username(), false);
    _link->setSignInRequired(true);
    LinkDevices::of(_link)->pausePairing();
    // The host session stays wanted: only its channel closes until the person signs in.
    if (_closeHost)
        _closeHost();
    setStatusText(QStringLiteral("Войдите снова на этом устройстве"));
    _link->setDetail(textOf(failure));
    notify();
    return true;
}

// ---- renewal ----

QCoro::Task<> NetworkLinkSession::renewRemembered()
{
    // A plain session has no renewal of this kind, so the call returns without an error.
    if (!_rememberedLogin || _link->disposed())
        co_return;
    // Waits on a local copy, because doRenew clears _renewal and this object may be gone by the
    // time the flight ends.
    std::shared_ptr<SharedFlight> flight = _renewal;
    if (!flight) {
        flight = std::make_shared<SharedFlight>();
        // Stored before the first suspension. If three calls arrive during one renewal, the first
        // runs doRenew and the other two find this flight, so the login is restored once.
        _renewal = flight;
        co_await doRenew(flight);
    }
    co_await flight->wait();
}

QCoro::Task<> NetworkLinkSession::doRenew(std::shared_ptr<SharedFlight> flight)
{
    QPointer<NetworkLinkSession> self(this);
    try {
        // Made in locals first: GCC 12 may destroy temporaries inside a co_await expression twice.
        auto http = RememberedSession::rememberedHttp(_link->base());
        const std::shared_ptr<RememberedSession> remembered = this->remembered();
        auto restoring = remembered->restore(http);
        const std::optional<Json> session = co_await restoring;
        // An empty result is not an error: the link keeps the session it has and nothing is
        // written.
        if (self && session) {
            setRemembered(*session);
            co_await saveRememberedPointer();
        }
    } catch (...) {
        // Kept in the flight instead of thrown, so the code below still runs and the waiters are
        // released.
        flight->error = std::current_exception();
    }
    if (self) {
        if (flight->error)
            showRememberedDenial(flight->error);
        // Cleared before completion, so that a caller resumed by it can start a new renewal
        // instead of joining the finished one.
        _renewal.reset();
    }
    // Runs even if this object is gone; otherwise callers still waiting on the flight would never
    // resume.
    flight->complete();
}

// ---- restore at start ----

QCoro::Task<> NetworkLinkSession::restore()
{
    QPointer<NetworkLinkSession> self(this);
    // Either file is enough to try. With neither, there was no earlier sign-in to restore and the
    // link is left alone.
    if (!StateFile::exists(file(sessionFile)) && !StateFile::exists(file(QStringLiteral("installation-profile.json"))))
        co_return;
    std::exception_ptr failure;
    try {
        const auto bytes = StateFile::read(file(sessionFile), QStringLiteral("Файл сеанса не должен быть ссылкой"),
                                           StateFile::MiB);
        Json saved = Json::object();
        if (bytes) {
            saved = parseJsonObject(*bytes);
        } else {
            // Only the installation profile exists, so a record without a token is made up. Its
            // remembered flag sends restoreSaved to the remembered sign-in, which can supply the
            // session.
            saved["base"] = toStd(_link->base().toString());
            saved["remembered"] = true;
        }
        co_await restoreSaved(saved);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        // A denial asks for a new sign-in, while any other failure only shows its text. Neither
        // deletes the session file, and binding is skipped in both cases.
        if (!showRememberedDenial(failure)) {
            _link->setDetail(QStringLiteral("Не удалось восстановить сохранённый вход: ") + textOf(failure));
            notify();
        }
        co_return;
    }
    co_await bindSaved();
}

QCoro::Task<> NetworkLinkSession::restoreSaved(Json saved)
{
    QPointer<NetworkLinkSession> self(this);
    // The saved base replaces the configured one and must be set first, since the remembered
    // sign-in below talks to the link's current base.
    if (jsonMember(saved, "base").is_string())
        _link->setBase(normalisedBase(QUrl(jsonString(saved, "base"))));
    _link->setSession(jsonString(saved, "token"), jsonString(saved, "device_id"), _link->networkId(),
                      jsonString(saved, "username"), _link->trusted());
    if (jsonMember(saved, "remembered") == Json(true)) {
        // Made in locals first: GCC 12 may destroy temporaries inside a co_await expression twice.
        auto http = RememberedSession::rememberedHttp(_link->base());
        const std::shared_ptr<RememberedSession> remembered = this->remembered();
        auto restoring = remembered->restore(http);
        const std::optional<Json> session = co_await restoring;
        if (!self)
            co_return;
        // When nothing is restored, the token from the file set above stays in use.
        if (session) {
            setRemembered(*session);
            co_await saveRememberedPointer();
        }
    }
    if (!_link->controlOnly()) {
        const auto enabled = StateFile::read(file(enabledFile), QStringLiteral("Файл не должен быть ссылкой"),
                                              4 * StateFile::KiB);
        // A missing file means on. {"enabled":false} means off, and so does a file without the
        // key, because only an explicit true counts.
        _enabled = !enabled || jsonMember(parseJson(*enabled), "enabled") == Json(true);
    }
}

// Tries to turn a restored plain sign-in into a stronger one, then refreshes and connects.
// Failures end up in the link's status or detail and are not thrown.
QCoro::Task<> NetworkLinkSession::bindSaved()
{
    QPointer<NetworkLinkSession> self(this);
    bool binding = false;
    std::exception_ptr failure;
    try {
        if (!_rememberedLogin && !_link->accountChangeBlocked()) {
            const Json me = co_await _link->call(QStringLiteral("/api/me"), std::nullopt);
            if (self && jsonMember(me, "trusted") == Json(true)) {
                // Set before the attempt, so the handling below can tell a failed binding from a
                // relay that could not be reached for /api/me.
                binding = true;
                co_await bindToDeviceKey(me, jsonMember(me, "network_id"), jsonMember(me, "username"));
            }
        }
        // Tested again because a successful bindToDeviceKey has just set _rememberedLogin. Only a
        // sign-in that is still plain, for instance on an untrusted device, goes on to
        // installation recovery.
        if (self && !_rememberedLogin && policyInstalled()) {
            const Json me = co_await _link->call(QStringLiteral("/api/me"), std::nullopt);
            binding = true;
            Json identity = Json::object();
            identity["token"] = toStd(_link->token());
            identity["device"] = me;
            identity["username"] = jsonMember(me, "username");
            identity["network_id"] = jsonMember(me, "network_id");
            const Json result = co_await recoverInstallation(identity);
            if (self) {
                _link->setSession(jsonString(result, "token"), jsonString(jsonMember(result, "device"), "id"),
                                  jsonString(result, "network_id"), jsonString(result, "username"),
                                  jsonMember(jsonMember(result, "device"), "trusted") == Json(true));
            }
        }
        if (self && _refresh)
            co_await _refresh();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // The order picks the outcome. A denial is handled inside the call; a relay 401 empties the
    // token and asks for sign-in; a failed binding empties the token for this run but leaves the
    // file alone; anything else keeps the token, so the host can still connect below.
    if (failure && !showRememberedDenial(failure)) {
        if (relayStatus(failure) == 401) {
            _link->setSession(QString(), _link->deviceId(), _link->networkId(), _link->username(), _link->trusted());
            _link->setSignInRequired(true);
            setStatusText(QStringLiteral("Сессия истекла — войдите в сеть заново"));
        } else if (binding) {
            _link->setSession(QString(), _link->deviceId(), _link->networkId(), _link->username(), _link->trusted());
            _link->setDetail(QStringLiteral("Восстановление привязки отложено: ") + textOf(failure)
                             + QStringLiteral(". Ключи и сессия сохранены."));
        } else {
            _link->setDetail(QStringLiteral("Сеть временно недоступна. Сохранённый вход не удалён."));
        }
    }
    // Reached after a failure as well. Whether the link still counts as signed in decides, so an
    // offline start with a kept token still asks for the host.
    if (_enabled && _link->signedIn()) {
        wantAgent();
        if (_connectHost)
            co_await _connectHost();
    }
    if (self)
        notify();
}

// A plain session of a trusted device becomes a remembered one, bound to the device key.
QCoro::Task<> NetworkLinkSession::bindToDeviceKey(Json me, Json network, Json username)
{
    QPointer<NetworkLinkSession> self(this);
    // The old sign-in in the shape migrate takes: the current token with the device as the relay
    // reports it.
    Json old = Json::object();
    old["token"] = toStd(_link->token());
    old["device"] = me;
    old["network_id"] = network;
    old["username"] = username;
    // Locals, not temporaries, in a co_await expression: GCC 12 may destroy those twice.
    const RememberedSession::Sender sender = RememberedSession::rememberedHttp(_link->base());
    const std::shared_ptr<RememberedSession> remembered = this->remembered();
    const Json session = co_await remembered->migrate(old, sender);
    if (!self)
        co_return;
    // Throws if the migrated session belongs to another network or device, and then the file keeps
    // the plain sign-in.
    setRemembered(session);
    co_await saveRememberedPointer();
}

// A finished console pairing binds the sign-in at once, not at the next restore.
QCoro::Task<> NetworkLinkSession::bindAfterPairing()
{
    if (_rememberedLogin || !_link->trusted())
        co_return;
    QPointer<NetworkLinkSession> self(this);
    const Json me = co_await _link->call(QStringLiteral("/api/me"), std::nullopt);
    if (!self)
        co_return;
    // An empty string is passed as JSON null, so an unknown network or user name is not mistaken
    // for a real empty value.
    const Json network = _link->networkId().isEmpty() ? Json() : Json(toStd(_link->networkId()));
    const Json username = _link->username().isEmpty() ? Json() : Json(toStd(_link->username()));
    co_await bindToDeviceKey(me, network, username);
}

// ---- sign-out ----

QCoro::Task<> NetworkLinkSession::logout()
{
    // All refusals come before the signing-out flag is set, so a refused sign-out has nothing to
    // undo.
    if (_link->accountChangeBlocked())
        throw StateFailure(QStringLiteral("Дождитесь завершения задачи. Неопределённый результат требует проверки."));
    if (StateFile::exists(file(SessionRecovery::journalName())))
        throw StateFailure(QStringLiteral("Восстановление сессии ещё не подтверждено. Сначала проверьте его результат."));
    if (StateFile::exists(file(QStringLiteral("node-turn.json")))) {
        bool settled = false;
        try {
            const auto bytes = StateFile::read(file(QStringLiteral("node-turn.json")), QString(), 64 * StateFile::KiB);
            // Settled only if the file reads as an object whose pending is exactly false. A
            // missing key, a true value or a read that ends in a Failure leaves it unsettled, so
            // doubt blocks the sign-out.
            settled = bytes && jsonMember(parseJsonObject(*bytes), "pending") == Json(false);
        } catch (const Failure &) {
        }
        if (!settled)
            throw StateFailure(QStringLiteral("Предыдущая задача требует проверки; выход отложен."));
    }
    QPointer<NetworkLinkSession> self(this);
    if (_rememberedLogin) {
        const Json state = co_await deviceVault().state();
        const Json pending = jsonMember(state, "pending");
        // A renewal still in phase "begin" may go, because signOutRemote cancels it with
        // cancelBegin. In a later phase its result has to be checked first.
        if (pending.is_object() && jsonString(pending, "phase") != QLatin1String("begin"))
            throw StateFailure(QStringLiteral("Сначала проверьте результат обновления входа"));
    }
    if (!self)
        co_return;
    _link->setSigningOut(true);
    LinkDevices *devices = LinkDevices::of(_link);
    devices->pausePairing();
    std::exception_ptr failure;
    try {
        co_await signOutRemote();
    } catch (...) {
        // Held back so that the flag is cleared, pairing restarted and listeners told before the
        // caller sees the error.
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    _link->setSigningOut(false);
    // A sign-out that did not go through leaves the session, and its pairing goes on.
    devices->startPairing();
    notify();
    if (failure)
        std::rethrow_exception(failure);
}

// The relay goes first: local state is cleared only after it has ended the session or shown that
// it no longer accepts it. Until then a failure leaves everything ready for another try.
QCoro::Task<> NetworkLinkSession::signOutRemote()
{
    QPointer<NetworkLinkSession> self(this);
    std::exception_ptr failure;
    try {
        co_await _link->call(QStringLiteral("/api/logout"), Json::object());
    } catch (...) {
        failure = std::current_exception();
    }
    // A relay that no longer knows the session, or refuses its renewal, has signed it out
    // already; only other failures keep the session for another try.
    if (failure && relayStatus(failure) != 401 && !isDenial(failure))
        std::rethrow_exception(failure);
    if (!self)
        co_return;
    // Stops the host and saves the switch as off while the session is still set. The vault's login
    // is ended after that, and the token is cleared last.
    disable();
    if (_rememberedLogin) {
        const std::shared_ptr<RememberedSession> remembered = this->remembered();
        co_await remembered->cancelBegin();
        if (!self)
            co_return;
        co_await deviceVault().endLogin();
    }
    if (!self)
        co_return;
    clearSession();
}

void NetworkLinkSession::clearSession()
{
    _rememberedLogin = false;
    _accessExpires.reset();
    _stepUp.reset();
    _stepUpExpires.reset();
    _link->setRemembered(false, std::nullopt);
    // Unlike a denial, this drops the device id and user name too, so the next sign-in starts with
    // nothing carried over.
    _link->setSession(QString(), QString(), QString(), QString(), false);
    _link->setDetail(QString());
    LinkDevices::of(_link)->forget();
    // The host switch file is not in this list: it stays with the false that disable() wrote,
    // until a trusted sign-in or enable() turns it on.
    for (const QString &name : {sessionFile, QStringLiteral("phone-selection.json"), QStringLiteral("phone-access.json")})
        QFile::remove(file(name));
    setStatusText(QStringLiteral("Вы вышли из аккаунта VELMIRAN"));
    notify();
}

// ---- host session switch ----

QCoro::Task<> NetworkLinkSession::enable()
{
    if (_link->disposed())
        co_return;
    if (_link->controlOnly())
        throw StateFailure(QStringLiteral("Пульт не запускает локальный host"));
    // An untrusted computer is refused before the switch changes, so the stored value stays as it
    // was.
    if (!_link->trusted())
        throw FormatFailure(QStringLiteral("Подтвердите компьютер на доверенном устройстве"));
    _enabled = true;
    _link->setSignInRequired(false);
    // Saved before connecting, so the choice survives a connection attempt that fails.
    writeEnabled();
    if (_connectHost)
        co_await _connectHost();
}

// Switches off only the host. The sign-in itself stays, and enable() can turn the host on again
// without a new login.
void NetworkLinkSession::disable()
{
    _enabled = false;
    _link->setSignInRequired(false);
    if (_disableHost)
        _disableHost();
    setStatusText(QStringLiteral("Пульт выключен вручную"));
    writeEnabled();
    notify();
}

void NetworkLinkSession::writeEnabled()
{
    Json saved = Json::object();
    saved["enabled"] = _enabled;
    // The directory may not exist yet when the switch is the first thing saved in a new profile.
    QDir().mkpath(_link->profileDirectory());
    StateFile::replace(file(enabledFile), compactJsonBytes(saved), QStringLiteral("Файл не должен быть ссылкой"));
}

} // namespace tessary

