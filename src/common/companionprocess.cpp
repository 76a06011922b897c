#include "common/companionprocess.h"

#include <QProcess>
#include <sys/prctl.h>
#include <unistd.h>

namespace tessary {

void CompanionProcess::bind(QProcess &process, int endSignal)
{
    const pid_t parent = ::getpid();
    // Runs in the child between fork and exec: only calls safe there. A parent that ended
    // before the request took hold has left the child to another process already.
    process.setChildProcessModifier([parent, endSignal] {
        ::prctl(PR_SET_PDEATHSIG, endSignal);
        if (::getppid() != parent)
            ::_exit(127);
    });
}

} // namespace tessary
