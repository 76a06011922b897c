#pragma once

#include "course/exercises/exercisemodel.h"

#include <optional>

namespace tessary {

// One file, "app.js", whose "Добавить" button works or is broken, and one commit slot
// that keeps only the latest commit. Success: a working commit, a failed check on the
// broken copy, a restore and a passing check.
class GitSimulation : public ExerciseModel
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool broken READ broken NOTIFY changed)
    Q_PROPERTY(bool committed READ committed NOTIFY changed)
    Q_PROPERTY(bool committedBroken READ committedBrokenFlag NOTIFY changed)
    Q_PROPERTY(bool testFailed READ testFailed NOTIFY changed)
    Q_PROPERTY(bool restored READ restored NOTIFY changed)
    Q_PROPERTY(bool done READ done NOTIFY changed)
    Q_PROPERTY(int commits READ commits NOTIFY changed)
    Q_PROPERTY(QString fileLine READ fileLine NOTIFY changed)
    Q_PROPERTY(QString resultLine READ resultLine NOTIFY changed)
    Q_PROPERTY(QString historyLine READ historyLine NOTIFY changed)
public:
    explicit GitSimulation(QObject *parent = nullptr);

    bool broken() const { return _broken; }
    std::optional<bool> committedBroken() const { return _committedBroken; }
    bool committed() const { return _committedBroken.has_value(); }
    bool committedBrokenFlag() const { return _committedBroken.value_or(false); }
    bool testFailed() const { return _testFailed; }
    bool restored() const { return _restored; }
    bool done() const { return _done; }
    int commits() const { return _commits; }
    bool succeeded() const override { return _done; }

    // What the screen's panel says of the file, of its button and of the history.
    QString fileLine() const;
    QString resultLine() const;
    QString historyLine() const;

    Q_INVOKABLE void commit();
    Q_INVOKABLE void edit();
    Q_INVOKABLE void test();
    Q_INVOKABLE void restore();

    // A commit's name: "c0" and the count, so the tenth is "c010".
    static QString commitName(int count);

private:
    bool _broken = false;
    std::optional<bool> _committedBroken;
    bool _testFailed = false;
    bool _restored = false;
    bool _done = false;
    int _commits = 0;
};

} // namespace tessary
