/*
 * Simulates a page's list of records next to a storage kept per browser and a separate backup
 * copy. The visible list is what the actions change; it reaches the storage only while persistence
 * is on. Reloading or switching browser replaces the list with what that storage holds. Along the
 * way flags record which checks the learner has carried out, and each action ends with a message
 * and finish.
 */
#include "course/exercises/datasimulation.h"

namespace tessary {

const QString DataSimulation::kThisBrowser = QStringLiteral("Этот браузер");
const QString DataSimulation::kOtherBrowser = QStringLiteral("Другой браузер");

namespace {

// Every count is followed by the same word, whatever the number.
QString counted(qsizetype count)
{
    return QString::number(count) + QStringLiteral(" записей");
}

} // namespace

DataSimulation::DataSimulation(QObject *parent)
    : ExerciseModel(parent)
    , _origin(kThisBrowser)
    , _records({QStringLiteral("Подготовить проект"), QStringLiteral("Проверить запуск")})
{
    setMessage(QStringLiteral("Обновите страницу. Куда исчезнет список, если он только в памяти?"));
}

QString DataSimulation::countLine() const
{
    return counted(_records.size());
}

// No value means that nothing was ever saved for this browser, which differs from a saved empty
// list.
std::optional<QStringList> DataSimulation::stored(const QString &origin) const
{
    const auto found = _storage.find(origin);
    if (found == _storage.end())
        return std::nullopt;
    return found->second;
}

QStringList DataSimulation::storedOrEmpty(const QString &origin) const
{
    return stored(origin).value_or(QStringList());
}

void DataSimulation::save()
{
    if (_persistent)
        _storage[_origin] = _records;
}

void DataSimulation::add()
{
    // The number comes from the current size, so with two records the new one is number 3.
    _records << QStringLiteral("Новое дело ") + QString::number(_records.size() + 1);
    save();
    setMessage(QStringLiteral("Запись добавлена."));
    finish();
}

void DataSimulation::reload()
{
    const qsizetype before = _records.size();
    _records = _persistent ? storedOrEmpty(_origin) : QStringList();
    // Counts only if something was there to lose and all of it came back: two records before and
    // two after pass, an empty list does not.
    if (_persistent && before > 0 && _records.size() == before)
        _reloadChecked = true;
    setMessage(_records.isEmpty() ? QStringLiteral("После перезапуска здесь пусто. Память страницы не является сохранением.")
                                  : QStringLiteral("После перезапуска осталось ") + counted(_records.size())
                                        + QStringLiteral(". Сохранение проверено."));
    finish();
}

void DataSimulation::switchOrigin()
{
    // Must come before the browser changes, or this list would be stored under the other one's
    // name.
    save();
    _origin = _origin == kThisBrowser ? kOtherBrowser : kThisBrowser;
    _records = _persistent ? storedOrEmpty(_origin) : QStringList();
    setMessage(QStringLiteral("У другого браузера своё хранилище. Для переноса нужна копия данных."));
    finish();
}

void DataSimulation::exportCopy()
{
    if (_records.isEmpty()) {
        setMessage(QStringLiteral("Сначала добавьте хотя бы одну запись."));
    } else {
        // A copy of its own, so later additions or clearing do not alter it.
        _backupCopy = _records;
        setMessage(QStringLiteral("Учебный файл backup.json содержит ") + counted(_records.size())
                   + QStringLiteral(". Это копия данных, не коммит кода."));
    }
    finish();
}

void DataSimulation::clear()
{
    _records.clear();
    // With persistence on, this stores the empty list, so a reload stays empty too; with it off,
    // the stored records are untouched.
    save();
    setMessage(QStringLiteral("В учебном браузере данные очищены. Копия отдельно осталась."));
    finish();
}

void DataSimulation::importData(bool invalid)
{
    if (invalid) {
        _badFileChecked = true;
        setMessage(QStringLiteral("wrong.json отклонён: неверный формат. Текущий список не изменён."));
    } else if (!_backupCopy) {
        setMessage(QStringLiteral("Корректной копии ещё нет. Сначала сделайте экспорт."));
    } else {
        // Taken before the list is overwritten: a restore counts as checked only when it fills an
        // empty list.
        const bool wasEmpty = _records.isEmpty();
        _records = *_backupCopy;
        save();
        if (wasEmpty)
            _restoreChecked = true;
        setMessage(QStringLiteral("Копия восстановлена. В списке ") + counted(_records.size()) + QStringLiteral("."));
    }
    finish();
}

void DataSimulation::setPersistent(bool value)
{
    _persistent = value;
    // Turning persistence on replaces whatever was stored for this browser with the visible list.
    // Turning it off erases nothing, so the stored records remain.
    if (value)
        _storage[_origin] = _records;
    setMessage(value ? QStringLiteral("Теперь изменения пишутся в хранилище этого браузера.")
                     : QStringLiteral("Сейчас список живёт только в памяти страницы."));
    finish();
}

} // namespace tessary
