/*
 * Runs one program in stages: start, hand over the input, wait for the end, then collect the
 * output and exit state. The waits for the start and the end suspend the coroutine, so the event
 * loop keeps turning meanwhile. The QProcess lives in the coroutine's own frame and stays alive
 * across each suspension.
 */
#include "common/childprocess.h"

#include <QCoroProcess>
#include <QCoroSignal>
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
    // QCoro 0.8's start() sits out the whole time limit when the program cannot be
    // started, so the state change that ends "Starting" is awaited instead.
    process->start(program, arguments, QIODevice::ReadWrite);
    while (process->state() == QProcess::Starting) {
        const auto changed = co_await qCoro(process.get(), &QProcess::stateChanged, std::chrono::milliseconds(timeoutMs));
        if (!changed)
            break;
    }
    // A program that could not start returns with the defaults: started false and exitCode -1.
    if (process->state() != QProcess::Running) {
        process->kill();
        co_return result;
    }
    auto wrapped = qCoro(*process);
    result.started = true;
    if (!options.standardInput.isEmpty())
        process->write(options.standardInput);
    // Without this a program that reads its input to the end would wait until the time limit.
    process->closeWriteChannel();
    const bool finished = co_await wrapped.waitForFinished(std::chrono::milliseconds(timeoutMs));
    if (!finished) {
        result.timedOut = true;
        process->kill();
        // This wait does block, for up to two seconds: the exit status below is settled only once
        // the killed process has been reaped.
        process->waitForFinished(2000);
    }
    result.standardOutput = process->readAllStandardOutput();
    result.standardError = process->readAllStandardError();
    result.crashed = process->exitStatus() == QProcess::CrashExit;
    // A crashed process reports its signal number as exit code, so one ended by SIGKILL (9) gives
    // -9.
    result.exitCode = result.crashed ? -process->exitCode() : process->exitCode();
    co_return result;
}

} // namespace tessary
