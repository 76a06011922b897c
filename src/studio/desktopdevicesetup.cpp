/*
 * Drives the setup wizard's page from two inputs: the stored step and the live state of the
 * network link. Each change of the link runs through `refresh` to `changed`, upon which the
 * getters work out page, title and status afresh, so no derived value can go stale. `start`
 * subscribes to the link and then restores the saved sign-in in the background, while `finish` is
 * handed to the activation and runs the caller's continuation. After `dispose` the state stays
 * frozen and this class emits nothing more.
 */
#include "studio/desktopdevicesetup.h"

#include "common/failure.h"
#include "common/failurekinds.h"
#include "relay/hostsession.h"
#include "relay/networklink.h"
#include "studio/desktopactivation.h"

namespace tessary {

DesktopDeviceSetup::DesktopDeviceSetup(NetworkLink *link, Restore restore, Continue onContinue, QObject *parent)
    : QObject(parent)
    , _link(link)
    , _restore(std::move(restore))
    , _onContinue(std::move(onContinue))
{
    // The activation is a child of this object and calls back into it through a raw `this`, so
    // `dispose` must shut it down before this object goes.
    _activation = new DesktopActivation(link->controller(), std::bind(&DesktopDeviceSetup::finish, this), this);
}

NetworkLink *DesktopDeviceSetup::network() const
{
    return _link.data();
}

DesktopDeviceSetup::~DesktopDeviceSetup()
{
    // Child objects are deleted later, in the QObject destructor, so `_activation` is still alive
    // for this call.
    dispose();
}

QString DesktopDeviceSetup::notReadyText()
{
    return QStringLiteral("Подключение устройства требует проверки");
}

QString DesktopDeviceSetup::restoreFailedText()
{
    return QStringLiteral("Не удалось восстановить связь. Войдите в аккаунт или повторите подключение.");
}

bool DesktopDeviceSetup::ready(const NetworkLink *link)
{
    // The order matters: the null checks on the link and its host session come before the calls
    // made through them.
    return link && link->signedIn() && link->trusted() && link->hostSession() && link->hostSession()->connected();
}

bool DesktopDeviceSetup::deviceReady() const
{
    return ready(_link.data());
}

// Readiness outranks the step. With `_step` 2 a ready device shows page 3; if the link drops the
// result is 1, but `_step` stays 2, so page 3 returns on reconnection.
int DesktopDeviceSetup::page() const
{
    if (!deviceReady())
        return 1;
    return _step == 2 ? 3 : _step == 1 ? 2 : 1;
}

QString DesktopDeviceSetup::title() const
{
    const int shown = page();
    if (shown == 3)
        return QStringLiteral("3 из 3 · Ваш AI");
    // A device that stops being ready on a later step keeps that step's title over the
    // account content, and the later content returns by itself once it is ready again.
    if (shown == 2 || _step != 0)
        return QStringLiteral("2 из 3 · Разрешения компьютера");
    return QStringLiteral("1 из 3 · Аккаунт и устройство");
}

QString DesktopDeviceSetup::statusIcon() const
{
    return deviceReady() ? QStringLiteral("verified-user") : QStringLiteral("account");
}

QString DesktopDeviceSetup::statusText() const
{
    const NetworkLink *link = _link.data();
    // Tested from the earliest missing condition to the latest, so the text names the first thing
    // still lacking.
    if (!link || !link->signedIn())
        return QStringLiteral("Вход ещё не выполнен");
    if (!link->trusted())
        return QStringLiteral("Устройство ожидает подтверждения");
    if (!deviceReady())
        return QStringLiteral("Восстанавливаем связь");
    return QStringLiteral("Устройство подключено к вашей сети");
}

void DesktopDeviceSetup::start()
{
    if (_started || _disposed || !_link)
        return;
    _started = true;
    // Connected before the restore begins, so changes that the restore causes in the link already
    // reach the page.
    connect(_link, &NetworkLink::changed, this, &DesktopDeviceSetup::refresh);
    // The returned task is dropped; the coroutine still runs to its end. It takes its own copy of
    // the handler, which therefore outlives this object if need be.
    restoreLink(_restore);
}

QCoro::Task<> DesktopDeviceSetup::restoreLink(Restore restore)
{
    if (!restore)
        co_return;
    // This object may be destroyed while the restore is suspended, so members are touched
    // afterwards only through this guarded pointer.
    QPointer<DesktopDeviceSetup> self(this);
    try {
        QCoro::Task<> restoring = restore();
        co_await restoring;
    } catch (const std::exception &failure) {
        if (self && !self->_disposed) {
            self->_error = restoreFailedText();
            // The cause is kept apart from the fixed sentence in `_error`; `reason` falls back to
            // it when the link has no detail of its own.
            self->_restoreFailure = failureText(failure);
            Q_EMIT self->changed();
        }
    }
}

QString DesktopDeviceSetup::reason() const
{
    if (!_link || deviceReady())
        return {};
    // The link's own detail wins because it reflects the current state, while the stored restore
    // failure dates from start-up.
    const QString why = _link->detail().isEmpty() ? _restoreFailure : _link->detail();
    if (why.isEmpty())
        return {};
    return QStringLiteral("Почему не получилось: %1\nПроверьте имя аккаунта, пароль и связь, затем нажмите "
                          "«Войти или создать аккаунт» и повторите.").arg(why);
}

void DesktopDeviceSetup::dispose()
{
    if (_disposed)
        return;
    // Set before anything is torn down, so a signal arriving during the teardown finds the page
    // already closed.
    _disposed = true;
    _activation->dispose();
    if (_link)
        disconnect(_link, nullptr, this, nullptr);
}

void DesktopDeviceSetup::refresh()
{
    if (!_disposed)
        Q_EMIT changed();
}

void DesktopDeviceSetup::openAccount()
{
    if (_busy || _disposed)
        return;
    // Stays set until `accountPageClosed`, so the window must report back or further requests are
    // ignored.
    _busy = true;
    _error.clear();
    Q_EMIT changed();
    Q_EMIT accountPageRequested(accountSection());
}

void DesktopDeviceSetup::accountPageClosed()
{
    if (!_busy || _disposed)
        return;
    _busy = false;
    Q_EMIT changed();
}

void DesktopDeviceSetup::setStep(int step)
{
    if (_step == step || _disposed)
        return;
    _step = step;
    Q_EMIT changed();
}

void DesktopDeviceSetup::continueToPermissions()
{
    if (deviceReady())
        setStep(1);
}

void DesktopDeviceSetup::continueToAi()
{
    // Page 2 implies both a ready device and step 1, so this one test also stops a jump from the
    // account step.
    if (page() == 2)
        setStep(2);
}

void DesktopDeviceSetup::backToAccount()
{
    setStep(0);
}

void DesktopDeviceSetup::backToPermissions()
{
    setStep(1);
}

QCoro::Task<> DesktopDeviceSetup::finish()
{
    // Readiness is checked again here because the link may have dropped since page 3 was opened.
    // The failure reaches whoever awaits the task.
    if (!deviceReady())
        throw FormatFailure(notReadyText());
    QCoro::Task<> continuing = _onContinue();
    co_await continuing;
}

} // namespace tessary
