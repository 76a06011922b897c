#pragma once

#include "course/exercises/exercisemodel.h"

#include <optional>

namespace tessary {

// A local process, a code repository and a static hosting serving version 1 or 2.
// Success: version 1 checked on the hosting after a rollback, with the local process
// stopped.
class DeploySimulation : public ExerciseModel
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool localRunning READ localRunning NOTIFY changed)
    Q_PROPERTY(bool pushed READ pushed NOTIFY changed)
    Q_PROPERTY(int hostedVersion READ hostedVersionNumber NOTIFY changed)
    Q_PROPERTY(bool secondReleased READ secondReleased NOTIFY changed)
    Q_PROPERTY(bool rolledBack READ rolledBack NOTIFY changed)
    Q_PROPERTY(bool done READ done NOTIFY changed)
    Q_PROPERTY(QString headline READ headline NOTIFY changed)
    Q_PROPERTY(QString statusLines READ statusLines NOTIFY changed)
public:
    explicit DeploySimulation(QObject *parent = nullptr);

    bool localRunning() const { return _localRunning; }
    bool pushed() const { return _pushed; }
    std::optional<int> hostedVersion() const { return _hostedVersion; }
    // 0 while nothing is hosted.
    int hostedVersionNumber() const { return _hostedVersion.value_or(0); }
    bool secondReleased() const { return _secondReleased; }
    bool rolledBack() const { return _rolledBack; }
    bool done() const { return _done; }
    bool succeeded() const override { return _done; }

    // The scheme's large line and its two status lines.
    QString headline() const;
    QString statusLines() const;

    Q_INVOKABLE void push();
    Q_INVOKABLE void publish();
    Q_INVOKABLE void stopLocal();
    Q_INVOKABLE void openHosted();
    Q_INVOKABLE void update();
    Q_INVOKABLE void rollback();

private:
    QString localState() const;

    bool _localRunning = true;
    bool _pushed = false;
    std::optional<int> _hostedVersion;
    bool _secondReleased = false;
    bool _rolledBack = false;
    bool _done = false;
};

} // namespace tessary
