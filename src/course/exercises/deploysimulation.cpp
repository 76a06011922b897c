/*
 * Models releasing a site as a few flags and an optional version number that the learner's actions
 * change. Publishing, updating and rolling back set the hosted version, while opening the hosted
 * site is the action that judges success from the accumulated state. A full path is publish,
 * update, rollback and open, with the local process stopped at any point before that last opening.
 */
#include "course/exercises/deploysimulation.h"

namespace tessary {

DeploySimulation::DeploySimulation(QObject *parent)
    : ExerciseModel(parent)
{
    setMessage(QStringLiteral("Коммит и push сохраняют код. Попробуйте открыть публичную версию до публикации."));
}

QString DeploySimulation::localState() const
{
    return _localRunning ? QStringLiteral("работает") : QStringLiteral("остановлен");
}

QString DeploySimulation::headline() const
{
    // Tests whether a version is present, not its value; the optional stays empty until publish()
    // runs.
    if (!_hostedVersion)
        return QStringLiteral("Сайт ещё не опубликован");
    return QStringLiteral("Хостинг · версия ") + QString::number(*_hostedVersion);
}

QString DeploySimulation::statusLines() const
{
    return QStringLiteral("Локальный процесс: ") + localState() + QStringLiteral("\nРепозиторий: ")
           + (_pushed ? QStringLiteral("код отправлен") : QStringLiteral("без отправки"));
}

void DeploySimulation::push()
{
    _pushed = true;
    setMessage(QStringLiteral("Код в учебном репозитории. Это ещё не работающий сайт."));
    finish();
}

void DeploySimulation::publish()
{
    _hostedVersion = 1;
    setMessage(QStringLiteral("Статические файлы размещены на учебном хостинге. Проверьте внешний адрес."));
    finish();
}

// No action starts the process again, so this condition for success stays met once reached.
void DeploySimulation::stopLocal()
{
    _localRunning = false;
    setMessage(QStringLiteral("Локальный процесс остановлен. Хостинг от него не зависит."));
    finish();
}

void DeploySimulation::openHosted()
{
    if (!_hostedVersion) {
        setMessage(QStringLiteral("Внешнего выпуска ещё нет. Сначала разместите приложение."));
    } else {
        // Recomputed at every opening, so success can also be lost. After a rollback, update()
        // hosts version 2 again while _rolledBack stays true; the version test then makes _done
        // false until version 1 is back. The dereference relies on the check above.
        _done = !_localRunning && _secondReleased && _rolledBack && *_hostedVersion == 1;
        // `+` binds tighter than `?:`, so the whole concatenation belongs to the not-done branch.
        setMessage(_done ? QStringLiteral("Версия 1 снова доступна после возврата. Выпуск и восстановление проверены.")
                         : QStringLiteral("Учебный хостинг отвечает: версия ") + QString::number(*_hostedVersion)
                               + QStringLiteral(". Локальный процесс ") + localState() + QStringLiteral("."));
    }
    finish();
}

void DeploySimulation::update()
{
    if (!_hostedVersion) {
        setMessage(QStringLiteral("Сначала нужен первый выпуск."));
    } else {
        _hostedVersion = 2;
        _secondReleased = true;
        setMessage(QStringLiteral("Опубликована версия 2. Для возврата нужен предыдущий выпуск."));
    }
    finish();
}

void DeploySimulation::rollback()
{
    // Asks for an earlier update() rather than for any hosted version, since version 1 alone
    // leaves nothing to return to.
    if (_secondReleased) {
        _hostedVersion = 1;
        _rolledBack = true;
        setMessage(QStringLiteral("Вернули файлы версии 1. Проверьте адрес ещё раз."));
    } else {
        setMessage(QStringLiteral("Сначала выпустите версию 2."));
    }
    finish();
}

} // namespace tessary
