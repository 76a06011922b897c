#pragma once

#include "course/course.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>

namespace tessary {

class ProgressController;
class Progress;

// The state of one lesson page: the tab shown, the exercise's reset counter, and every
// change the page makes to the learner's progress (the exercise mark, the working
// computer's system, the ticks, the note, the own task), all through the progress
// controller. Made afresh for every lesson opened and after every import.
class LessonPageState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("course/progresscontroller.h")
    Q_PROPERTY(QVariant course READ courseVariant WRITE setCourse NOTIFY lessonChanged)
    Q_PROPERTY(int index READ index WRITE setIndex NOTIFY lessonChanged)
    Q_PROPERTY(QObject *progress READ progressObject WRITE setProgress NOTIFY lessonChanged)
    Q_PROPERTY(QString lessonId READ lessonId NOTIFY lessonChanged)
    Q_PROPERTY(QString title READ title NOTIFY lessonChanged)
    Q_PROPERTY(QString why READ why NOTIFY lessonChanged)
    Q_PROPERTY(QString goal READ goal NOTIFY lessonChanged)
    Q_PROPERTY(QString taskText READ taskText NOTIFY lessonChanged)
    Q_PROPERTY(QStringList checkTexts READ checkTexts NOTIFY lessonChanged)
    Q_PROPERTY(QVariantList explainSections READ explainSections NOTIFY lessonChanged)
    Q_PROPERTY(QVariantList challengeCards READ challengeCards NOTIFY lessonChanged)
    Q_PROPERTY(QString nextLabel READ nextLabel NOTIFY lessonChanged)
    Q_PROPERTY(QString savedNote READ savedNote NOTIFY lessonChanged)
    Q_PROPERTY(int tab READ tab WRITE setTab NOTIFY tabChanged)
    Q_PROPERTY(int resetCounter READ resetCounter NOTIFY tabChanged)
    Q_PROPERTY(QString exerciseIdentity READ exerciseIdentity NOTIFY tabChanged)
    Q_PROPERTY(bool exerciseDone READ exerciseDone NOTIFY changed)
    Q_PROPERTY(QString trainerNote READ trainerNote NOTIFY changed)
    Q_PROPERTY(QString os READ os NOTIFY changed)
    Q_PROPERTY(QVariantList ticks READ ticks NOTIFY changed)
    Q_PROPERTY(bool challengeDone READ challengeDone NOTIFY changed)
    Q_PROPERTY(bool completed READ completed NOTIFY changed)
    Q_PROPERTY(QString feedback READ feedback NOTIFY changed)
    Q_PROPERTY(QStringList osChoices READ osChoices CONSTANT)
    Q_PROPERTY(int noteLimit READ noteLimit CONSTANT)
public:
    explicit LessonPageState(QObject *parent = nullptr);

    // The course and the lesson's position in it.
    QVariant courseVariant() const { return QVariant::fromValue(_course); }
    void setCourse(const QVariant &course);
    int index() const { return _index; }
    void setIndex(int index);
    QObject *progressObject() const;
    void setProgress(QObject *progress);

    QString lessonId() const;
    QString title() const;
    QString why() const;
    QString goal() const;
    // The prompt to copy into the agent, or the goal when the lesson has none.
    QString taskText() const;
    QStringList checkTexts() const;
    // The "explain" and "steps" cards as {"title", "content"}.
    QVariantList explainSections() const;
    // The content of every "challenge" card.
    QVariantList challengeCards() const;
    QString nextLabel() const;
    // The note as the progress held it when the page was made.
    QString savedNote() const;

    int tab() const { return _tab; }
    void setTab(int tab);
    int resetCounter() const { return _resetCounter; }
    QString exerciseIdentity() const;

    bool exerciseDone() const;
    QString trainerNote() const;
    QString os() const;
    QVariantList ticks() const;
    bool challengeDone() const;
    bool completed() const;
    QString feedback() const;
    static QStringList osChoices();
    static int noteLimit();

    // The exercise reported success: marks it once.
    Q_INVOKABLE void completeExercise();
    // "Повторить ситуацию": clears the mark and starts the exercise afresh.
    Q_INVOKABLE void repeat();
    Q_INVOKABLE void setOs(const QString &os);
    Q_INVOKABLE void setTicked(int check, bool ticked);
    Q_INVOKABLE void setChallengeDone(bool done);
    // Keeps the field's whole text as the note, cut to the limit the progress file checks;
    // yields the text kept, which the field takes when it differs.
    Q_INVOKABLE QString setNote(const QString &text);
    // What "Скопировать поручение" puts on the clipboard.
    QString copiedTask() const;
    // Copies it; true once the clipboard holds it.
    Q_INVOKABLE bool copyTask();

Q_SIGNALS:
    void lessonChanged();
    void tabChanged();
    // The learner's progress changed (by this page or elsewhere).
    void changed();

private:
    // The lesson at the page's position, or none while the course has no such lesson.
    const Lesson *lesson() const;
    void mutate(const std::function<void(Progress &)> &mutation);

    Course _course;
    int _index = 0;
    QPointer<ProgressController> _progress;
    int _tab = 0;
    int _resetCounter = 0;
};

} // namespace tessary
