#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QCoroTask>
#include <optional>

namespace tessary {

struct ProcessResult
{
    bool started = false;
    bool timedOut = false;
    bool crashed = false;
    int exitCode = -1;   // the negative signal number when the program was killed by one
    QByteArray standardOutput;
    QByteArray standardError;
};

struct ProcessOptions
{
    QString workingDirectory;
    std::optional<QProcessEnvironment> environment;
    QByteArray standardInput;
};

// Runs a program directly (never through a shell), waits for it at most `timeoutMs`
// and kills it when the wait runs out.
class ChildProcess
{
public:
    static QCoro::Task<ProcessResult> run(QString program, QStringList arguments, int timeoutMs,
                                          ProcessOptions options = {});
};

} // namespace tessary
