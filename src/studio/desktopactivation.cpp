/*
 * Turns the controller's connection and sign-in state into the texts and button states of one
 * setup step, and runs that step's actions. The getters store nothing: a change in the controller
 * is passed on as changed(), and readers ask again. Each action first checks that its control
 * applies, then hands a task to run(), which admits one at a time and turns an exception into the
 * error text. After dispose() no action starts, and one that finishes later leaves the state as it
 * is.
 */
#include "studio/desktopactivation.h"

#include "agent/desktopplatform.h"
#include "agent/tessarycontroller.h"
#include "common/failure.h"
#include "common/failurekinds.h"
#include "common/json.h"

#include <QUrl>

namespace tessary {

DesktopActivation::DesktopActivation(TessaryController *controller, Done onDone, QObject *parent)
    : QObject(parent)
    , _controller(controller)
    , _onDone(std::move(onDone))
{
    connect(controller, &TessaryController::changed, this, &DesktopActivation::changed);
}

QString DesktopActivation::failureText()
{
    return QStringLiteral("Не удалось закончить настройку. Повторите действие; профиль сохранён.");
}

// True also means that the controller still exists, because the guarded pointer becomes null when
// the controller is destroyed. Callers that see true here use _controller without a check of their
// own.
bool DesktopActivation::engineConnected() const
{
    return _controller && _controller->connected;
}

QString DesktopActivation::heading() const
{
    return engineConnected() && _controller->authenticated ? QStringLiteral("Помощник подключён")
                                                           : QStringLiteral("Осталось подключить ваш AI");
}

QString DesktopActivation::statusIcon() const
{
    return engineConnected() ? QStringLiteral("check") : QStringLiteral("link-off");
}

QString DesktopActivation::statusText() const
{
    return engineConnected() ? QStringLiteral("Встроенный компонент запущен")
                             : QStringLiteral("Встроенный компонент пока не подключён");
}

bool DesktopActivation::showFailureNote() const
{
    return _controller && _controller->detail.has_value();
}

bool DesktopActivation::connectEnabled() const
{
    return !_busy && _controller && !_controller->connecting;
}

bool DesktopActivation::showSignIn() const
{
    return engineConnected() && !_controller->authenticated;
}

// Uses the same canConfirmAccount() test as doSignIn(), so the label and the action must change
// together. An account without an email gets a general phrase instead of an address.
QString DesktopActivation::signInLabel() const
{
    if (!_controller || !_controller->canConfirmAccount())
        return QStringLiteral("Войти в AI через браузер");
    const QString email = jsonString(_controller->agentAccount, "email");
    return QStringLiteral("Использовать ") + (email.isEmpty() ? QStringLiteral("выбранный аккаунт") : email);
}

bool DesktopActivation::showOpen() const
{
    return engineConnected() && _controller->authenticated;
}

QString DesktopActivation::troubleText() const
{
    if (!_controller)
        return {};
    return _controller->detail.value_or(_controller->phase);
}

void DesktopActivation::connectAgent()
{
    if (!connectEnabled() || !showConnect())
        return;
    QPointer<TessaryController> controller(_controller);
    // The lambda is not a coroutine itself: it tests its guard when run() calls it and returns the
    // controller's task, so the throw lands inside run()'s try block.
    run([controller]() -> QCoro::Task<> {
        if (!controller)
            throw Failure(QStringLiteral("Профиль закрыт"));
        return controller->connectAgent();
    });
}

void DesktopActivation::signIn()
{
    if (!showSignIn())
        return;
    run(std::bind(&DesktopActivation::doSignIn, this));
}

// Needs a live controller on entry, which showSignIn() has established when the call comes from
// signIn().
QCoro::Task<> DesktopActivation::doSignIn()
{
    QPointer<TessaryController> controller(_controller);
    // Tasks are made in locals first: GCC 12 mishandles temporaries inside a co_await.
    if (controller->canConfirmAccount()) {
        QCoro::Task<> confirming = controller->accountAction(QStringLiteral("account_confirm"), controller->accountIdentity());
        co_await confirming;
        co_return;
    }
    QCoro::Task<> signingIn = controller->login();
    co_await signingIn;
    // The controller may have gone during the wait, and a login that left no address has nothing
    // to open; both end without an error.
    if (!controller || !controller->loginUrl)
        co_return;
    // The password is typed on the provider's own page: only an https page is opened.
    if (QUrl(*controller->loginUrl).scheme().toLower() != QLatin1String("https"))
        throw FormatFailure(QStringLiteral("Неподдерживаемый адрес"));
    QCoro::Task<> opening = DesktopPlatform::openUrl(*controller->loginUrl);
    co_await opening;
}

void DesktopActivation::checkAccount()
{
    if (!showSignIn())
        return;
    QPointer<TessaryController> controller(_controller);
    run([controller]() -> QCoro::Task<> {
        if (!controller)
            throw Failure(QStringLiteral("Профиль закрыт"));
        return controller->account();
    });
}

void DesktopActivation::openConversation()
{
    if (!showOpen())
        return;
    run(_onDone);
}

// Takes the action by value so that the callable and its captures live in this coroutine's frame
// until the task ends. The busy flag is set before the first wait, so a second call is turned away
// at once.
QCoro::Task<> DesktopActivation::run(std::function<QCoro::Task<>()> action)
{
    if (_busy || _disposed)
        co_return;
    QPointer<DesktopActivation> self(this);
    _busy = true;
    _error.clear();
    Q_EMIT changed();
    try {
        QCoro::Task<> running = action();
        co_await running;
    } catch (const std::exception &) {
        // Whichever check failed, the person sees one sentence and can try again.
        if (self && !self->_disposed)
            self->_error = failureText();
    }
    // The object may have been destroyed while the action ran, so members are reached only after
    // this check.
    if (self && !self->_disposed) {
        self->_busy = false;
        Q_EMIT self->changed();
    }
}

void DesktopActivation::dispose()
{
    _disposed = true;
    if (_controller)
        disconnect(_controller, nullptr, this, nullptr);
}

} // namespace tessary
