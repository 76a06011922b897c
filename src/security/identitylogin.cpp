/*
 * Runs a sign-in, link or reauthentication flow through the system browser. start() asks the relay
 * for a flow, checks the reply, writes the journal, opens the browser and enters poll(); resume()
 * enters poll() from the journal alone. poll() passes each reply to answer(), which decrypts a
 * complete result and has settle() apply and acknowledge it. The journal file is the flow's
 * memory: while it exists start() refuses a new flow, and its "adopted" mark separates applying a
 * result from acknowledging it. The object may be deleted during a wait, so a QPointer is checked
 * before members are touched again.
 */
#include "security/identitylogin.h"

#include "agent/desktopplatform.h"
#include "common/exactpattern.h"
#include "common/failurekinds.h"
#include "common/statefile.h"
#include "security/identitylink.h"
#include "security/identityresult.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QCoroTimer>

namespace tessary {
namespace {

const QString journalRefused = QStringLiteral("Файл входа требует проверки");

QVariantMap toVariant(const Json &map)
{
    QVariantMap result;
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (it->is_boolean())
            result.insert(fromStd(it.key()), it->get<bool>());
        else if (it->is_number_integer())
            result.insert(fromStd(it.key()), qlonglong(it->get<qint64>()));
        else if (it->is_string())
            result.insert(fromStd(it.key()), fromStd(it->get<std::string>()));
    }
    return result;
}

// An https address with no port and one with port 443 both give 443, so checkBrowserAddress()
// treats them as equal.
int effectivePort(const QUrl &url)
{
    return url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
}

// Clears `busy` and tells the listeners on every way out of a start or resume.
struct BusyMark
{
    // `release` captures the raw object, so it runs only while this pointer says the object still
    // exists.
    QPointer<IdentityLogin> owner;
    std::function<void()> release;
    ~BusyMark()
    {
        if (owner)
            release();
    }
};

QCoro::Task<> sleepMs(int ms)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await timer;
}

} // namespace

// The link is borrowed, not owned: it must outlive this object, whose coroutines use it again
// after their waits.
IdentityLogin::IdentityLogin(IdentityLink *relayLink, QObject *parent)
    : QObject(parent)
    , _relayLink(relayLink)
    , _openBrowser(&IdentityLogin::openIdentityBrowser)
{
}

QCoro::Task<> IdentityLogin::openIdentityBrowser(QString address)
{
    co_await DesktopPlatform::openUrl(address);
}

QVariantMap IdentityLogin::methodsMap() const
{
    return toVariant(_methods);
}

QVariantMap IdentityLogin::accountMap() const
{
    return toVariant(_account);
}

QString IdentityLogin::journal() const
{
    return QDir(_relayLink->profileDirectory()).filePath(QStringLiteral("identity-flow.private.json"));
}

void IdentityLogin::notify()
{
    if (!_disposed)
        Q_EMIT changed();
}

void IdentityLogin::dispose()
{
    _disposed = true;
}

void IdentityLogin::setStatus(const QString &status)
{
    _status = status;
    notify();
}

// The clock counts microseconds: 5 000 000 gives 5.0, in seconds like the relay's "expires" and
// "step_up_expires".
double IdentityLogin::nowSeconds() const
{
    return double(_clock() / 1000) / 1000.0;
}

// A failure of either call empties the methods, even those just loaded, while the account keeps
// its last value. The error itself goes no further.
QCoro::Task<> IdentityLogin::refresh()
{
    QPointer<IdentityLogin> self(this);
    try {
        const Json methods = co_await _relayLink->call(QStringLiteral("/api/auth/methods"), std::nullopt);
        if (!self)
            co_return;
        _methods = methods;
        if (_relayLink->signedIn()) {
            const Json account = co_await _relayLink->call(QStringLiteral("/api/auth/account"), std::nullopt);
            if (!self)
                co_return;
            _account = account;
        }
    } catch (const std::exception &) {
        if (!self)
            co_return;
        _methods = Json::object();
    }
    notify();
}

