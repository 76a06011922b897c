#pragma once

#include "course/exercises/exercisemodel.h"

#include <QStringList>

namespace tessary {

// A task list of which only the search result "дом" is on screen, and two ways of tying a
// delete button to a task: by its row in the result or by the task itself. Success: a
// delete by task removed exactly the pressed task while "Работа" survived.
class FilterSimulation : public ExerciseModel
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QStringList items READ items NOTIFY changed)
    Q_PROPERTY(QStringList visible READ visible NOTIFY changed)
    Q_PROPERTY(bool byStableId READ byStableId WRITE setByStableId NOTIFY changed)
    Q_PROPERTY(bool solved READ solved NOTIFY changed)
    Q_PROPERTY(QString fullList READ fullList NOTIFY changed)
public:
    explicit FilterSimulation(QObject *parent = nullptr);

    static QStringList initialItems();
    QStringList items() const { return _items; }
    // The entries whose lower-cased text contains "дом", in list order.
    QStringList visible() const;
    bool byStableId() const { return _byStableId; }
    // Changes the binding only: no message, no completion.
    void setByStableId(bool byStableId);
    bool solved() const { return _solved; }
    bool succeeded() const override { return _solved; }
    // "Полный список: " and the whole list.
    QString fullList() const;

    // The delete button of the row showing `label`.
    Q_INVOKABLE void remove(const QString &label);
    Q_INVOKABLE void reset();

private:
    QStringList _items;
    bool _byStableId = false;
    bool _solved = false;
};

} // namespace tessary
