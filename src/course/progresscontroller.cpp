/*
 * Holds the progress in memory and saves it after each change. `change` applies the mutation,
 * numbers it, signals the screens, then starts `track`, which waits for the store and reports the
 * outcome only if no newer change came.
 */
#include "course/progresscontroller.h"

#include "common/failure.h"
#include "course/progressstore.h"

namespace tessary {

ProgressController::ProgressController(Progress progress, ProgressStore *store, QObject *parent)
    : QObject(parent)
    , _progress(std::move(progress))
    , _store(store)
{
}

void ProgressController::change(const Mutation &mutation)
{
    mutation(_progress);
    // Kept in a local: a slot on `changed` may call `change` again and move `_generation` on.
    const int generation = ++_generation;
    _saving = true;
    Q_EMIT changed();
    track(generation);
}

QCoro::Task<> ProgressController::track(int generation)
{
    // The controller may be deleted during the wait, so `self` is tested before a member is read.
    QPointer<ProgressController> self(this);
    QString failure;
    bool failed = false;
    try {
        if (!_store)
            throw Failure(QStringLiteral("хранилище прогресса закрыто"));
        co_await _store->save(_progress);
    } catch (const std::exception &error) {
        failed = true;
        failure = failureText(error);
    }
    // A save that a newer change overtook decides nothing.
    if (!self || generation != _generation)
        co_return;
    _saving = false;
    _error = failed ? QStringLiteral("Не удалось сохранить прогресс: ") + failure : QString();
    Q_EMIT changed();
}

// With `checkCount` 0 the two marks are enough; with 3, ticks 0 and 1 alone are not.
bool ProgressController::completed(const QString &lessonId, int checkCount) const
{
    if (!_progress.exercises.contains(lessonId) || !_progress.challenges.contains(lessonId))
        return false;
    const std::set<int> *ticks = _progress.findChecks(lessonId);
    for (int check = 0; check < checkCount; ++check) {
        if (!ticks || !ticks->count(check))
            return false;
    }
    return true;
}

void ProgressController::importProgress(const QByteArray &text)
{
    _progress = Progress::parse(text);
    // The empty mutation is there for the new number, the signal and the save.
    change([](Progress &) {});
}

} // namespace tessary
