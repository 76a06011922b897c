/*
 * Names the lessons by their place in the course: `all` builds the table once, `at` looks a row up
 * within its bounds, and `toVariant` turns a row into a map that QML can read.
 */
#include "course/lessontitles.h"

namespace tessary {

// Each row fills the fields in their declared order: number, title, subtitle, icon. A row added or
// removed here must be matched in `kCount`, by which the lesson page knows the last lesson.
const QList<LessonTitles> &LessonTitles::all()
{
    // The icon font at hand has no outlined family: the filled forms of the same icons.
    static const QList<LessonTitles> table = {
        {QStringLiteral("01"), QStringLiteral("Первый запуск"), QStringLiteral("Файлы → процесс → результат"),
         QStringLiteral("rocket_launch")},
        {QStringLiteral("02"), QStringLiteral("Понятная задача"), QStringLiteral("Задача с проверяемым результатом"),
         QStringLiteral("view_agenda")},
        {QStringLiteral("03"), QStringLiteral("Точка возврата"), QStringLiteral("Зачем нужен коммит"),
         QStringLiteral("history")},
        {QStringLiteral("04"), QStringLiteral("Новая функция"), QStringLiteral("Изменить и сохранить прежнее"),
         QStringLiteral("extension")},
        {QStringLiteral("05"), QStringLiteral("Данные и копии"), QStringLiteral("Сохранение ещё не резервная копия"),
         QStringLiteral("storage")},
        {QStringLiteral("06"), QStringLiteral("Поиск ошибки"), QStringLiteral("Найти причину по наблюдениям"),
         QStringLiteral("bug_report")},
        {QStringLiteral("07"), QStringLiteral("Публикация"), QStringLiteral("Репозиторий ещё не приложение"),
         QStringLiteral("public")},
        {QStringLiteral("08"), QStringLiteral("Самостоятельно"), QStringLiteral("Создать · изменить · исправить"),
         QStringLiteral("outlined_flag")},
    };
    return table;
}

// Positions start at 0 while the numbers start at "01": position 0 gives "01", 7 gives "08", and 8
// an entry of empty strings.
LessonTitles LessonTitles::at(int position)
{
    return position >= 0 && position < all().size() ? all().at(position) : LessonTitles();
}

QVariantMap LessonTitles::toVariant() const
{
    return {{QStringLiteral("number"), number},
            {QStringLiteral("title"), title},
            {QStringLiteral("subtitle"), subtitle},
            {QStringLiteral("icon"), icon}};
}

} // namespace tessary
