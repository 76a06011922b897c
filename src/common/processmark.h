#pragma once

#include <QString>

namespace tessary {

// A mark that names one running process for as long as it runs and never another: its
// pid and the time it started after boot (from /proc). A pid alone is reused once its
// process ends; the pair is not, so a mark left behind by a killed program reads as dead
// even when its pid has been handed to a new process.
class ProcessMark
{
public:
    // "<pid>.<start>" of this process; the same all its life.
    static QString self();
    // Whether the process the mark names runs now; false for anything that is no mark.
    static bool isAlive(const QString &mark);
    // The start time of a running process, as /proc gives it; 0 when it cannot be read.
    static quint64 startTime(qint64 pid);
};

} // namespace tessary
