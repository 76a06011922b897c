#pragma once

#include "common/savechain.h"
#include "course/progress.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

namespace tessary {

// "progress.json" in the progress folder (the data directory's "tessary"), with a backup
// of the last good file and a damaged copy of a file that no longer parses.
class ProgressStore : public QObject
{
    Q_OBJECT
public:
    explicit ProgressStore(QString directory, QObject *parent = nullptr);

    QString directory() const { return _directory; }
    QString filePath() const { return _directory + QStringLiteral("/progress.json"); }
    QString backupPath() const { return _directory + QStringLiteral("/progress.backup.json"); }
    QString damagedPath() const { return _directory + QStringLiteral("/progress.damaged.json"); }
    QString temporaryPath() const { return _directory + QStringLiteral("/progress.tmp"); }

    // The saved progress, else the backup, else fresh progress; never fails, writes nothing.
    Progress load() const;
    // Writes the progress as it is at the call. Saves run one at a time in call order;
    // each caller gets only its own save's outcome.
    QCoro::Task<> save(Progress progress);

private:
    QCoro::Task<> write(QByteArray bytes);
    void writeNow(const QByteArray &bytes) const;
    void keepPreviousFile() const;
    std::optional<Progress> loadFile(const QString &path) const;

    QString _directory;
    SaveChain *_queue = nullptr;
};

} // namespace tessary
