/*
 * Turns the course and the learner's progress into the texts, marks and lists that the trainer
 * window shows. The progress getters keep no copies: they read the controller and the course
 * afresh, and the signals tell the window when to ask again. Course and controller may arrive in
 * either order, and while either is missing each lesson counts as not completed. The selection is
 * a lesson position, with -1 for the dashboard; selecting a lesson also records it through the
 * controller, which is how continuePractice finds it later.
 */
#include "course/tessaryshellstate.h"

#include "course/cardcontent.h"
#include "course/lessontitles.h"
#include "course/progresscontroller.h"
#include "course/trainertext.h"

namespace tessary {

TessaryShellState::TessaryShellState(QObject *parent)
    : QObject(parent)
{
}

void TessaryShellState::setCourse(const QVariant &course)
{
    // A variant that holds something other than a Course yields a default-constructed one. Both
    // signals are needed: courseChanged covers the course and the version line, changed covers the
    // marks and counts, which also depend on the course's lessons.
    _course = course.value<Course>();
    Q_EMIT courseChanged();
    Q_EMIT changed();
}

QObject *TessaryShellState::progressObject() const
{
    return _controller;
}

void TessaryShellState::setProgress(QObject *progress)
{
    // An object of another type casts to null and so clears the controller, just as passing null
    // does.
    auto *controller = qobject_cast<ProgressController *>(progress);
    if (_controller == controller)
        return;
    // Without this disconnect a replaced controller that is still alive would keep redrawing the
    // window.
    if (_controller)
        disconnect(_controller, nullptr, this, nullptr);
    _controller = controller;
    // Every change of the progress redraws the window: status, banner, marks and counts.
    if (_controller)
        connect(_controller, &ProgressController::changed, this, &TessaryShellState::changed);
    Q_EMIT courseChanged();
    Q_EMIT changed();
}

void TessaryShellState::setWidth(qreal width)
{
    // qFuzzyCompare compares relative to the smaller value, so it is of no use when one side is 0,
    // as _width is at first. Adding 1 to both sides avoids that.
    if (qFuzzyCompare(_width + 1, width + 1))
        return;
    _width = width;
    Q_EMIT widthChanged();
}

qreal TessaryShellState::cardWidthFor(qreal width)
{
    const int columns = columnsFor(width);
    // One gap of 16 lies between two columns and none beside a single one: a width of 900 gives
    // (900 - 16) / 2 = 442, a width of 650 gives the whole 650.
    return (width - 16 * (columns - 1)) / columns;
}

// The pointer leads into the controller's own progress, so use it at once and don't keep it. It is
// null without a controller, also after the controller was destroyed, because QPointer clears
// itself.
const Progress *TessaryShellState::progress() const
{
    return _controller ? &_controller->progress() : nullptr;
}

QString TessaryShellState::pageIdentity() const
{
    // The counter makes the identity change even if the selection doesn't: an import made on the
    // dashboard turns "-1-0" into "-1-1".
    return QString::number(_selected) + QLatin1Char('-') + QString::number(_resetCounter);
}

QString TessaryShellState::heading() const
{
    if (_selected < 0)
        return QStringLiteral("Учиться через действие");
    return QStringLiteral("Занятие ") + QString::number(_selected + 1) + QStringLiteral(" / 8");
}

QVariantList TessaryShellState::lessons() const
{
    QVariantList list;
    for (int position = 0; position < LessonTitles::kCount; ++position) {
        QVariantMap entry = LessonTitles::at(position).toVariant();
        entry.insert(QStringLiteral("position"), position);
        list << entry;
    }
    return list;
}

QString TessaryShellState::savingStatus() const
{
    // A save under way is tested first, so an error still held from before is not announced until
    // saving ends.
    if (_controller && _controller->saving())
        return QStringLiteral("Сохраняем…");
    return error().isEmpty() ? QStringLiteral("Прогресс на устройстве") : QStringLiteral("Ошибка сохранения");
}

QString TessaryShellState::error() const
{
    return _controller ? _controller->error() : QString();
}

bool TessaryShellState::isCompleted(int position) const
{
    // Callers walk the fixed lesson table, which can be longer than the loaded course, so a
    // position past the course's end answers false instead of reading out of range.
    if (!_controller || position < 0 || position >= _course.lessons().size())
        return false;
    const Lesson &lesson = _course.lessons().at(position);
    return _controller->completed(lesson.id(), int(lesson.checks().size()));
}

QVariantList TessaryShellState::completedLessons() const
{
    QVariantList list;
    for (int position = 0; position < LessonTitles::kCount; ++position)
        list << isCompleted(position);
    return list;
}

QStringList TessaryShellState::statusLines() const
{
    QStringList lines;
    for (int position = 0; position < LessonTitles::kCount; ++position) {
        // Three states come out of two tests: completed wins, then an exercise recorded under the
        // lesson's id, then untouched. The size test must precede at().
        const bool tried = progress() && position < _course.lessons().size()
                           && progress()->exercises.contains(_course.lessons().at(position).id());
        lines << (isCompleted(position) ? QStringLiteral("✓ Тренажёр и практика завершены")
                  : tried               ? QStringLiteral("Тренажёр пройден · практика впереди")
                                        : QStringLiteral("Открыть ситуацию →"));
    }
    return lines;
}

int TessaryShellState::completedCount() const
{
    int count = 0;
    for (int position = 0; position < _course.lessons().size(); ++position)
        count += isCompleted(position) ? 1 : 0;
    return count;
}

QString TessaryShellState::completedLine() const
{
    return QString::number(completedCount()) + QStringLiteral(" из 8 занятий завершено");
}

QString TessaryShellState::continueLabel() const
{
    return progress() && !progress()->exercises.isEmpty() ? QStringLiteral("Продолжить практику")
                                                          : QStringLiteral("Попробовать первый запуск");
}

QString TessaryShellState::aboutVersion() const
{
    return QStringLiteral("0.1 · курс ") + _course.version();
}

void TessaryShellState::select(int position)
{
    // An unknown position leaves the selection as it is. The lowest one accepted is -1, the
    // dashboard.
    if (position < -1 || position >= LessonTitles::kCount)
        return;
    _selected = position;
    Q_EMIT selectedChanged();
    // The page has already switched here. Only recording the last lesson needs a controller and a
    // loaded lesson, so the dashboard never overwrites lastLesson.
    if (position < 0 || position >= _course.lessons().size() || !_controller)
        return;
    const QString id = _course.lessons().at(position).id();
    // The id is captured by value, so the change doesn't refer back to the course.
    _controller->change([id](Progress &progress) { progress.lastLesson = id; });
}

void TessaryShellState::continuePractice()
{
    // Position 0 stands when there is no progress, no course or no lesson with the saved id.
    int target = 0;
    for (int position = 0; progress() && position < _course.lessons().size(); ++position) {
        if (_course.lessons().at(position).id() == progress()->lastLesson) {
            target = position;
            break;
        }
    }
    select(target);
}

void TessaryShellState::next()
{
    // Both the last lesson and the dashboard itself lead to -1; from position 2 the next is 3.
    select(_selected >= 0 && _selected < LessonTitles::kCount - 1 ? _selected + 1 : -1);
}

QVariantList TessaryShellState::library() const
{
    QVariantList sections;
    // The order of the keys is the order of the sections, and a key that is absent or not an array
    // is passed over. The sources follow as one last section, present even when the course lists
    // none.
    for (const char *key : {"intro", "appendices"}) {
        const auto found = _course.data().find(key);
        if (found == _course.data().end() || !found->is_array())
            continue;
        for (const Json &entry : *found)
            sections << QVariantMap{{QStringLiteral("title"), jsonString(entry, "title")},
                                    {QStringLiteral("content"), CardContent::of(entry)}};
    }
    QStringList sources;
    const auto found = _course.data().find("sources");
    if (found != _course.data().end() && found->is_array()) {
        for (const Json &source : *found) {
            const auto field = [&source](const char *key) {
                // A source that is no object, or lacks the key, gives an empty field, while its
                // separators stay.
                return source.is_object() && source.contains(key) ? CardContent::textForm(source.at(key)) : QString();
            };
            sources << field("id") + QStringLiteral(" · ") + field("title") + QLatin1Char('\n') + field("url");
        }
    }
    // The joined sources are wrapped in an entry of their own, so that CardContent lays them out
    // like any other section.
    Json entry = Json::object();
    entry["code"] = toStd(sources.join(QStringLiteral("\n\n")));
    sections << QVariantMap{{QStringLiteral("title"), QStringLiteral("Источники курса 2.0")},
                            {QStringLiteral("content"), CardContent::of(entry)}};
    return sections;
}

QString TessaryShellState::exportText() const
{
    return progress() ? QString::fromUtf8(progress()->toIndentedJson()) : QString();
}

bool TessaryShellState::copyExport() const
{
    return TrainerText::copy(exportText());
}

QString TessaryShellState::importProgress(const QString &text)
{
    if (!_controller)
        return QStringLiteral("Прогресс сейчас недоступен");
    try {
        // A format failure returns before the lines below, so a refused text leaves the selection
        // and the open page untouched.
        _controller->importProgress(text.toUtf8());
    } catch (const ProgressFormatFailure &failure) {
        return failure.message();
    }
    // Both values are set before the one signal. Calling select(-1) here would announce the
    // selection while the counter was still old.
    _selected = -1;
    ++_resetCounter;
    Q_EMIT selectedChanged();
    return {};
}

int TessaryShellState::importLimit()
{
    // Computed at the first call and kept, since building and serializing the longest progress is
    // costly and its result doesn't change.
    static const int limit = [] {
        const qsizetype longest = QString::fromUtf8(longestProgress().toIndentedJson()).size();
        // The division drops the remainder and the added 1 goes past it: 234567 gives 2 + 1, so
        // 300000. An exact 200000 also gives 300000, so the limit is always above the longest
        // text.
        return int((longest / 100000 + 1) * 100000);
    }();
    return limit;
}

Progress TessaryShellState::longestProgress()
{
    Progress progress;
    for (int position = 1; position <= LessonTitles::kCount; ++position) {
        const QString id = QStringLiteral("L0") + QString::number(position);
        progress.addExercise(id);
        progress.addChallenge(id);
        for (int check = 0; check <= 9; ++check)
            progress.checksOf(id).insert(check);
        // A control character is written as a six-character escape: the longest form.
        progress.setNote(id, QString(Progress::kNoteLimit, QChar(0x01)));
    }
    progress.lastLesson = QStringLiteral("L08");
    progress.os = QStringLiteral("Windows");
    return progress;
}

} // namespace tessary
