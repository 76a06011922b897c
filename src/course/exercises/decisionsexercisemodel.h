#pragma once

#include "course/exercises/exercisemodel.h"

#include <QList>
#include <QStringList>

namespace tessary {

// Three decisions of two options each: the debugging set, or the final set before the
// learner's own project. Success: all three answered right.
class DecisionsExerciseModel : public ExerciseModel
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool finalSet READ finalSet WRITE setFinalSet NOTIFY changed)
    Q_PROPERTY(int step READ step NOTIFY changed)
    Q_PROPERTY(int total READ total CONSTANT)
    Q_PROPERTY(bool wrong READ wrong NOTIFY changed)
    // The question of the current step, or the closing line once all are answered.
    Q_PROPERTY(QString question READ question NOTIFY changed)
    // The current question's options; none once all are answered.
    Q_PROPERTY(QStringList options READ options NOTIFY changed)
public:
    struct Question
    {
        QString text;
        QStringList options;
        int right = 0;
        QString explanation;
    };

    explicit DecisionsExerciseModel(QObject *parent = nullptr);

    bool finalSet() const { return _finalSet; }
    void setFinalSet(bool finalSet);
    static QList<Question> questions(bool finalSet);
    int step() const { return _step; }
    static int total() { return 3; }
    bool wrong() const { return _wrong; }
    bool succeeded() const override { return _step >= total(); }
    QString question() const;
    QStringList options() const;

    // The learner chose option `option` (0 or 1) of the current question.
    Q_INVOKABLE void answer(int option);

private:
    bool _finalSet = false;
    int _step = 0;
    bool _wrong = false;
};

} // namespace tessary
