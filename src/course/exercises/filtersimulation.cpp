/*
 * Shows how deleting by a row number goes wrong when the rows on screen are a filtered part of a
 * longer list. The visible rows are derived from the full list on each call, and a delete either
 * looks the label up in the full list or applies the visible row number to it. Only the lookup by
 * label can set the solved flag.
 */
#include "course/exercises/filtersimulation.h"

namespace tessary {

FilterSimulation::FilterSimulation(QObject *parent)
    : ExerciseModel(parent)
    , _items(initialItems())
{
    setMessage(QStringLiteral("Поиск оставил две строки. Удалите «Дом» и посмотрите, какая запись исчезнет."));
}

QStringList FilterSimulation::initialItems()
{
    return {QStringLiteral("Работа"), QStringLiteral("Дом"), QStringLiteral("Другой дом")};
}

QStringList FilterSimulation::visible() const
{
    QStringList shown;
    for (const QString &item : _items) {
        // Lower-casing lets both "Дом" and "Другой дом" match; "Работа" does not.
        if (item.toLower().contains(QStringLiteral("дом")))
            shown << item;
    }
    return shown;
}

void FilterSimulation::setByStableId(bool byStableId)
{
    if (_byStableId == byStableId)
        return;
    _byStableId = byStableId;
    finish(false);
}

QString FilterSimulation::fullList() const
{
    return QStringLiteral("Полный список: ") + _items.join(QStringLiteral(", "));
}

void FilterSimulation::remove(const QString &label)
{
    if (_byStableId) {
        _items.removeOne(label);
        // "Работа" must still be there, so if a delete by row took it earlier, reset() is needed
        // before this can become true.
        _solved = _items.contains(QStringLiteral("Работа")) && !_items.contains(label);
        setMessage(QStringLiteral("Удалена именно «") + label
                   + QStringLiteral("». Остальные записи сохранены: действие связано с записью, а не номером строки."));
        finish();
        return;
    }
    // The row's number in the search result, taken as a number in the full list: the
    // mismatch the lesson shows.
    const qsizetype row = visible().indexOf(label);
    // indexOf() gives -1 for a label that is not among the visible rows; nothing changes then and
    // no signal is sent.
    if (row < 0 || row >= _items.size())
        return;
    // With the initial list, "Дом" is visible row 0, but entry 0 of the full list is "Работа", so
    // that is what goes. Pressing "Дом" again then removes "Дом", because the two lists now line
    // up.
    const QString removed = _items.takeAt(row);
    if (removed != label)
        setMessage(QStringLiteral("Удалена «") + removed + QStringLiteral("», хотя нажали «") + label
                   + QStringLiteral("». Позиции в поиске и полном списке различаются."));
    else
        setMessage(QStringLiteral("Удалена «") + removed
                   + QStringLiteral("». Номер строки совпал с позицией в полном списке случайно: так бывает не "
                                    "всегда."));
    finish();
}

void FilterSimulation::reset()
{
    _items = initialItems();
    setMessage(QStringLiteral("Список восстановлен. Теперь проверьте выбранный способ удаления."));
    // _solved survives a reset, so passing false keeps the reset itself from reporting completion.
    finish(false);
}

} // namespace tessary