std::optional<Json> IdentityLogin::readJournal() const
{
    const auto bytes = StateFile::read(journal(), journalRefused, 64 * StateFile::KiB);
    if (!bytes)
        return std::nullopt;
    return parseJsonObject(*bytes, journalRefused);
}

QCoro::Task<> IdentityLogin::writeJournal(Json journal)
{
    // The flow secret and the result key go only into a file already made private.
    co_await StateFile::replacePrivate(this->journal(), compactJsonBytes(journal), journalRefused,
                                       QStringLiteral("Не удалось защитить файл входа"));
}

// With `notifyNow` false the caller is about to throw, and the notice comes from BusyMark as
// start() or resume() unwinds.
void IdentityLogin::dropJournal(bool notifyNow)
{
    QFile::remove(journal());
    _waiting = false;
    if (notifyNow)
        notify();
}

Json IdentityLogin::flowRequest(const QString &method, const QString &purpose, bool link,
                                const std::optional<QString> &password) const
{
    Json request = Json::object();
    request["method"] = toStd(method);
    request["purpose"] = toStd(purpose);
    request["device_name"] = "Мой компьютер";
    request["kind"] = _relayLink->controlOnly() ? "phone" : "host";
    if (password)
        request["password"] = toStd(*password);
    const std::optional<QString> stepUp = _relayLink->stepUp();
    const std::optional<double> stepUpExpires = _relayLink->stepUpExpires();
    // The step-up token goes along only when linking and only while unexpired: with an expiry of
    // 100.0 it is still sent at 99.9 but not at 100.0.
    if (link && stepUp && stepUpExpires && *stepUpExpires > nowSeconds())
        request["step_up"] = toStd(*stepUp);
    return request;
}

// Runs before anything is stored, since poll(), settle() and cancel() later read these fields back
// from the journal. The strict id pattern also keeps slashes and dots out of the request paths
// built from it.
void IdentityLogin::checkFlowReply(const Json &reply) const
{
    static const QRegularExpression flowId = exactPattern(QStringLiteral("[a-f0-9]{32}"));
    const Json id = jsonMember(reply, "flow_id");
    const bool complete = id.is_string() && flowId.match(fromStd(id.get<std::string>())).hasMatch()
        && jsonMember(reply, "secret").is_string() && jsonMember(reply, "result_key").is_string()
        && jsonMember(reply, "expires").is_number();
    if (!complete)
        throw FormatFailure(QStringLiteral("Некорректный запрос входа"));
}

void IdentityLogin::checkBrowserAddress(const Json &reply) const
{
    const QUrl base = _relayLink->base();
    const QUrl address(jsonString(reply, "browser_url"), QUrl::StrictMode);
    // Resolved as a relative path: a base path of "/net/" gives "/net/api/auth/browser/" and the
    // id, while "/net" without the final slash loses that segment.
    const QString expectedPath = base.resolved(QUrl(QStringLiteral("api/auth/browser/") + jsonString(reply, "flow_id"))).path();
    bool onlyState = true;
    for (const auto &item : QUrlQuery(address).queryItems())
        onlyState = onlyState && item.first == QLatin1String("state");
    // The page must lie on the relay's own https host and port with exactly the expected path.
    // "state" is the only query name let through, and an address without a query passes as well.
    const bool trusted = address.isValid() && address.scheme() == QLatin1String("https")
        && base.scheme() == QLatin1String("https") && address.host().compare(base.host(), Qt::CaseInsensitive) == 0
        && effectivePort(address) == effectivePort(base) && address.userInfo().isEmpty() && !address.hasFragment()
        && address.path() == expectedPath && onlyState;
    if (!trusted)
        throw FormatFailure(QStringLiteral("Недоверенный адрес входа"));
}

QCoro::Task<> IdentityLogin::start(QString method, bool link, std::optional<QString> password, bool reauthenticate)
{
    if (_busy || _relayLink->accountChangeBlocked())
        co_return;
    // Its result may still be waiting at the relay; overwriting the journal would lose the secret
    // and key needed to fetch and open it.
    if (StateFile::exists(journal()))
        throw StateFailure(QStringLiteral("Предыдущий вход ещё ожидает проверки. Сначала проверьте его результат или отмените."));
    // Set before the first suspension, so a second start() or resume() returns at its guard.
    _busy = true;
    _waiting = false;
    _status.reset();
    notify();
    BusyMark mark{QPointer<IdentityLogin>(this), [this] { _busy = false; notify(); }};
    co_await doStart(method, link, password, reauthenticate);
}

