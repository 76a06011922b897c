/*
 * Keeps an arrangement of step numbers that the learner shuffles and then submits for judging.
 * Arrows and drags both end in move(), which only rearranges, while check() compares the
 * arrangement with the right one and sets the verdict.
 */
#include "course/exercises/orderexercisemodel.h"

#include <QVariantMap>

namespace tessary {

// The starting order is deliberately not the right one, so check() cannot pass before a card is
// moved.
OrderExerciseModel::OrderExerciseModel(QObject *parent)
    : ExerciseModel(parent)
    , _order({2, 0, 3, 1})
{
    setMessage(QStringLiteral("Соберите последовательность работы. Это не обязательный порядок слов в промпте."));
}

QVariantList OrderExerciseModel::orderList() const
{
    QVariantList list;
    for (int step : _order)
        list << step;
    return list;
}

QVariantList OrderExerciseModel::steps()
{
    const auto step = [](const QString &title, const QString &hint) {
        return QVariantMap{{QStringLiteral("title"), title}, {QStringLiteral("hint"), hint}};
    };
    return {step(QStringLiteral("Объяснить цель"), QStringLiteral("Зачем нужен поиск")),
            step(QStringLiteral("Определить условия"), QStringLiteral("«ДОМ» находит «Дом», задачи не исчезают")),
            step(QStringLiteral("Поручить изменение"), QStringLiteral("Codex сам читает и меняет файлы")),
            step(QStringLiteral("Проверить результат"), QStringLiteral("Повторяем сценарий и старые действия"))};
}

void OrderExerciseModel::move(int from, int to)
{
    // QList::move() needs both indexes in range; a move onto the same place is dropped without a
    // signal.
    if (from < 0 || from >= _order.size() || to < 0 || to >= _order.size() || from == to)
        return;
    _order.move(from, to);
    // The verdict may still be true from an earlier check, so false keeps a mere move from
    // reporting completion.
    finish(false);
}

void OrderExerciseModel::drop(int from, int gap)
{
    // Taking the card out shifts the gaps below it up by one. Dragging card 0 to gap 4 gives
    // move(0, 3), and card 3 to gap 1 gives move(3, 1). The gaps right above and below the card
    // both give its own index, so nothing moves.
    move(from, gap > from ? gap - 1 : gap);
}

void OrderExerciseModel::check()
{
    _correct = _order == QList<int>({0, 1, 2, 3});
    setMessage(_correct ? QStringLiteral("Есть цель, условия приёмки, работа и проверка. Теперь агенту можно поручить "
                                         "функцию целиком.")
                        : QStringLiteral("Сначала решите, зачем нужна функция и как принять её. Проверка результата "
                                         "идёт после изменения."));
    finish();
}

} // namespace tessary
