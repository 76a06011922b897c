#pragma once

#include "course/exercises/exercisemodel.h"

#include <QList>
#include <QVariantList>

namespace tessary {

// Four work steps to put in order: the goal, the conditions, the change, the check.
// Success: the order was checked and found right.
class OrderExerciseModel : public ExerciseModel
{
    Q_OBJECT
    QML_ELEMENT
    // The step numbers from top to bottom.
    Q_PROPERTY(QVariantList order READ orderList NOTIFY changed)
    Q_PROPERTY(bool correct READ correct NOTIFY changed)
    // Per step number: {"title", "hint"}.
    Q_PROPERTY(QVariantList steps READ steps CONSTANT)
public:
    explicit OrderExerciseModel(QObject *parent = nullptr);

    QList<int> order() const { return _order; }
    QVariantList orderList() const;
    bool correct() const { return _correct; }
    bool succeeded() const override { return _correct; }
    static QVariantList steps();

    // An arrow: the card at `from` goes to `to`. Moves leave the verdict as it was.
    Q_INVOKABLE void move(int from, int to);
    // A drag from `from` dropped at the gap `gap` (0 above the first card, 4 below the last,
    // counted before the move).
    Q_INVOKABLE void drop(int from, int gap);
    // "Проверить порядок".
    Q_INVOKABLE void check();

private:
    QList<int> _order;
    bool _correct = false;
};

} // namespace tessary
