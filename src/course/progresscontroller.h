#pragma once

#include "course/progress.h"
#include "course/progressstore.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

namespace tessary {

// The learner's progress in memory, saved after every change. Screens read it and change
// it only through `change` and `importProgress`.
class ProgressController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(int generation READ generation NOTIFY changed)
public:
    using Mutation = std::function<void(Progress &)>;

    ProgressController(Progress progress, ProgressStore *store, QObject *parent = nullptr);

    const Progress &progress() const { return _progress; }
    ProgressStore *store() const { return _store; }
    QString error() const { return _error; }
    bool saving() const { return _saving; }
    int generation() const { return _generation; }

    // Applies the mutation now and saves in the background; only the newest change's
    // save decides `saving` and `error`.
    void change(const Mutation &mutation);
    bool completed(const QString &lessonId, int checkCount) const;
    // Replaces the progress with the parsed text and saves it; throws before changing
    // anything when the text does not parse.
    void importProgress(const QByteArray &text);

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> track(int generation);

    Progress _progress;
    QPointer<ProgressStore> _store;
    QString _error;
    bool _saving = false;
    int _generation = 0;
};

} // namespace tessary
