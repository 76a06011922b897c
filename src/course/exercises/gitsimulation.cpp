/*
 * Plays through breaking a file and getting it back, with the file reduced to a broken flag and
 * the commit to a saved copy of that flag. Committing copies the flag out, restoring copies it
 * back, and the test judges the current state. Success needs this order: commit while working,
 * edit, failing test, restore, passing test.
 */
#include "course/exercises/gitsimulation.h"

namespace tessary {

GitSimulation::GitSimulation(QObject *parent)
    : ExerciseModel(parent)
{
    setMessage(QStringLiteral("Сначала сохраните работающую версию. Затем попробуйте её сломать."));
}

QString GitSimulation::commitName(int count)
{
    return QStringLiteral("c0") + QString::number(count);
}

QString GitSimulation::fileLine() const
{
    return _broken ? QStringLiteral("app.js · после поломки") : QStringLiteral("app.js · рабочая версия");
}

QString GitSimulation::resultLine() const
{
    return _broken ? QStringLiteral("Добавить → ничего не происходит") : QStringLiteral("Добавить → новая задача");
}

QString GitSimulation::historyLine() const
{
    // Tests whether a commit exists; the dereference below reads whether that commit is broken.
    if (!_committedBroken)
        return QStringLiteral("История: пока нет коммитов");
    return QStringLiteral("Коммит ") + commitName(_commits) + QStringLiteral(": ")
           + (*_committedBroken ? QStringLiteral("с поломкой") : QStringLiteral("рабочая версия"));
}

void GitSimulation::commit()
{
    // Overwrites the previous commit's state, so committing after an edit replaces a working
    // return point with a broken one.
    _committedBroken = _broken;
    ++_commits;
    setMessage(_broken ? QStringLiteral("Коммит создан, но в нём сломанная версия. Git сохраняет код, а не доказывает "
                                        "его правильность.")
                       : QStringLiteral("Рабочее состояние сохранено в коммите ") + commitName(_commits)
                             + QStringLiteral(". Теперь есть точка возврата."));
    finish();
}

void GitSimulation::edit()
{
    _broken = true;
    // A restore made before this edit no longer counts; the new breakage needs its own.
    _restored = false;
    setMessage(QStringLiteral("После изменения кнопка перестала работать. Проверьте, что именно сломалось."));
    finish();
}

void GitSimulation::test()
{
    if (_broken) {
        _testFailed = true;
        setMessage(QStringLiteral("Проверка не пройдена: кнопка «Добавить» не создаёт запись."));
    } else {
        // An empty optional does not equal false, so having no commit fails this test just as a
        // broken commit does. Writing `!_committedBroken` would instead ask whether there is no
        // commit. Since edit() clears _restored, the restore must have come after the latest edit.
        _done = _committedBroken == false && _testFailed && _restored;
        setMessage(_done ? QStringLiteral("Возврат подтверждён: добавление снова работает. Вы восстановили "
                                          "проверенную версию.")
                         : QStringLiteral("Добавление работает. Сохраните коммит, внесите поломку и пройдите возврат."));
    }
    finish();
}

void GitSimulation::restore()
{
    if (!_committedBroken) {
        setMessage(QStringLiteral("Точки ещё нет. Нечего восстанавливать: сначала сохраните версию."));
    } else {
        // Restoring a broken commit leaves the file broken and still sets _restored, but test()
        // then takes its failing branch and does not reach the success check.
        _broken = *_committedBroken;
        _restored = true;
        setMessage(*_committedBroken ? QStringLiteral("Вернулась сломанная версия из коммита. Коммит не исправляет "
                                                      "содержимое.")
                                     : QStringLiteral("Код вернулся к коммиту ") + commitName(_commits)
                                           + QStringLiteral(". Теперь проверьте приложение."));
    }
    finish();
}

} // namespace tessary
