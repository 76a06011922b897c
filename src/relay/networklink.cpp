/*
 * Carries requests to the relay for one signed-in device and signs those that steer a device. A
 * request goes through call(), which renews the sign-in when due, has signCommand() add a security
 * envelope to command paths, and leaves the exchange and the reading of the answer to sendJson().
 * The session fields, the time limits and the busy flags are shared by these steps, and changes to
 * the session or the shown texts reach listeners through one changed() signal. Coroutines here may
 * outlive the link, so they check a QPointer after waiting or touch no member after it. After
 * dispose() the link stays silent.
 */
#include "relay/networklink.h"

#include "agent/conversationarchivesync.h"
#include "agent/tessarycontroller.h"
#include "agent/vscodehistorysync.h"
#include "common/backgroundjson.h"
#include "common/failure.h"
#include "common/failurekinds.h"
#include "common/safeid.h"
#include "relay/commandpath.h"
#include "relay/commandsigner.h"
#include "relay/hostsession.h"
#include "relay/ingresscommandsigner.h"
#include "relay/relayfailure.h"
#include "relay/relayroutes.h"
#include "security/devicevault.h"
#include "security/linuxsecurityingress.h"
#include "security/peersigner.h"

#include <QDateTime>
#include <QCoroSignal>

namespace tessary {
namespace {

const QString httpsNeeded = QStringLiteral("Для удалённого сервера нужен HTTPS");
const QString noTarget = QStringLiteral("Не определено устройство для подписи");
const QString noLocalKey = QStringLiteral("Нет привязки локального ключа");

bool isLoopbackName(const QString &host)
{
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost");
}

// "https" anywhere, plain "http" only to this computer.
bool allowedAddress(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https") || (scheme == QLatin1String("http") && isLoopbackName(url.host()));
}

QUrl resolveRelative(const QUrl &base, QString path)
{
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    return base.resolved(QUrl(path));
}

// An absent, null or empty value means no host was named. A value of another type, or one that is
// not a device id, throws instead.
std::optional<QString> hostText(const Json &map, const char *key)
{
    const auto found = map.find(key);
    if (found == map.end() || found->is_null())
        return std::nullopt;
    const QString invalid = QStringLiteral("Некорректный идентификатор устройства");
    if (!found->is_string())
        throw Failure(invalid);
    const QString host = fromStd(found->get<std::string>());
    if (host.isEmpty())
        return std::nullopt;
    // The host becomes a segment of a relay path and the target of a signed intent.
    if (!isDeviceId(host))
        throw Failure(invalid);
    return host;
}

// An array in "detail" gets one fixed text about the account fields, a string is shown as it came,
// and anything else falls back to the general text.
QString errorMessage(const Json &answer)
{
    if (answer.is_object()) {
        const Json detail = jsonMember(answer, "detail");
        if (detail.is_array())
            return QStringLiteral("Проверьте имя аккаунта, пароль и название устройства.");
        if (detail.is_string())
            return fromStd(detail.get<std::string>());
    }
    return QStringLiteral("Ошибка сервера");
}

} // namespace

NetworkLink::NetworkLink(TessaryController *controller, QUrl base, bool controlOnly, QObject *parent)
    : QObject(parent)
    , _controller(controller)
    , _base(std::move(base))
    , _controlOnly(controlOnly)
    , _status(QStringLiteral("Пульт выключен"))
{
    // Milliseconds for each stage: 12 seconds to connect, then 15 for the answer and 15 for its
    // body. setCallLimits() replaces all three.
    _callLimits.connect = Millis(12000);
    _callLimits.answer = Millis(15000);
    _callLimits.body = Millis(15000);
}

NetworkLink::~NetworkLink() = default;

QString NetworkLink::profileDirectory() const
{
    return _controller ? _controller->profileDirectory : QString();
}

// An empty token means signed out. Listeners are told once, after all fields are set, so they
// don't see a new token beside an old device id.
void NetworkLink::setSession(QString token, QString deviceId, QString networkId, QString username, bool trusted)
{
    _token = std::move(token);
    _deviceId = std::move(deviceId);
    _networkId = std::move(networkId);
    _username = std::move(username);
    _trusted = trusted;
    _signedIn = !_token.isEmpty();
    notifyListeners();
}

void NetworkLink::setDetail(const QString &detail)
{
    // An unchanged text raises no signal, so a caller may repeat it freely; the next two setters
    // keep the same rule.
    if (_detail == detail)
        return;
    _detail = detail;
    notifyListeners();
}

void NetworkLink::setServerNotice(const QString &text)
{
    if (_serverNotice == text)
        return;
    _serverNotice = text;
    notifyListeners();
}

void NetworkLink::setStatus(const QString &status)
{
    if (_status == status)
        return;
    _status = status;
    notifyListeners();
}

void NetworkLink::setHostSession(HostSession *session)
{
    _hostSession = session;
    // The link becomes the parent, so the session is deleted with it at the latest.
    if (session)
        session->setParent(this);
}

HostSession *NetworkLink::hostSession() const
{
    return _hostSession.data();
}

// Made on first use for the base address of that moment. Later calls compare the two again,
// because a vault belongs to one server.
std::shared_ptr<DeviceVault> NetworkLink::deviceVault()
{
    const QString base = _base.toString();
    if (_vault && _vault->base() != base)
        throw StateFailure(QStringLiteral("Для другого сервера нужен отдельный профиль"));
    if (!_vault)
        _vault = std::make_shared<DeviceVault>(profileDirectory(), base, !_controlOnly);
    return _vault;
}

// A signer already held in _security wins. Otherwise a control-only link signs with the key in its
// device vault, and a full one through the ingress directory of its profile.
std::shared_ptr<CommandSigner> NetworkLink::security()
{
    if (_security)
        return _security;
    // Made anew each time: both hold nothing of their own, and on a console the vault's
    // endpoint check runs on every use.
    std::shared_ptr<SecurityIngress> gate;
    if (_controlOnly)
        gate = std::make_shared<PeerSigner>(deviceVault());
    else
        gate = std::make_shared<LinuxSecurityIngress>(LinuxSecurityIngress::directoryFor(profileDirectory()));
    return std::make_shared<IngressCommandSigner>(gate);
}

// The expiry is in seconds since the epoch, as renewalDue() compares it. Without one, a remembered
// login is renewed before each call().
void NetworkLink::setRemembered(bool remembered, std::optional<double> accessExpires)
{
    _rememberedLogin = remembered;
    _accessExpires = accessExpires;
}

void NetworkLink::setCallLimits(Millis connect, Millis stage)
{
    _callLimits.connect = connect;
    _callLimits.answer = stage;
    _callLimits.body = stage;
}

NetworkLink::Guard NetworkLink::registerAccountGuard(QObject *owner, Guard guard)
{
    // Connected only at the first registration, so that replacing a guard does not stack
    // connections. The guard goes when its owner is destroyed and is not called afterwards.
    if (!_accountGuards.count(owner))
        connect(owner, &QObject::destroyed, this, [this, owner] { _accountGuards.erase(owner); });
    _accountGuards[owner] = guard;
    return guard;
}

void NetworkLink::unregisterAccountGuard(QObject *owner)
{
    if (_accountGuards.erase(owner))
        disconnect(owner, &QObject::destroyed, this, nullptr);
}

// One guard answering true is enough to block. A guard must not unregister itself while it is
// asked, since this loop is walking the map.
bool NetworkLink::executionChangeBlocked() const
{
    for (const auto &[owner, guard] : _accountGuards) {
        if (guard && guard())
            return true;
    }
    const bool controllerBusy = _controller && (_controller->busy || _controller->uncertain);
    return _signingOut || controllerBusy || !_activeJob.isEmpty() || _executing;
}

// Stricter than executionChangeBlocked(): a pairing or an owner recovery in progress holds back a
// change of account but not one of execution.
bool NetworkLink::accountChangeBlocked() const
{
    return executionChangeBlocked() || _completingPairing || _recoveringOwner;
}

void NetworkLink::notifyListeners()
{
    if (!_disposed)
        Q_EMIT changed();
}

void NetworkLink::dispose()
{
    // Set first, so that whatever the parts below change while closing is no longer signalled.
    _disposed = true;
    _accountGuards.clear();
    if (_conversationArchive)
        _conversationArchive->dispose();
    if (_vscodeArchive)
        _vscodeArchive->dispose();
    if (_hostSession)
        _hostSession->dispose();
}

QString NetworkLink::closedText()
{
    return QStringLiteral("Связь закрыта");
}

QUrl NetworkLink::transferUri(const QUrl &base, const QString &relative)
{
    const QUrl url = resolveRelative(base, relative);
    if (!allowedAddress(url))
        throw Failure(QStringLiteral("Нужен HTTPS"));
    return url;
}

QCoro::Task<Json> NetworkLink::call(QString path, std::optional<Json> body, std::shared_ptr<Posting> posting)
{
    // The link may be gone when a renewal or a signature ends (a shared renewal outlives
    // the link that began it).
    QPointer<NetworkLink> self(this);
    // Comes before the request is built, because sendJson() reads the token at that moment and
    // would otherwise send the old one.
    co_await renewIfDue();
    if (!self)
        throw Failure(closedText());
    if (body) {
        // Made before anything is posted: a console whose vault belongs to another relay
        // endpoint is refused here.
        security();
        // A null "security" counts as absent, so such a command is still signed here; an envelope
        // the caller supplied is left as it is.
        const auto given = body->find("security");
        const bool hasSecurity = given != body->end() && !given->is_null();
        const bool command = CommandPath::parse(path).kind != CommandPath::Kind::None;
        // A path that looks like a command but does not parse as one is refused, since it would
        // otherwise be posted unsigned.
        if (!command && CommandPath::resemblesCommand(path))
            throw Failure(QStringLiteral("Некорректный адрес команды"));
        if (!hasSecurity && command)
            body = co_await signCommand(path, *body);
        if (!self)
            throw Failure(closedText());
        // Set last before sending: if renewal, the path check or signing throws, the flag is
        // untouched and the caller can tell that the body was not posted.
        if (posting)
            posting->sent = true;
    }
    co_return co_await sendJson(path, std::move(body));
}

// Skips renewIfDue(), so a renewal can use it without starting another. Nothing is signed here,
// which is why command paths are refused.
QCoro::Task<Json> NetworkLink::callWithoutRenewal(QString path, std::optional<Json> body)
{
    if (CommandPath::parse(path).kind != CommandPath::Kind::None || CommandPath::resemblesCommand(path))
        throw Failure(QStringLiteral("Некорректный адрес команды"));
    co_return co_await sendJson(path, std::move(body));
}

bool NetworkLink::renewalDue() const
{
    if (!_rememberedLogin || !_renewal)
        return false;
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    // Due from 210 seconds before expiry: with expiry at 1000, a call at 789 goes ahead (211 left)
    // and one at 790 renews first. An unknown expiry counts as due.
    return !_accessExpires || *_accessExpires - now <= 210.0;
}

QCoro::Task<> NetworkLink::renewIfDue()
{
    if (!renewalDue())
        co_return;
    // The copy lives in the coroutine's frame, so it lasts through the wait even if the member is
    // replaced or the link is gone.
    Renewal renewal = _renewal;
    co_await renewal();
}

// Finds the device the command is meant for, asks whether that device needs a signature, and
// returns the body either unchanged or with an envelope. The ids added to "source" go into the
// signed intent, not into the posted body, except a job's "command_id".
QCoro::Task<Json> NetworkLink::signCommand(QString path, Json body)
{
    QPointer<NetworkLink> self(this);
    const CommandPath command = CommandPath::parse(path);
    Json source = body;
    std::optional<QString> target = hostText(body, "host_id");
    Json view = Json::object();
    const std::optional<Json> noBody;
    if (command.kind == CommandPath::Kind::Conversation) {
        const QString conversationPath = QStringLiteral("/api/conversations/") + command.id;
        view = co_await sendJson(conversationPath, noBody);
        // The conversation's own host replaces the one named in the body, so the intent is made
        // for the device the server reports.
        target = hostText(view, "host_id");
        source["conversation_id"] = toStd(command.id);
        source["project_id"] = jsonMember(view, "selected_id");
        source["native_thread_id"] = jsonMember(view, "thread_id");
    } else if (command.kind == CommandPath::Kind::Job) {
        const QString jobsPath = QStringLiteral("/api/jobs");
        const Json jobs = co_await sendJson(jobsPath, noBody);
        const Json items = jsonMember(jobs, "items");
        // A host named in the body is not used for a job. If the job is not in the list the target
        // stays empty, and the command is refused below.
        target.reset();
        if (items.is_array()) {
            for (const Json &item : items) {
                if (item.is_object() && jsonMember(item, "id") == Json(toStd(command.id))) {
                    target = hostText(item, "host_id");
                    break;
                }
            }
        }
        source["type"] = command.stop ? "stop" : "approval";
        source["job_id"] = toStd(command.id);
        // A caller's id is kept. Otherwise one is made from the clock, milliseconds times 1000:
        // 1700000000000 gives "security-1700000000000000".
        if (jsonMember(source, "command_id").is_null())
            source["command_id"] = "security-" + std::to_string(QDateTime::currentMSecsSinceEpoch() * 1000);
    }
    if (!target)
        throw Failure(noTarget);
    // A conversation has already brought its view; the other kinds ask the target device for one,
    // to read "security_core_required".
    if (view.empty()) {
        const QString viewPath = QStringLiteral("/api/hosts/") + *target + QStringLiteral("/view");
        view = co_await sendJson(viewPath, noBody);
    }
    if (!self)
        throw Failure(closedText());
    // A command to this very device is signed whatever the view says. For another device the flag
    // must be a true boolean; a missing one means no signature.
    const bool mustSign = *target == _deviceId || jsonMember(view, "security_core_required") == Json(true);
    if (!mustSign)
        co_return body;
    if (_networkId.isEmpty() || _deviceId.isEmpty())
        throw Failure(noLocalKey);
    const Json intent = commandIntent(source, _networkId, _deviceId, *target);
    std::shared_ptr<CommandSigner> security = this->security();
    const Json envelope = co_await security->prepare(intent);
    Json sent = body;
    // The envelope travels as a string of compact JSON, not as a nested object.
    sent["security"] = compactJson(envelope);
    if (command.kind == CommandPath::Kind::Job)
        sent["command_id"] = source["command_id"];
    co_return sent;
}

// A body makes it a POST, none a GET. Members are read only before the first wait, so the link may
// go while the answer is pending.
QCoro::Task<Json> NetworkLink::sendJson(QString path, std::optional<Json> body)
{
    const QUrl url = resolveRelative(_base, path);
    if (!allowedAddress(url))
        throw Failure(httpsNeeded);
    QNetworkRequest request = RelayHttp::request(url, _token);
    QByteArray bytes;
    if (body) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        bytes = compactJsonBytes(*body);
    }
    // Locals, not temporaries, in a co_await expression: GCC 12 may destroy those twice.
    const QByteArray verb = body ? QByteArrayLiteral("POST") : QByteArrayLiteral("GET");
    RelayLimits limits = _callLimits;
    limits.answerBytes = RelayRoutes::answerLimit(path);
    const HttpAnswer answer = co_await RelayHttp::exchange(request, verb, bytes, limits);
    Json parsed = co_await parseJsonInBackground(answer.body);
    const bool isJson = !parsed.is_discarded();
    // The status decides first: an error page that is not JSON is still an error of
    // that status, not a format failure.
    if (answer.status > 399)
        throw RelayFailure(answer.status, isJson ? errorMessage(parsed) : QStringLiteral("Ошибка сервера"));
    if (!isJson || !(parsed.is_object() || parsed.is_array()))
        throw Failure(QStringLiteral("Сервер прислал ответ в неверном формате"));
    // Callers get an object in either case: [1,2] becomes {"items":[1,2]}. signCommand() relies on
    // this when it searches the jobs.
    if (parsed.is_array()) {
        Json wrapped = Json::object();
        wrapped["items"] = std::move(parsed);
        co_return wrapped;
    }
    co_return parsed;
}

// Neither renews nor signs. Only status 200 is success, so even a 204 is reported as a failure.
QCoro::Task<> NetworkLink::callDelete(QString path)
{
    QNetworkRequest request = RelayHttp::request(transferUri(_base, path), _token);
    RelayLimits limits = _callLimits;
    limits.answerBytes = RelayRoutes::answerLimit(path);
    const QByteArray verb = QByteArrayLiteral("DELETE");
    const QByteArray noBody;
    const HttpAnswer answer = co_await RelayHttp::exchange(request, verb, noBody, limits);
    if (answer.status != 200)
        throw RelayFailure(answer.status, QStringLiteral("Удаление не выполнено (%1)").arg(answer.status));
}

} // namespace tessary
