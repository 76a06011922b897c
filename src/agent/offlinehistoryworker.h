#pragma once

#include "common/json.h"

#include <QCoroTask>
#include <QString>
#include <chrono>
#include <functional>

namespace tessary {

class CodexBridge;

// Runs one read of the agent's history in a thread of its own, with a private agent
// process behind a private bridge, so that neither a slow agent nor a long journal holds
// up the program's event loop and the studio's own agent connection is never touched.
// Nothing is shared: the job gets copies of its arguments, and its result (compact JSON)
// or its failure (kind and text) is copied back. The private agent is closed and gone, and
// the worker's thread has ended, whether the job succeeded or failed, before the caller
// hears anything.
class OfflineHistoryWorker
{
public:
    // Runs in the worker thread with the started private bridge; must capture only copies.
    using Job = std::function<QCoro::Task<Json>(CodexBridge *bridge)>;

    static QCoro::Task<Json> run(QString executable, QString workingDirectory, Job job);

    // Workers not yet ended (their thread still running); tests wait for none.
    static int running();
    // Blocks until every worker has ended or `limit` has passed; the program calls it as it
    // quits, so that no worker thread (nor its private agent) outlives the application.
    static void waitForAll(std::chrono::milliseconds limit);
    // How long the caller waits for one worker before giving up on it; the worker still
    // ends by itself (each agent request has its own limit).
    static inline std::chrono::milliseconds callerLimit{std::chrono::minutes(10)};
};

} // namespace tessary
