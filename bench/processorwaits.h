#pragma once

#include <QtGlobal>
#include <map>

namespace tessary::test {

// How long the threads of a process waited for a processor, by the kernel's own count
// (/proc/<pid>/task/<tid>/schedstat: time run, time waited to run, times run). On a
// computer whose processors are all taken, every thread that wakes waits its turn before it
// runs: a request that passes from thread to thread pays that wait at each one.
class ProcessorWaits
{
public:
    // The threads of process `pid` as they are now.
    static ProcessorWaits of(qint64 pid);

    // Milliseconds waited each time a thread was given a processor since `earlier`, over
    // the threads counted both times; -1 when none ran.
    double perRun(const ProcessorWaits &earlier) const;

private:
    struct Counted
    {
        qint64 waitedNs = 0;
        qint64 runs = 0;
    };
    std::map<qint64, Counted> _threads;
};

} // namespace tessary::test
