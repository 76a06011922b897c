/*
 * Takes snapshots of the kernel's cumulative per-thread counters, then subtracts an earlier one
 * from a later one to get an average wait.
 */
#include "processorwaits.h"

#include <QDir>
#include <QFile>
#include <QList>

namespace tessary::test {

ProcessorWaits ProcessorWaits::of(qint64 pid)
{
    ProcessorWaits waits;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &thread : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile counts(tasks + QLatin1Char('/') + thread + QStringLiteral("/schedstat"));
        // A thread can end between the listing and this open; it is left out, and a vanished
        // process gives an empty snapshot.
        if (!counts.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> fields = counts.readAll().simplified().split(' ');
        if (fields.size() < 3)
            continue;
        waits._threads[thread.toLongLong()] = Counted{fields[1].toLongLong(), fields[2].toLongLong()};
    }
    return waits;
}

double ProcessorWaits::perRun(const ProcessorWaits &earlier) const
{
    qint64 waited = 0;
    qint64 runs = 0;
    for (const auto &[thread, now] : _threads) {
        const auto before = earlier._threads.find(thread);
        if (before == earlier._threads.end())
            continue;
        waited += now.waitedNs - before->second.waitedNs;
        runs += now.runs - before->second.runs;
    }
    // Pooled over threads, so those that run often weigh more: 6,000,000 ns over 3 runs gives 2.0
    // ms.
    return runs > 0 ? double(waited) / 1e6 / double(runs) : -1;
}

} // namespace tessary::test
