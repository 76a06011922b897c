#include "common/childprocess.h"

#include <QCoroProcess>
#include <QProcess>
#include <memory>

namespace tessary {

QCoro::Task<ProcessResult> ChildProcess::run(QString program, QStringList arguments, int timeoutMs,
                                             ProcessOptions options)
{
    ProcessResult result;
    auto process = std::make_unique<QProcess>();
    if (!options.workingDirectory.isEmpty())
        process->setWorkingDirectory(options.workingDirectory);
    if (options.environment)
        process->setProcessEnvironment(*options.environment);
    auto wrapped = qCoro(*process);
    const bool started = co_await wrapped.start(program, arguments, QIODevice::ReadWrite,
                                                std::chrono::milliseconds(timeoutMs));
    if (!started) {
        co_return result;
    }
    result.started = true;
    if (!options.standardInput.isEmpty())
        process->write(options.standardInput);
    process->closeWriteChannel();
    const bool finished = co_await wrapped.waitForFinished(std::chrono::milliseconds(timeoutMs));
    if (!finished) {
        result.timedOut = true;
        process->kill();
        process->waitForFinished(2000);
    }
    result.standardOutput = process->readAllStandardOutput();
    result.standardError = process->readAllStandardError();
    result.crashed = process->exitStatus() == QProcess::CrashExit;
    result.exitCode = result.crashed ? -process->exitCode() : process->exitCode();
    co_return result;
}

} // namespace tessary
