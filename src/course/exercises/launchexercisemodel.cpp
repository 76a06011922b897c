/*
 * Brings up three stages, each held as a flag that is set by its step and not cleared again. A
 * step whose predecessor is missing changes only the message, so the stages can be tried in any
 * order but come up in one.
 */
#include "course/exercises/launchexercisemodel.h"

namespace tessary {

LaunchExerciseModel::LaunchExerciseModel(QObject *parent)
    : ExerciseModel(parent)
{
    setMessage(QStringLiteral("В папке пока пусто. Поручите агенту создать файлы."));
}

// Same station order as statuses(), so that an index means the same station in both lists.
QVariantList LaunchExerciseModel::stations() const
{
    return {_filesCreated, _serverRunning, _pageOpened};
}

QStringList LaunchExerciseModel::statuses() const
{
    return {_filesCreated ? QStringLiteral("3 файла созданы") : QStringLiteral("Пустая папка"),
            _serverRunning ? QStringLiteral("Работает") : QStringLiteral("Не запущен"),
            _pageOpened ? QStringLiteral("Страница открыта") : QStringLiteral("Нет результата")};
}

void LaunchExerciseModel::run(int step)
{
    switch (step) {
    case 0:
        _filesCreated = true;
        setMessage(QStringLiteral("Созданы index.html, styles.css и app.js. Это файлы, приложение пока не запущено."));
        break;
    case 1:
        if (_filesCreated) {
            _serverRunning = true;
            setMessage(QStringLiteral("Локальный сервер отдаёт файлы. Следующий шаг — открыть браузер."));
        } else {
            setMessage(QStringLiteral("Нечего запускать: сначала нужны файлы проекта."));
        }
        break;
    case 2:
        // Checking the server is enough, because it can only be running once the files exist.
        if (_serverRunning) {
            _pageOpened = true;
            setMessage(QStringLiteral("Страница открылась. Файлы, процесс и результат — три разных состояния."));
        } else {
            setMessage(QStringLiteral("Адрес не отвечает: локальный процесс не запущен."));
        }
        break;
    default:
        // An unknown step leaves without finish(), so neither changed() nor completion() is
        // emitted.
        return;
    }
    finish();
}

} // namespace tessary
