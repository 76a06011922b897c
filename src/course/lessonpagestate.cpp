/*
 * Answers one lesson page from the course, the position in it and the progress controller. The
 * getters read the lesson or the progress again at each call, so a signal is enough to refresh the
 * page. Edits go the other way: a setter builds a mutation, `mutate` hands it to the controller,
 * and the controller's `changed` comes back relayed as this object's own. With no controller, or
 * no lesson at the position, edits to the progress are dropped.
 */
#include "course/lessonpagestate.h"

#include "course/cardcontent.h"
#include "course/lessontitles.h"
#include "course/progresscontroller.h"
#include "course/trainertext.h"

namespace tessary {

LessonPageState::LessonPageState(QObject *parent)
    : QObject(parent)
{
}

// A variant that holds no Course gives a default one. Both signals go out because the ticks and
// the completion depend on the lesson as well as on the progress.
void LessonPageState::setCourse(const QVariant &course)
{
    _course = course.value<Course>();
    Q_EMIT lessonChanged();
    Q_EMIT changed();
}

void LessonPageState::setIndex(int index)
{
    if (_index == index)
        return;
    _index = index;
    Q_EMIT lessonChanged();
    Q_EMIT changed();
}

QObject *LessonPageState::progressObject() const
{
    return _progress;
}

void LessonPageState::setProgress(QObject *progress)
{
    auto *controller = qobject_cast<ProgressController *>(progress);
    if (_progress == controller)
        return;
    // Without this the former controller would go on triggering `changed` here.
    if (_progress)
        disconnect(_progress, nullptr, this, nullptr);
    _progress = controller;
    if (_progress)
        connect(_progress, &ProgressController::changed, this, &LessonPageState::changed);
    Q_EMIT lessonChanged();
    Q_EMIT changed();
}

// Null outside the course: with eight lessons, positions 0 to 7 give a lesson, -1 and 8 give none.
const Lesson *LessonPageState::lesson() const
{
    return _index >= 0 && _index < _course.lessons().size() ? &_course.lessons().at(_index) : nullptr;
}

QString LessonPageState::lessonId() const
{
    return lesson() ? lesson()->id() : QString();
}

QString LessonPageState::title() const
{
    return LessonTitles::at(_index).title;
}

QString LessonPageState::why() const
{
    return lesson() ? lesson()->why() : QString();
}

QString LessonPageState::goal() const
{
    return lesson() ? lesson()->goal() : QString();
}

QString LessonPageState::taskText() const
{
    if (!lesson())
        return {};
    const QString prompt = lesson()->prompt();
    return prompt.isEmpty() ? lesson()->goal() : prompt;
}

QStringList LessonPageState::checkTexts() const
{
    return lesson() ? lesson()->checks() : QStringList();
}

QVariantList LessonPageState::explainSections() const
{
    if (!lesson())
        return {};
    return CardContent::sections(lesson()->cards(), {QStringLiteral("explain"), QStringLiteral("steps")},
                                 QStringLiteral("Подробнее"));
}

QVariantList LessonPageState::challengeCards() const
{
    QVariantList list;
    if (!lesson())
        return list;
    for (const QVariant &section : CardContent::sections(lesson()->cards(), {QStringLiteral("challenge")}, {}))
        list << section.toMap().value(QStringLiteral("content"));
    return list;
}

// The turning point is the table's last position, 8 - 1 = 7; the length of the course itself plays
// no part.
QString LessonPageState::nextLabel() const
{
    return _index == LessonTitles::kCount - 1 ? QStringLiteral("Вернуться к маршруту")
                                              : QStringLiteral("Следующее занятие");
}

// Its property notifies with `lessonChanged`, so the `changed` that follows a kept note does not
// refill the field being edited.
QString LessonPageState::savedNote() const
{
    return _progress ? _progress->progress().note(lessonId()) : QString();
}

void LessonPageState::setTab(int tab)
{
    // Tabs are 0 to 2; another number is ignored, not clamped.
    if (_tab == tab || tab < 0 || tab > 2)
        return;
    _tab = tab;
    Q_EMIT tabChanged();
}

// Differs after each restart: "L03-0" becomes "L03-1" once `repeat` has run.
QString LessonPageState::exerciseIdentity() const
{
    return lessonId() + QLatin1Char('-') + QString::number(_resetCounter);
}

bool LessonPageState::exerciseDone() const
{
    return _progress && _progress->progress().exercises.contains(lessonId());
}

QString LessonPageState::trainerNote() const
{
    return exerciseDone() ? QStringLiteral("Тренажёр пройден. Теперь свой проект.")
                          : QStringLiteral("Все действия здесь — модель, а не команды компьютеру.");
}

QString LessonPageState::os() const
{
    return _progress ? _progress->progress().os : QStringLiteral("Linux");
}

// One flag per check of the lesson: three checks with 0 and 2 ticked give true, false, true. A
// lesson without stored ticks gives all false.
QVariantList LessonPageState::ticks() const
{
    QVariantList list;
    const std::set<int> *ticked = _progress ? _progress->progress().findChecks(lessonId()) : nullptr;
    for (int check = 0; check < checkTexts().size(); ++check)
        list << bool(ticked && ticked->count(check));
    return list;
}

bool LessonPageState::challengeDone() const
{
    return _progress && _progress->progress().challenges.contains(lessonId());
}

bool LessonPageState::completed() const
{
    return _progress && lesson() && _progress->completed(lessonId(), int(checkTexts().size()));
}

QString LessonPageState::feedback() const
{
    return completed() ? QStringLiteral("Занятие завершено по вашим отметкам: тренажёр, приёмка и самостоятельное "
                                        "задание.")
                       : QStringLiteral("Для завершения нужны тренажёр, все проверки и самостоятельное задание. Можно "
                                        "идти дальше и вернуться позже.");
}

// The same three names that `checkTopLevel` accepts when the progress is read; one added only here
// would be saved and then refused.
QStringList LessonPageState::osChoices()
{
    return {QStringLiteral("Linux"), QStringLiteral("macOS"), QStringLiteral("Windows")};
}

int LessonPageState::noteLimit()
{
    return Progress::kNoteLimit;
}

// Without a lesson the id is empty, and an empty id stored as a key would make `Progress::parse`
// refuse the whole text later.
void LessonPageState::mutate(const std::function<void(Progress &)> &mutation)
{
    if (_progress && lesson())
        _progress->change(mutation);
}

void LessonPageState::completeExercise()
{
    // `addExercise` ignores a repeat by itself, but the controller would still save and signal.
    if (exerciseDone())
        return;
    const QString id = lessonId();
    mutate([id](Progress &progress) { progress.addExercise(id); });
}

void LessonPageState::repeat()
{
    const QString id = lessonId();
    mutate([id](Progress &progress) { progress.exercises.removeAll(id); });
    // Raised even when there was no mark to clear, so the exercise restarts either way;
    // `tabChanged` announces both the counter and the identity.
    ++_resetCounter;
    Q_EMIT tabChanged();
}

void LessonPageState::setOs(const QString &os)
{
    if (!osChoices().contains(os))
        return;
    mutate([os](Progress &progress) { progress.os = os; });
}

// Unticking the last check leaves an empty set under the lesson, which `ticks` and `completed`
// read the same as no set.
void LessonPageState::setTicked(int check, bool ticked)
{
    if (check < 0 || check >= checkTexts().size())
        return;
    const QString id = lessonId();
    mutate([id, check, ticked](Progress &progress) {
        std::set<int> &ticks = progress.checksOf(id);
        if (ticked)
            ticks.insert(check);
        else
            ticks.erase(check);
    });
}

void LessonPageState::setChallengeDone(bool done)
{
    const QString id = lessonId();
    mutate([id, done](Progress &progress) {
        if (done)
            progress.addChallenge(id);
        else
            progress.challenges.removeAll(id);
    });
}

QString LessonPageState::setNote(const QString &text)
{
    const QString kept = TrainerText::clip(text, Progress::kNoteLimit);
    const QString id = lessonId();
    // Text equal to the stored note starts no save. An empty field with no stored note compares
    // equal too, so no empty entry appears.
    if (_progress && _progress->progress().note(id) != kept)
        mutate([id, kept](Progress &progress) { progress.setNote(id, kept); });
    return kept;
}

QString LessonPageState::copiedTask() const
{
    return QStringLiteral("Моя ОС: ") + os()
           + QStringLiteral(". Определи фактическое окружение выполнения и доступные инструменты.\n\n") + taskText();
}

bool LessonPageState::copyTask()
{
    return TrainerText::copy(copiedTask());
}

} // namespace tessary
