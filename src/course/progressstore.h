#pragma once

#include "common/savechain.h"
#include "course/progress.h"

#include <QCoroTask>
#include <QFuture>
#include <QObject>
#include <QString>
#include <optional>

namespace tessary {

// "progress.json" in the progress folder (the data directory's "tessary"), with a backup
// of the last good file and a damaged copy of a file that no longer parses. Every file
// holds the learner's notes and is readable by its owner only.
class ProgressStore : public QObject
{
    Q_OBJECT
public:
    explicit ProgressStore(QString directory, QObject *parent = nullptr);
    // Waits for the write under way and writes the newest progress not yet begun, so that
    // closing the program loses no change.
    ~ProgressStore() override;

    QString directory() const { return _directory; }
    QString filePath() const { return _directory + QStringLiteral("/progress.json"); }
    QString backupPath() const { return _directory + QStringLiteral("/progress.backup.json"); }
    QString damagedPath() const { return _directory + QStringLiteral("/progress.damaged.json"); }
    QString temporaryPath() const { return _directory + QStringLiteral("/progress.tmp"); }

    // The saved progress, else the backup, else fresh progress; never fails, writes nothing.
    Progress load() const;
    // Writes the progress as it is at the call, on a worker thread. Saves run one at a
    // time in call order; each caller gets only its own save's outcome.
    QCoro::Task<> save(Progress progress);

private:
    QCoro::Task<> write(QByteArray bytes, quint64 number);
    std::optional<Progress> loadFile(const QString &path) const;

    QString _directory;
    SaveChain *_queue = nullptr;
    QFuture<std::optional<QString>> _running;   // the write on the worker thread
    QByteArray _newest;                           // the text of the last save asked for
    quint64 _asked = 0;                           // saves asked for so far
    quint64 _begun = 0;                           // the number of the last save whose write began
};

} // namespace tessary
