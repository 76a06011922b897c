/*
 * Steps through a fixed set of questions, one at a time, with the position in the set as the
 * measure of progress. The question and its options are looked up at that position, and a right
 * answer moves it on by one. The sets are rebuilt from literals on every lookup, so the chosen set
 * and the position together decide what is shown.
 */
#include "course/exercises/decisionsexercisemodel.h"

namespace tessary {

DecisionsExerciseModel::DecisionsExerciseModel(QObject *parent)
    : ExerciseModel(parent)
{
}

// Emits changed() directly instead of going through finish(), so choosing a set reports no
// completion. An equal value returns early without a signal.
void DecisionsExerciseModel::setFinalSet(bool finalSet)
{
    if (_finalSet == finalSet)
        return;
    _finalSet = finalSet;
    Q_EMIT changed();
}

// `right` is an index into `options`, which answer() compares with the chosen option. Both sets
// must keep total() entries, here three: question() and options() index them with any step below
// total(), so a shorter set would be read past its end.
QList<DecisionsExerciseModel::Question> DecisionsExerciseModel::questions(bool finalSet)
{
    if (finalSet)
        return {{QStringLiteral("Новый каталог книг. С чего начать?"),
                 {QStringLiteral("Скопировать все файлы старого списка"),
                  QStringLiteral("Определить назначение и условия приёмки")},
                 1,
                 QStringLiteral("Новый проект начинается с цели. Реализацию можно поручить Codex.")},
                {QStringLiteral("Вы изменили чужой проект. Что предъявить?"),
                 {QStringLiteral("Работающую новую функцию и проверки старого поведения"),
                  QStringLiteral("Только снимок красивого интерфейса")},
                 0,
                 QStringLiteral("Новая функция не должна ломать прежние сценарии.")},
                {QStringLiteral("Codex сообщил об исправлении. Как принять?"),
                 {QStringLiteral("Поверить отчёту"), QStringLiteral("Повторить исходный сценарий и проверить последствия")},
                 1,
                 QStringLiteral("Исправление подтверждает поведение программы. Далее нужна реальная практика.")}};
    return {{QStringLiteral("Поиск «ДОМ» не находит «Дом». Ваш первый шаг?"),
             {QStringLiteral("Переписать приложение целиком"),
              QStringLiteral("Записать шаги, ожидание и фактический результат")},
             1,
             QStringLiteral("Теперь отказ воспроизводим. Его можно передать Codex и позже повторить.")},
            {QStringLiteral("В Console нет ошибок. Что это означает?"),
             {QStringLiteral("Логика всё равно может быть неверной"), QStringLiteral("Дефекта нет")},
             0,
             QStringLiteral("Логическая ошибка может не вызвать исключение. Исследуем обработку запроса.")},
            {QStringLiteral("Агент поменял обработку регистра. Что дальше?"),
             {QStringLiteral("Сразу публиковать"), QStringLiteral("Повторить поиск, удаление и сохранение")},
             1,
             QStringLiteral("Проверяем исправленный сценарий и соседние действия, затем сохраняем версию.")}};
}

QString DecisionsExerciseModel::question() const
{
    if (_step >= total())
        return QStringLiteral("Решения приняты. Теперь проверьте навык в настоящем проекте.");
    return questions(_finalSet).at(_step).text;
}

QStringList DecisionsExerciseModel::options() const
{
    if (_step >= total())
        return {};
    return questions(_finalSet).at(_step).options;
}

// A wrong choice leaves the step in place, so the same question can be tried again. In the
// debugging set the first question has right = 1: answer(0) sets _wrong and stays at step 0, then
// answer(1) clears it and moves to step 1.
void DecisionsExerciseModel::answer(int option)
{
    // Nothing is asked once all three are answered.
    if (_step >= total() || option < 0 || option > 1)
        return;
    // Copied, because the list returned by questions() is a temporary that is gone after this
    // statement.
    const Question current = questions(_finalSet).at(_step);
    _wrong = option != current.right;
    if (_wrong) {
        setMessage(QStringLiteral("Этот шаг не подтверждает результат. Попробуйте выбрать действие, которое даёт "
                                  "проверяемый факт."));
    } else {
        setMessage(current.explanation);
        ++_step;
    }
    // The third right answer makes _step 3, so completion is reported here; the guard above then
    // ignores further answers.
    finish();
}

} // namespace tessary
