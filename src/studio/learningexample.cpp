/*
 * Holds the fixed set of learning examples and turns them into what the rest of the program needs:
 * a map for the screen, a composer text and a prompt. The list is built on first use and shared
 * from then on. A project is linked to its example only by the title stored in it, so `of`
 * searches by title and `promptFor` builds on that search.
 */
#include "studio/learningexample.h"

#include "agent/tessaryproject.h"

namespace tessary {

namespace {

// The parameters follow the order in which the list below reads best, not the field order:
// `prompt` comes last here but third in the struct. All are plain character pointers, so the
// compiler would not notice two of them swapped.
LearningExample example(const char *title, const char *summary, const char *icon, const char *first,
                        const char *second, const char *third, const char *prompt)
{
    // Aggregate initialisation goes by position, so a field added or moved in the struct must be
    // matched here. The literals hold Cyrillic text, hence the explicit UTF-8 decoding.
    return LearningExample{QString::fromUtf8(title), QString::fromUtf8(summary), QString::fromUtf8(prompt),
                           QString::fromUtf8(icon),
                           QStringList{QString::fromUtf8(first), QString::fromUtf8(second), QString::fromUtf8(third)}};
}

QList<LearningExample> buildList()
{
    QList<LearningExample> list;
    // The position in this list is the index `LearningTab::chooseExample` receives. Titles must
    // differ, since a search by title stops at the first match, and changing one cuts existing
    // projects off from their example and its prompt.
    list << example("Калькулятор с историей",
                    "Считает выражения, помнит предыдущие вычисления и помогает заметить ошибки ввода.", "calculate",
                    "2 + 3 × 4 даёт 14", "Ошибочный ввод объясняется", "История остаётся после обновления",
                    "Создай красивый калькулятор на HTML/CSS/JS: четыре арифметические операции, скобки, ввод с "
                    "клавиатуры, понятные ошибки, история вычислений в этом браузере и кнопка очистки. Не используй "
                    "eval или Function для разбора выражений. Без внешних библиотек. Главный файл index.html. Проверь "
                    "2+3*4=14, (2+3)*4=20, деление на ноль, неверный ввод, историю после перезагрузки. Скажи, что "
                    "реально проверено и что проверить в браузере мне.")
         << example("Мои расходы", "Записывает покупки, считает сумму и показывает, на что уходят деньги.", "wallet",
                    "Две покупки правильно суммируются", "Фильтр меняет итог", "Данные можно сохранить и вернуть",
                    "Создай локальное веб-приложение учёта расходов: сумма, категория, дата, список, удаление по "
                    "устойчивому ID, фильтр по категории и итог только видимых записей. Сохранение в этом браузере, "
                    "экспорт и проверяемый импорт JSON. Неверный импорт не меняет данные, замена корректным требует "
                    "подтверждения. Без аккаунтов, сети и внешних библиотек, index.html. Проверь арифметику, "
                    "отрицательный и пустой ввод, удаление после фильтрации и восстановление данных. Укажи границы "
                    "проверок.")
         << example("Таймер работы", "Чередует работу и отдых, позволяет остановиться и продолжить.", "timer",
                    "Пауза сохраняет оставшееся время", "После работы начинается отдых", "Сброс возвращает начало",
                    "Создай локальный таймер работы и отдыха: длительности на выбор, старт, пауза, продолжить, сброс, "
                    "число завершённых циклов. Без внешних библиотек, index.html. Считай время от временных меток, а "
                    "не только количества тиков, чтобы уход со вкладки не ломал отсчёт. Предусмотри короткий тестовый "
                    "цикл. Проверь паузу, сброс и переключение этапов. Объясни, какие проверки сделал, а какие должен "
                    "сделать пользователь.")
         << example("Каталог вещей", "Помогает найти нужную вещь: фотографии, категории и быстрый поиск.", "inventory",
                    "Поиск находит нужную запись", "Удаляется выбранная вещь", "После открытия список остаётся",
                    "Создай локальный каталог вещей: название, категория, заметка, фото небольшого размера с "
                    "ограничением, поиск и удаление по ID. Введённый текст не исполняется. Хранение локально, понятное "
                    "сообщение при отказе хранилища. Без сервера и библиотек, index.html. Проверь поиск, удаление после "
                    "фильтра и открытие сохранённых записей после перезагрузки. Отметь ограничения хранения "
                    "фотографий.");
    return list;
}

} // namespace

// "Таймер работы" begins as "Хочу таймер работы. Чередует работу и отдых". Each summary brings its
// own full stop, so the closing sentence adds only a space before it; a new summary has to end the
// same way.
QString LearningExample::composerText() const
{
    // The title is lowered as a whole; the summary keeps its own capitals.
    return QStringLiteral("Хочу ") + title.toLower() + QStringLiteral(". ") + summary
           + QStringLiteral(" Сделай рабочую версию и помоги мне её проверить.");
}

QVariantMap LearningExample::toVariant() const
{
    // These names are the keys a screen reads through `LearningTab::examples`, so renaming one
    // here means renaming it there too.
    QVariantMap map;
    map.insert(QStringLiteral("title"), title);
    map.insert(QStringLiteral("summary"), summary);
    map.insert(QStringLiteral("prompt"), prompt);
    map.insert(QStringLiteral("icon"), icon);
    map.insert(QStringLiteral("checks"), checks);
    return map;
}

const QList<LearningExample> &LearningExample::all()
{
    // Initialised once, on the first call, even if several threads arrive together. The reference
    // stays valid until the program ends, so callers may iterate over it without a copy.
    static const QList<LearningExample> list = buildList();
    return list;
}

std::optional<LearningExample> LearningExample::of(const TessaryProject &project)
{
    // A project not made from an example has no name to look up; this check must precede the
    // dereference in the loop.
    if (!project.exampleName)
        return std::nullopt;
    for (const LearningExample &entry : all()) {
        // The whole title must be equal, capitals included: "мои расходы" would not find "Мои
        // расходы".
        if (entry.title == *project.exampleName)
            return entry;
    }
    // A name that matches no title gives the same empty result as no name at all, so callers can't
    // tell the two apart.
    return std::nullopt;
}

std::optional<QString> LearningExample::promptFor(const TessaryProject &project)
{
    // The prompt is read from the list, not from the project, so an edited prompt also applies to
    // projects created earlier.
    const std::optional<LearningExample> found = of(project);
    if (!found)
        return std::nullopt;
    return found->prompt;
}

} // namespace tessary
