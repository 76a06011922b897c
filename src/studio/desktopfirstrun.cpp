/*
 * Holds the first-run window's state and passes the finished choice to the start-up handler.
 * Control moves from step 0 to step 1, where the options are set, and then through `submit` into
 * the `doSubmit` coroutine. While that runs, `_busy` locks the options and the way back, so what
 * is shown matches what is being stored. A failure unlocks the window for another try; success
 * leaves it locked.
 */
#include "studio/desktopfirstrun.h"

#include <QPointer>

namespace tessary {

DesktopFirstRun::DesktopFirstRun(ChoiceHandler onChoice, QObject *parent)
    : QObject(parent)
    , _onChoice(std::move(onChoice))
{
}

QString DesktopFirstRun::failureSentence()
{
    return QStringLiteral("Не удалось сохранить выбор. Повторите попытку; ваши данные не удалены.");
}

QString DesktopFirstRun::submitText() const
{
    if (_busy)
        return _console ? QStringLiteral("Открываем пульт…") : QStringLiteral("Запускаем помощника…");
    return _console ? QStringLiteral("Войти в мою сеть") : QStringLiteral("Настроить этого помощника");
}

void DesktopFirstRun::setConsole(bool console)
{
    // Ignoring an unchanged value also keeps a two-way binding from looping through `changed`.
    if (_busy || _console == console)
        return;
    _console = console;
    Q_EMIT changed();
}

void DesktopFirstRun::setFullAccess(bool fullAccess)
{
    if (_busy || _fullAccess == fullAccess)
        return;
    _fullAccess = fullAccess;
    Q_EMIT changed();
}

DesktopStartupChoice DesktopFirstRun::choice() const
{
    // The tick survives a visit to the console, but a console never gets full access.
    return _console ? DesktopStartupChoice::console() : DesktopStartupChoice::assistant(_fullAccess);
}

void DesktopFirstRun::continueInRussian()
{
    // No busy test is needed: a submission starts only at step 1, and `back` is refused until it
    // ends.
    if (_step == 1)
        return;
    _step = 1;
    Q_EMIT changed();
}

void DesktopFirstRun::back()
{
    if (_busy || _step == 0)
        return;
    _step = 0;
    Q_EMIT changed();
}

void DesktopFirstRun::submit()
{
    if (_busy || _step != 1)
        return;
    // The coroutine runs at once up to its first suspension, so `_busy` is already set when a
    // second click arrives. The dropped task still finishes.
    doSubmit();
}

QCoro::Task<> DesktopFirstRun::doSubmit()
{
    // The window may be closed while the handler is suspended; each use of members after the await
    // depends on this pointer.
    QPointer<DesktopFirstRun> self(this);
    _busy = true;
    _error.clear();
    Q_EMIT changed();
    try {
        co_await _onChoice(choice());
        if (self)
            Q_EMIT chosen();
        co_return;
    } catch (...) {
        // The failure's own text is not shown: one fixed sentence covers every cause.
    }
    if (!self)
        co_return;
    // Reached only after a failure, since success returns above with `_busy` still set. Both
    // fields change before the single signal, so the view sees the error and the unlocked buttons
    // together.
    _error = failureSentence();
    _busy = false;
    Q_EMIT changed();
}

} // namespace tessary
