#pragma once

#include "common/json.h"

#include <QCoroTask>
#include <QString>

namespace tessary {

class CodexBridge;

// The two reads of the agent's history that must not disturb the studio's own agent:
// one thread with its turns, and the catalogue of the threads of the source kind "vscode".
// Each runs whole in an OfflineHistoryWorker (its own thread and its own agent process)
// and gives a copy of the few fields its callers need.
class OfflineHistoryReader
{
public:
    // {"id", "cwd", "status", "turns"}: turns with their user and agent messages only. A
    // thread whose session journal ends with "task_started" has its last turn "inProgress":
    // a fresh agent process cannot see a turn that another program still runs.
    static QCoro::Task<Json> readNativeVisibleThread(QString executable, QString workingDirectory, QString threadId);
    // [{"id", "cwd", "name", "preview", "updatedAt", "_archived"}], current threads first.
    // Threads in `excludedFolder` (or below it) are left out; empty excludes nothing.
    static QCoro::Task<Json> readNativeHistoryCatalog(QString executable, QString workingDirectory,
                                                     QString excludedFolder);

    // The threads of the source kind "vscode" through `bridge`: current ones, then archived
    // ones, each thread once (its first, current entry) with "_archived" added, leaving out
    // the threads whose "originator" is this program's own client name; a cursor
    // that repeats within a pass, or a pass of more than 1000 cursors, fails with `badPageText`.
    static QCoro::Task<Json> vscodeThreads(CodexBridge *bridge, QString badPageText);

    // The parts that run inside the worker, given its started bridge.
    static QCoro::Task<Json> visibleThread(CodexBridge *bridge, QString threadId, QString profileFolder);
    static QCoro::Task<Json> historyCatalog(CodexBridge *bridge, QString excludedFolder);

    // The pure steps, for the worker and for tests.
    // Gives the journal path after the checks of the thread's "path", in their order.
    static QString checkedJournal(const Json &thread, const QString &threadId, const QString &profileFolder);
    static Json reduceThread(const Json &thread, const QString &lastTaskEvent);
    static Json catalogueEntry(const Json &thread, bool archived);
};

} // namespace tessary