QCoro::Task<> IdentityLogin::doStart(QString method, bool link, std::optional<QString> password, bool reauthenticate)
{
    QPointer<IdentityLogin> self(this);
    const QString purpose = reauthenticate ? QStringLiteral("reauth") : link ? QStringLiteral("link") : QStringLiteral("login");
    const Json request = flowRequest(method, purpose, link, password);
    const Json reply = co_await _relayLink->call(QStringLiteral("/api/auth/flows"), request);
    if (!self)
        co_return;
    checkFlowReply(reply);
    checkBrowserAddress(reply);
    QDir().mkpath(_relayLink->profileDirectory());
    Json journal = reply;
    // Base and purpose are kept so that poll() and cancel() can refuse to send the secret to
    // another relay, and settle() knows which result to expect after a restart.
    journal["base"] = toStd(_relayLink->base().toString());
    journal["purpose"] = toStd(purpose);
    co_await writeJournal(journal);
    if (!self)
        co_return;
    _waiting = true;
    _status = QStringLiteral("Завершите вход в системном браузере, затем вернитесь в приложение.");
    notify();
    co_await _openBrowser(jsonString(reply, "browser_url"));
    if (!self)
        co_return;
    co_await poll();
}

QCoro::Task<> IdentityLogin::resume()
{
    if (_busy)
        co_return;
    _busy = true;
    notify();
    BusyMark mark{QPointer<IdentityLogin>(this), [this] { _busy = false; notify(); }};
    co_await poll();
}

QCoro::Task<> IdentityLogin::poll()
{
    QPointer<IdentityLogin> self(this);
    const std::optional<Json> journal = readJournal();
    if (!journal)
        co_return;
    if (jsonString(*journal, "base") != _relayLink->base().toString())
        throw StateFailure(QStringLiteral("Запрос входа принадлежит другой сети"));
    // A missing or non-numeric expiry counts as 0, so the loop ends at once and the journal is
    // dropped.
    const double expires = jsonMember(*journal, "expires").is_number() ? (*journal)["expires"].get<double>() : 0.0;
    const QString path = QStringLiteral("/api/auth/flows/") + jsonString(*journal, "flow_id") + QStringLiteral("/result");
    Json secret = Json::object();
    secret["secret"] = (*journal)["secret"];
    // Expiry is tested before each request. With the default 3000 ms pause, instant replies and 10
    // s left, it asks at 0, 3, 6 and 9 s and gives up at 12 s. An exception from the relay call
    // leaves the journal, so resume() can go on.
    while (!_disposed) {
        if (nowSeconds() >= expires)
            break;
        const Json reply = co_await _relayLink->call(path, secret);
        if (!self || _disposed)
            co_return;
        const bool finished = co_await answer(*journal, reply);
        if (!self || finished)
            co_return;
        _waiting = true;
        co_await sleepMs(_pollIntervalMs);
        if (!self)
            co_return;
    }
    if (_disposed)
        co_return;
    _status = QStringLiteral("Время входа истекло. Начните заново.");
    dropJournal(true);
}

