/*
 * Answers what the account card shows and which of its buttons work, and polls for news while the
 * card is on screen. The account comes from the local controller when there is one, otherwise from
 * the last view fetched from the chosen host. The getters compute their answer on each call from
 * that source, the journaled command state and the busy flag, and changed() tells the card to ask
 * again. Controller and link should be set before start(), which connects their signals and starts
 * the timer; dispose() undoes both.
 */
#include "console/accountcontrolsstate.h"

#include "agent/tessarycontroller.h"
#include "relay/linkdevices.h"
#include "relay/networklink.h"

#include <QDateTime>

namespace tessary {

namespace {

// "unknown" is pending too: the command may still be running. Only the settled flag, set after a
// bounded wait, releases it.
bool isPendingState(const QString &state)
{
    return state == QLatin1String("submitting") || state == QLatin1String("queued") || state == QLatin1String("accepted")
        || state == QLatin1String("running") || state == QLatin1String("unknown");
}

bool isTrue(const Json &map, const char *key)
{
    return jsonMember(map, key) == Json(true);
}

qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

} // namespace

AccountControlsState::AccountControlsState(QObject *parent)
    : QObject(parent)
{
    // Three seconds between polls. The timer is only configured here; start() runs it.
    _timer.setInterval(3000);
    connect(&_timer, &QTimer::timeout, this, &AccountControlsState::refreshNow);
}

AccountControlsState::~AccountControlsState()
{
    dispose();
}

NetworkLink *AccountControlsState::link() const
{
    return _link.data();
}

void AccountControlsState::setLink(NetworkLink *link)
{
    if (_link == link)
        return;
    _link = link;
    Q_EMIT changed();
}

TessaryController *AccountControlsState::controller() const
{
    return _controller.data();
}

void AccountControlsState::setController(TessaryController *controller)
{
    if (_controller == controller)
        return;
    _controller = controller;
    Q_EMIT changed();
}

// A local controller takes precedence: with both set, the card is local and the link is not used
// for refreshes or actions.
bool AccountControlsState::remote() const
{
    return !_controller && _link;
}

void AccountControlsState::start()
{
    // A second call would connect the signals twice and make each change arrive double.
    if (_shown)
        return;
    _shown = true;
    if (_controller)
        connect(_controller, &TessaryController::changed, this, &AccountControlsState::changed);
    if (_link)
        connect(_link, &NetworkLink::changed, this, &AccountControlsState::changed);
    // Fills the card at once instead of after the first three-second tick.
    refreshNow();
    _timer.start();
}

// Can be called repeatedly, and the destructor calls it again. A refresh already under way still
// finishes, but show() then stays silent. Only connections to this object are cut; other listeners
// of the controller and the link keep theirs.
void AccountControlsState::dispose()
{
    _shown = false;
    _timer.stop();
    if (_controller)
        disconnect(_controller, nullptr, this, nullptr);
    if (_link)
        disconnect(_link, nullptr, this, nullptr);
}

void AccountControlsState::show()
{
    if (_shown)
        Q_EMIT changed();
}

// ---- what the card shows ----

Json AccountControlsState::account() const
{
    if (_controller)
        return _controller->publicAccountState();
    const Json account = jsonMember(_view, "account");
    // An empty object stands in for a missing account, so the flag checks built on it all give
    // false.
    return account.is_object() ? account : Json::object();
}

Json AccountControlsState::hostList() const
{
    Json hosts = Json::array();
    if (!_link)
        return hosts;
    for (const Json &device : LinkDevices::of(_link)->devices()) {
        // "trusted" must be present and true, while a missing "revoked" counts as not revoked.
        if (device.is_object() && jsonString(device, "kind") == QLatin1String("host") && isTrue(device, "trusted")
            && !isTrue(device, "revoked"))
            hosts.push_back(device);
    }
    return hosts;
}

QVariantList AccountControlsState::hosts() const
{
    QVariantList list;
    for (const Json &host : hostList())
        list.append(QVariantMap{{QStringLiteral("id"), jsonString(host, "id")},
                                {QStringLiteral("name"), jsonString(host, "name")}});
    return list;
}

// Gives -1 when no host is chosen or when the chosen one has left the list, for instance after
// being revoked.
int AccountControlsState::hostIndex() const
{
    const QVariantList list = hosts();
    for (int i = 0; i < list.size(); ++i) {
        if (_hostId && list[i].toMap().value(QStringLiteral("id")).toString() == *_hostId)
            return i;
    }
    return -1;
}

// The gate against sending a command twice: perform(), chooseHost() and the can...() getters all
// ask it.
bool AccountControlsState::pending() const
{
    return _state && isPendingState(*_state) && !_settled;
}

QString AccountControlsState::accountLine() const
{
    const Json map = account();
    if (!jsonMember(map, "email").is_string())
        return QStringLiteral("Аккаунт не подтверждён");
    const Json plan = jsonMember(map, "plan");
    return jsonString(map, "email") + QStringLiteral(" · ")
        + (plan.is_string() ? fromStd(plan.get<std::string>()) : QStringLiteral("план не указан"));
}

// Always true with a controller. A remote host has to announce it in its view, so the answer is
// false until the first view arrives.
bool AccountControlsState::switchSupported() const
{
    return _controller || isTrue(_view, "account_controls");
}

bool AccountControlsState::hostAvailable() const
{
    if (_controller)
        return _controller->connected && !_controller->busy && !_controller->uncertain;
    return isTrue(_view, "online") && !isTrue(_view, "busy");
}

bool AccountControlsState::browserSupported() const
{
    return _controller || isTrue(_view, "account_browser");
}

bool AccountControlsState::loginPending() const
{
    return isTrue(account(), "login_pending");
}

bool AccountControlsState::confirmationRequired() const
{
    return isTrue(account(), "confirmation_required");
}

bool AccountControlsState::hostBrowserLogin() const
{
    return loginPending() && jsonString(account(), "login_method") == QLatin1String("host_browser");
}

QString AccountControlsState::userCode() const
{
    const Json map = account();
    const Json expires = jsonMember(map, "expires_at");
    // A code that expires at 1000 is given at 999 and gone at 1000. Without a whole-number expiry
    // it is not shown at all.
    if (!expires.is_number_integer() || nowSeconds() >= expires.get<qint64>() || !jsonMember(map, "user_code").is_string())
        return QString();
    return jsonString(map, "user_code");
}

bool AccountControlsState::hasLoginUrl() const
{
    return _controller && _controller->loginUrl.has_value();
}

// Offered only after sign-in is done and still awaits confirmation: a code on display or a running
// login hides it. Locally the controller must agree as well.
bool AccountControlsState::showUseAccount() const
{
    return confirmationRequired() && isTrue(account(), "signed_in") && (remote() || (_controller && _controller->canConfirmAccount()))
        && userCode().isEmpty() && !loginPending();
}

bool AccountControlsState::showCancel() const
{
    return !userCode().isEmpty() || loginPending() || (_controller && _controller->loginId.has_value());
}

bool AccountControlsState::canSignInOther() const
{
    return switchSupported() && browserSupported() && hostAvailable() && !_busy && !pending() && !loginPending();
}

bool AccountControlsState::canUseAccount() const
{
    return hostAvailable() && !_busy && !pending();
}

// Unlike the other actions this does not ask for an available host, so a login can be cancelled
// while the host is busy.
bool AccountControlsState::canCancel() const
{
    return !_busy && !pending();
}

// Same as canSignInOther() but without browser support, which a login by code does not need.
bool AccountControlsState::canCodeLogin() const
{
    return switchSupported() && hostAvailable() && !_busy && !pending() && !loginPending();
}

QString AccountControlsState::pendingLine() const
{
    // Reading the state is valid here because pending() is true only when one is set.
    return pending() ? QStringLiteral("Проверяем результат: ") + *_state + QStringLiteral(". Повторная команда не отправляется.")
                     : QString();
}

QString AccountControlsState::unconfirmedLine() const
{
    // Stays until the next command, whose new journal carries no "settled" flag.
    return _settled ? QStringLiteral("Результат команды не подтверждён: компьютер не сообщил, чем она закончилась. "
                                     "Проверьте аккаунт на выбранном компьютере; команда повторно не отправлялась.")
                    : QString();
}

} // namespace tessary
