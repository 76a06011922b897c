#pragma once

#include "common/json.h"

#include <QString>

namespace tessary {

// Whether a chat that VS Code may still be working in can take a task here: the agent's
// record of the thread shows nothing running, and the chat's session journal confirms the
// end of its last task. Fails with the reason (a FormatFailure with its Russian text), or
// with the journal's own read failure.
class VscodeIdleCheck
{
public:
    static void require(const Json &thread);
    // The thread's journal inside the resolved "sessions" folder `root`: its "path", or,
    // without one, the only file of its name found there without following links.
    static QString journalOf(const Json &thread, const QString &root);
};

} // namespace tessary
