#pragma once

#include "course/exercises/exercisemodel.h"

#include <QStringList>
#include <QVariantList>

namespace tessary {

// Files, then a process, then a browser: three stations a learner brings up in order.
// Success: the page was opened.
class LaunchExerciseModel : public ExerciseModel
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool filesCreated READ filesCreated NOTIFY changed)
    Q_PROPERTY(bool serverRunning READ serverRunning NOTIFY changed)
    Q_PROPERTY(bool pageOpened READ pageOpened NOTIFY changed)
    // Per station ("Файлы", "Процесс", "Браузер"): whether it is up, and its status text.
    Q_PROPERTY(QVariantList stations READ stations NOTIFY changed)
    Q_PROPERTY(QStringList statuses READ statuses NOTIFY changed)
public:
    explicit LaunchExerciseModel(QObject *parent = nullptr);

    bool filesCreated() const { return _filesCreated; }
    bool serverRunning() const { return _serverRunning; }
    bool pageOpened() const { return _pageOpened; }
    bool succeeded() const override { return _pageOpened; }
    QVariantList stations() const;
    QStringList statuses() const;

    // 0 "Создать файлы", 1 "Запустить", 2 "Открыть страницу".
    Q_INVOKABLE void run(int step);

private:
    bool _filesCreated = false;
    bool _serverRunning = false;
    bool _pageOpened = false;
};

} // namespace tessary
