#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace tessary::bench {

// The fake agent built beside the benchmarks.
QString fakeAgentProgram();

// Points the fake agent at a scenario that answers "bench/go" with `lines` notifications of
// `method`, written into `folder`.
void scriptFlood(const QString &folder, long lines, const char *method);

// The agent's whole flood captured before timing, so a parse is timed without the pipe.
QList<QByteArray> captureFlood();

// Seconds to parse every line with the bare JSON parser; -1 when a line is not an object.
double bareParseSeconds(const QList<QByteArray> &lines);

// The processor time this process has used so far, in seconds (all its threads; a child
// process such as the agent is not counted). On a busy computer wall-clock times swing
// with the other programs' load; the processor time a piece of work takes does not.
double processorSeconds();

} // namespace tessary::bench
