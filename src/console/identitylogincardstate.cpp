/*
 * Backs the card for signing in by Google or passkey, for adding such a method to an account, and
 * for changing the password. start() creates a login controller over the link's session, and the
 * getters compute what to show from the controller, the link and the session at each read. Changes
 * of the link and of the controller are both passed on as the card's own signal. Commands go
 * through run(), which clears the last error and sets a new one if the action throws while the
 * card is shown.
 */
#include "console/identitylogincardstate.h"


#include "common/failurekinds.h"
#include "common/statefile.h"
#include "relay/networklink.h"
#include "relay/networklinksession.h"
#include "security/identitylogin.h"

#include <QDateTime>

namespace tessary {
namespace {

// A free coroutine instead of a card method, so it holds no pointer to the card. The arguments are
// copied into its frame, and a controller that is missing or already destroyed makes it do
// nothing. The three below follow the same pattern.
QCoro::Task<> startFlow(QPointer<IdentityLogin> flow, QString method, bool link, std::optional<QString> password,
                        bool reauthenticate)
{
    if (flow)
        co_await flow->start(method, link, password, reauthenticate);
}

QCoro::Task<> resumeFlow(QPointer<IdentityLogin> flow)
{
    if (flow)
        co_await flow->resume();
}

QCoro::Task<> cancelFlow(QPointer<IdentityLogin> flow)
{
    if (flow)
        co_await flow->cancel();
}

QCoro::Task<> refreshFlow(QPointer<IdentityLogin> flow)
{
    if (flow)
        co_await flow->refresh();
}

} // namespace

IdentityLoginCardState::IdentityLoginCardState(QObject *parent)
    : QObject(parent)
{
}

IdentityLoginCardState::~IdentityLoginCardState()
{
    dispose();
}

NetworkLink *IdentityLoginCardState::link() const
{
    return _link.data();
}

void IdentityLoginCardState::setLink(NetworkLink *link)
{
    if (_link == link)
        return;
    _link = link;
    Q_EMIT changed();
}

NetworkLinkSession *IdentityLoginCardState::session() const
{
    // Looked up at each call instead of stored, so it follows the current link; null without one.
    return _link ? NetworkLinkSession::of(_link) : nullptr;
}

void IdentityLoginCardState::start()
{
    // Without a session nothing is marked as shown, so start() can be called again once a link is
    // set.
    if (_shown || !session())
        return;
    _shown = true;
    _controller = new IdentityLogin(session(), this);
    connect(_controller, &IdentityLogin::changed, this, &IdentityLoginCardState::changed);
    connect(_link, &NetworkLink::changed, this, &IdentityLoginCardState::changed);
    // Called directly and not through run(), so this first refresh does not touch the error line.
    refreshFlow(_controller);
    Q_EMIT changed();
}

void IdentityLoginCardState::dispose()
{
    _shown = false;
    if (_link)
        disconnect(_link, nullptr, this, nullptr);
    // Disconnected before it is disposed, so that changes it makes while stopping no longer reach
    // the card.
    if (_controller) {
        disconnect(_controller, nullptr, this, nullptr);
        // A running poll stops at its next check; the journal stays for the next card.
        _controller->dispose();
    }
}

bool IdentityLoginCardState::signedIn() const
{
    return _link && _link->signedIn();
}

bool IdentityLoginCardState::busy() const
{
    return _controller && _controller->busy();
}

bool IdentityLoginCardState::waiting() const
{
    return _controller && _controller->waiting();
}

bool IdentityLoginCardState::blocked() const
{
    return _link && _link->accountChangeBlocked();
}

QString IdentityLoginCardState::status() const
{
    return _controller ? _controller->status() : QString();
}

QString IdentityLoginCardState::title() const
{
    return signedIn() ? QStringLiteral("Способы входа в VELMIRAN") : QStringLiteral("Быстрый вход");
}

bool IdentityLoginCardState::googleOffered() const
{
    return _controller && jsonMember(_controller->methods(), "google") == Json(true);
}

bool IdentityLoginCardState::passkeyOffered() const
{
    return _controller && jsonMember(_controller->methods(), "passkey") == Json(true);
}

QString IdentityLoginCardState::googleLabel() const
{
    return signedIn() ? QStringLiteral("Привязать Google") : QStringLiteral("Продолжить с Google");
}

QString IdentityLoginCardState::passkeyLabel() const
{
    return signedIn() ? QStringLiteral("Добавить ключ доступа") : QStringLiteral("Войти по ключу доступа");
}

bool IdentityLoginCardState::flowUnderWay() const
{
    // The journal file counts as well: a flow begun by an earlier card is under way although this
    // controller is neither busy nor waiting.
    return _controller && (busy() || waiting() || StateFile::exists(_controller->journal()));
}

QString IdentityLoginCardState::methodsMissing() const
{
    // Shown only to a signed-out person whose list of methods is still empty; as soon as any
    // method is known the text disappears.
    if (!_controller || signedIn() || !_controller->methods().empty())
        return {};
    return QStringLiteral("Быстрый вход через Google или ключ доступа станет доступен, когда будет связь с сервером "
                          "VELMIRAN. Пока войдите по имени и паролю ниже.");
}

bool IdentityLoginCardState::showGoogleHint() const
{
    // Needs a non-empty list, so an unknown set of methods does not pass for one without Google.
    return _controller && !_controller->methods().empty() && !googleOffered();
}

QString IdentityLoginCardState::accountLine() const
{
    if (!signedIn() || !_controller || _controller->account().empty())
        return QString();
    const Json &account = _controller->account();
    // A missing or non-integer count is shown as 0.
    const Json count = jsonMember(account, "passkey_count");
    return QStringLiteral("Google: ")
        + (jsonMember(account, "google_linked") == Json(true) ? QStringLiteral("привязан") : QStringLiteral("не привязан"))
        + QStringLiteral(" · Ключей доступа: ") + QString::number(count.is_number_integer() ? count.get<qint64>() : 0);
}

// Needs both the token and its expiry. The expiry is in seconds and the clock in milliseconds,
// hence the division: an expiry of 1000.5 still holds at 1000400 ms but no longer at 1000500 ms.
bool IdentityLoginCardState::stepUpValid() const
{
    NetworkLinkSession *lifecycle = session();
    if (!lifecycle || !lifecycle->stepUp() || !lifecycle->stepUpExpires())
        return false;
    return *lifecycle->stepUpExpires() > double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

// Tells the screen which call to make: beginWithPassword() when true, begin() when false.
bool IdentityLoginCardState::beginNeedsPassword() const
{
    return signedIn() && !stepUpValid();
}

void IdentityLoginCardState::launch(Action action)
{
    run(std::move(action));
}

// There is no busy check here, unlike in the pairing card. The action is held by value for the
// length of the wait, and `self` guards against the card being destroyed meanwhile.
QCoro::Task<> IdentityLoginCardState::run(Action action)
{
    QPointer<IdentityLoginCardState> self(this);
    _error.clear();
    Q_EMIT changed();
    try {
        co_await action();
    } catch (const std::exception &) {
        if (self && _shown) {
            // The line comes from failureLine(); the exception's own text is not used.
            _error = failureLine();
            Q_EMIT changed();
        }
    }
}

// Signed out, this starts a plain sign-in. Signed in, it starts linking the method, but only under
// a valid step-up; without one it does nothing, and the password route has to be taken.
void IdentityLoginCardState::begin(const QString &method)
{
    if (!signedIn()) {
        launch(std::bind(startFlow, _controller, method, false, std::optional<QString>(), false));
        return;
    }
    if (stepUpValid())
        launch(std::bind(startFlow, _controller, method, true, std::optional<QString>(), false));
}

void IdentityLoginCardState::beginWithPassword(const QString &method, const QString &password)
{
    // A password entered after dispose() starts nothing.
    if (!_shown)
        return;
    launch(std::bind(startFlow, _controller, method, true, std::optional<QString>(password), false));
}

// Passes the reauthenticate flag and no linking, so the method confirms the person instead of
// being added to the account.
void IdentityLoginCardState::confirm(const QString &method)
{
    launch(std::bind(startFlow, _controller, method, false, std::optional<QString>(), true));
}

void IdentityLoginCardState::resume()
{
    launch(std::bind(resumeFlow, _controller));
}

void IdentityLoginCardState::cancel()
{
    launch(std::bind(cancelFlow, _controller));
}

void IdentityLoginCardState::changePassword(const QString &current, const QString &next, const QString &confirmation,
                                            bool withStepUp)
{
    if (!_shown)
        return;
    // Length is counted in code points, not UTF-16 units: ten emoji of two units each count as 10,
    // not 20. A refusal here is shown at once and nothing is sent.
    if (next != confirmation || next.toUcs4().size() < 10) {
        _error = QStringLiteral("Пароли должны совпадать и содержать не менее 10 символов.");
        Q_EMIT changed();
        return;
    }
    // The bind copies both texts, because the references may be gone before the coroutine
    // finishes.
    launch(std::bind(&IdentityLoginCardState::postPassword, this, current, next, withStepUp));
}

QCoro::Task<> IdentityLoginCardState::postPassword(QString current, QString next, bool withStepUp)
{
    QPointer<IdentityLoginCardState> self(this);
    NetworkLinkSession *lifecycle = session();
    if (!lifecycle)
        throw Failure(QStringLiteral("Связь с сервером не настроена"));
    // Exactly one proof goes with the new password: the step-up token if it was asked for and is
    // still held, otherwise the current password.
    Json body = Json::object();
    body["new_password"] = toStd(next);
    // The token noted before the dialog opened; one that lapsed meanwhile is refused by the
    // relay, and the person tries again with the current password.
    if (withStepUp && lifecycle->stepUp())
        body["step_up"] = toStd(*lifecycle->stepUp());
    else
        body["current_password"] = toStd(current);
    // Guarded separately from the session, and the call below is made on this copy.
    QPointer<NetworkLink> link = _link;
    if (!link)
        throw Failure(QStringLiteral("Связь с сервером не настроена"));
    const Json reply = co_await link->call(QStringLiteral("/api/auth/password"), body);
    // Only an explicit true counts as success; any other reply is thrown as a failure and ends in
    // the card's error line.
    if (jsonMember(reply, "changed") != Json(true))
        throw FormatFailure(QStringLiteral("Изменение пароля не подтверждено"));
    // Success goes to the controller's status and not to the error line, and only if the card
    // survived the wait.
    if (self && _controller)
        _controller->setStatus(QStringLiteral("Пароль VELMIRAN изменён. Текущие подключения сохранены."));
}

} // namespace tessary