// Handles one answer of the relay; true when the flow has ended.
QCoro::Task<bool> IdentityLogin::answer(Json journal, Json reply)
{
    if (jsonMember(reply, "flow_id") != journal["flow_id"])
        throw FormatFailure(QStringLiteral("Изменилась привязка входа"));
    const QString phase = jsonString(reply, "phase");
    const bool adopted = jsonMember(journal, "adopted") == Json(true);
    if (phase == QLatin1String("complete")) {
        const Json opened = decryptIdentityResult(jsonString(reply, "encrypted_result"),
                                                  jsonString(journal, "result_key"), jsonString(journal, "flow_id"));
        co_await settle(journal, opened);
        co_return true;
    }
    // The result was applied earlier but the journal outlived the acknowledgement, for example
    // because the reply to it was lost, so only the cleanup remains. Without the mark,
    // "acknowledged" falls to the failure below, as this journal shows no applied result.
    if (phase == QLatin1String("acknowledged") && adopted) {
        _status = QStringLiteral("Вход завершён.");
        dropJournal(true);
        co_return true;
    }
    if (phase == QLatin1String("failed") || phase == QLatin1String("cancelled") || phase == QLatin1String("acknowledged")) {
        dropJournal(false);
        throw StateFailure(QStringLiteral("Вход не завершён. Можно начать заново."));
    }
    co_return false;
}

// Applies the decrypted result unless the journal says it was applied, then acknowledges it. A
// throw leaves the journal in place, so the flow can be resumed or cancelled.
QCoro::Task<> IdentityLogin::settle(Json journal, Json opened)
{
    QPointer<IdentityLogin> self(this);
    const QString purpose = jsonString(journal, "purpose");
    if (jsonMember(journal, "adopted") != Json(true)) {
        // Must be an explicit false; a missing field counts as changed authority and refuses a
        // link or reauthentication.
        const bool authorityKept = jsonMember(opened, "device_authority_changed") == Json(false);
        if (purpose == QLatin1String("link")) {
            if (jsonMember(opened, "linked") != Json(true) || !authorityKept)
                throw StateFailure(QStringLiteral("Привязка входа не подтверждена"));
        } else if (purpose == QLatin1String("reauth")) {
            if (jsonMember(opened, "reauthenticated") != Json(true) || !authorityKept)
                throw StateFailure(QStringLiteral("Повторный вход не подтверждён"));
            const Json token = jsonMember(opened, "step_up");
            const Json expires = jsonMember(opened, "step_up_expires");
            _relayLink->setStepUp(token.is_string() ? std::optional<QString>(fromStd(token.get<std::string>())) : std::nullopt,
                                  expires.is_number() ? std::optional<double>(expires.get<double>()) : std::nullopt);
        } else {
            co_await _relayLink->adoptIdentity(opened);
            if (!self)
                co_return;
        }
        // Written before the acknowledgement: a restart after it never adopts twice.
        journal["adopted"] = true;
        co_await writeJournal(journal);
        if (!self)
            co_return;
    }
    Json secret = Json::object();
    secret["secret"] = journal["secret"];
    // If this call fails, the mark stays in the journal: the next poll() skips the block above and
    // repeats only the acknowledgement, or finishes at once if the relay already reports
    // "acknowledged".
    co_await _relayLink->call(QStringLiteral("/api/auth/flows/") + jsonString(journal, "flow_id") + QStringLiteral("/ack"),
                              secret);
    if (!self)
        co_return;
    if (purpose == QLatin1String("reauth"))
        _status = QStringLiteral("Вход подтверждён. Можно добавить способ входа.");
    else if (purpose == QLatin1String("link"))
        _status = QStringLiteral("Способ входа привязан. Устройства и права не изменены.");
    else
        _status = QStringLiteral("Вход выполнен. Подтвердите новое устройство на доверенном устройстве.");
    dropJournal(true);
}

// Does not look at `_busy`, so it works while poll() is waiting. The journal goes only after the
// relay call has returned; if that call fails it stays and cancel() can be repeated.
QCoro::Task<> IdentityLogin::cancel()
{
    QPointer<IdentityLogin> self(this);
    const std::optional<Json> journal = readJournal();
    if (!journal)
        co_return;
    if (jsonString(*journal, "base") != _relayLink->base().toString())
        throw StateFailure(QStringLiteral("Изменилась сеть входа"));
    Json secret = Json::object();
    secret["secret"] = (*journal)["secret"];
    co_await _relayLink->call(QStringLiteral("/api/auth/flows/") + jsonString(*journal, "flow_id") + QStringLiteral("/cancel"),
                              secret);
    if (!self)
        co_return;
    _status = QStringLiteral("Вход отменён.");
    dropJournal(true);
}

} // namespace tessary
