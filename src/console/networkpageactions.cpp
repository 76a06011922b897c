// The network page's actions: its runner, the sign-in form's submission, leaving the
// account, project roots, hosting on and off.
#include "console/networkpagestate.h"

#include "agent/tessarycontroller.h"
#include "common/failure.h"
#include "console/networksigninform.h"
#include "relay/linkdevices.h"
#include "relay/networklink.h"
#include "relay/networklinksession.h"

namespace tessary {
namespace {

// Turns a missing link or session into the exception that runAction() shows as text, so callers
// get a reference they need not test.
NetworkLinkSession &lifecycleOf(NetworkLink *link)
{
    NetworkLinkSession *lifecycle = link ? NetworkLinkSession::of(link) : nullptr;
    if (!lifecycle)
        throw Failure(QStringLiteral("Связь с сервером не настроена"));
    return *lifecycle;
}

QCoro::Task<> addProjectRoot(QPointer<NetworkLink> link, QString path)
{
    if (!link || !link->controller())
        throw Failure(QStringLiteral("Связь с сервером не настроена"));
    co_await link->controller()->addProjectRoot(path);
}

QCoro::Task<> refreshProjects(QPointer<NetworkLink> link)
{
    if (!link || !link->controller())
        throw Failure(QStringLiteral("Связь с сервером не настроена"));
    co_await link->controller()->refreshDirectoryProjects();
}

QCoro::Task<> refreshChats(QPointer<NetworkLink> link)
{
    if (!link || !link->controller())
        throw Failure(QStringLiteral("Связь с сервером не настроена"));
    co_await link->controller()->refreshVscodeChats();
}

// With no link this ends quietly, while the root, project and chat actions throw. Only switching
// on is awaited; switching off is a plain call.
QCoro::Task<> switchHost(QPointer<NetworkLink> link, bool on)
{
    if (!link)
        co_return;
    NetworkLinkSession &lifecycle = lifecycleOf(link);
    if (on)
        co_await lifecycle.enable();
    else
        lifecycle.disable();
}

QCoro::Task<> refreshLinkDevices(QPointer<NetworkLink> link)
{
    if (link)
        co_await LinkDevices::of(link)->refresh();
}

} // namespace

// ---- actions ----

void NetworkPageState::setBusy(bool busy)
{
    _busy = busy;
    Q_EMIT changed();
    Q_EMIT busyChanged();
}

QCoro::Task<> NetworkPageState::restoreOnce(QPointer<NetworkLink> link)
{
    QPointer<NetworkPageState> self(this);
    try {
        // A missing link makes lifecycleOf() throw inside the try, so it is swallowed here too and
        // never reaches the status line.
        co_await lifecycleOf(link).restore();
    } catch (const std::exception &) {
        // The restore shows its own outcome on the link.
    }
    if (self && _shown)
        Q_EMIT changed();
}


void NetworkPageState::run(Action action)
{
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // handle. Failures must therefore be caught inside runAction(), since nobody awaits it.
    runAction(std::move(action));
}

QCoro::Task<> NetworkPageState::runAction(Action action)
{
    // The page can be destroyed while the action is awaited, so no member may be touched after
    // that until this pointer has been tested. The action is a by-value parameter, which keeps its
    // bound arguments alive in the coroutine frame across the wait.
    QPointer<NetworkPageState> self(this);
    _error.clear();
    _refusal.clear();
    setBusy(true);
    QString failure;
    try {
        co_await action();
    } catch (const std::exception &error) {
        failure = failureText(error);
    }
    if (!self)
        co_return;
    // An empty failure leaves _error alone, because a successful action may have put its own
    // message there, as leave() does.
    if (!failure.isEmpty())
        _error = failure;
    if (_shown)
        setBusy(false);
}

void NetworkPageState::submit()
{
    run(std::bind(&NetworkPageState::submission, this));
}

QCoro::Task<> NetworkPageState::submission()
{
    // Keeps the failure for the form and then passes it on, so the same refusal lands in _refusal
    // here and in _error in runAction(). statusLine() compares the two to avoid showing one text
    // twice.
    QPointer<NetworkPageState> self(this);
    std::exception_ptr refused;
    try {
        co_await submitForm();
    } catch (...) {
        refused = std::current_exception();
    }
    if (!refused)
        co_return;
    if (self)
        _refusal = failureText(refused);
    std::rethrow_exception(refused);
}

QCoro::Task<> NetworkPageState::submitForm()
{
    QPointer<NetworkPageState> self(this);
    const NetworkSignInForm::Checked form = NetworkSignInForm::check(
        {_userName, _password, _repeat, _deviceName, _server, _registering});
    if (!_link)
        throw Failure(QStringLiteral("Связь с сервером не настроена"));
    QPointer<NetworkLink> link = _link;
    link->setBase(form.base);
    NetworkLinkSession &lifecycle = lifecycleOf(link);
    if (_registering) {
        co_await lifecycle.registerAccount(form.username, form.password);
        if (!self)
            co_return;
        // The account exists from here on, so a retry after a failed sign-in must only sign in,
        // not register again. The message set below stands while the sign-in runs; success clears
        // it and a failure replaces it in runAction().
        _registering = false;
        _repeat.clear();
        _error = QStringLiteral("Аккаунт создан. Если вход прервался, нажмите «Войти».");
        if (_shown)
            Q_EMIT changed();
    }
    if (!link)
        co_return;
    // A failed sign-in is the link's last failure too: the device-setup wizard under this
    // page says why once the person goes back to it.
    std::exception_ptr failure;
    try {
        // The session is looked up again from the guarded link, because the reference taken above
        // may be stale after the wait for registration.
        co_await lifecycleOf(link).login(form.username, form.password, form.deviceName);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (link)
            link->setDetail(failureText(failure));
        std::rethrow_exception(failure);
    }
    if (!self)
        co_return;
    // The password is dropped only after a successful sign-in; after a failure it stays in the
    // form for another try.
    _password.clear();
    _error.clear();
    Q_EMIT changed();
}

QVariantMap NetworkPageState::leaveDialog(bool switching)
{
    return {{QStringLiteral("title"),
             switching ? QStringLiteral("Сменить аккаунт VELMIRAN?") : QStringLiteral("Выйти из VELMIRAN?")},
            {QStringLiteral("text"),
             QStringLiteral("Будет отключён вход на этом устройстве. Чаты и файлы сохранятся. Вход Codex не изменится. "
                            "Ключ и доверие к этому устройству сохранятся при повторном входе в тот же аккаунт.")},
            {QStringLiteral("confirm"), switching ? QStringLiteral("Сменить аккаунт") : QStringLiteral("Выйти")}};
}

void NetworkPageState::leaveAccount(bool switching)
{
    if (!_shown)
        return;
    run(std::bind(&NetworkPageState::leave, this, switching));
}

QCoro::Task<> NetworkPageState::leave(bool switching)
{
    QPointer<NetworkPageState> self(this);
    // The sign-out comes first: if it throws, the lines below are skipped and the form keeps its
    // values.
    co_await lifecycleOf(_link).logout();
    if (!self)
        co_return;
    _userName.clear();
    _password.clear();
    _repeat.clear();
    _registering = false;
    // This is a prompt, not a failure. It goes through _error because statusLine() shows that
    // field, and runAction() has already emptied _refusal, so it is not taken for a repeat of the
    // form's refusal.
    _error = switching ? QStringLiteral("Введите логин и пароль другого аккаунта VELMIRAN.")
                       : QStringLiteral("Вы вышли из аккаунта VELMIRAN.");
    Q_EMIT changed();
}

void NetworkPageState::addRoot(const QString &path)
{
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty())
        return;
    // The guarded link is copied into the action, which tests it again when it runs. A path of
    // spaces alone has already been dropped above, without setting busy or clearing the status
    // line.
    run(std::bind(addProjectRoot, _link, trimmed));
}

void NetworkPageState::refreshFolders()
{
    run(std::bind(refreshProjects, _link));
}

void NetworkPageState::refreshVscodeChats()
{
    run(std::bind(refreshChats, _link));
}

void NetworkPageState::toggleHost()
{
    // The wanted state is worked out at the press: with hosting on, hostEnabled() is true and the
    // action receives false.
    run(std::bind(switchHost, _link, !hostEnabled()));
}

void NetworkPageState::refreshDevices()
{
    // Unlike the timer's quiet refresh, this one goes through the runner, so it sets busy and
    // shows its failure.
    run(std::bind(refreshLinkDevices, _link));
}

// On the console the window has already chosen its settings destination.
void NetworkPageState::openNetworkAccount()
{
    // When section 1 is already open, setSection() returns early and signInFirst() keeps its
    // value; the request below is sent either way.
    if (!_consoleLayout)
        setSection(1);
    Q_EMIT accountRequested();
}

} // namespace tessary
