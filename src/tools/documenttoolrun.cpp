#include "tools/documenttoolrun.h"

#include "common/failure.h"

#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QCoroProcess>
#include <memory>

namespace tessary {
namespace {

// The grace a tool gets after SIGTERM, and the wait for SIGKILL to take effect.
constexpr std::chrono::milliseconds kTermGrace{3000};
constexpr std::chrono::milliseconds kKillWait{3000};

QProcessEnvironment toolEnvironment()
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    return environment;
}

// Ends a tool whose time ran out without holding the window: SIGTERM, and SIGKILL when the
// grace passes, each awaited on the event loop. A process that outlasts even that (stuck
// in the kernel) is left to delete itself once it ends, for destroying a running QProcess
// waits for it on the spot.
QCoro::Task<> end(std::unique_ptr<QProcess> process)
{
    auto wrapped = qCoro(process.get());
    process->terminate();
    QCoro::Task<bool> terminating = wrapped.waitForFinished(kTermGrace);
    if (co_await terminating)
        co_return;
    process->kill();
    QCoro::Task<bool> killing = wrapped.waitForFinished(kKillWait);
    if (co_await killing)
        co_return;
    QProcess *stuck = process.release();
    QObject::connect(stuck, &QProcess::finished, stuck, &QObject::deleteLater);
}

} // namespace

QCoro::Task<DocumentToolRun> DocumentToolRun::run(QString program, QStringList arguments, QByteArray request,
                                                  std::chrono::milliseconds timeout, qsizetype outputCap)
{
    auto result = std::make_shared<DocumentToolRun>();
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(toolEnvironment());
    process->setStandardErrorFile(QProcess::nullDevice());
    QProcess *raw = process.get();
    QObject::connect(raw, &QProcess::readyReadStandardOutput, raw, [raw, result, outputCap] {
        const QByteArray chunk = raw->readAllStandardOutput();
        if (result->output.size() + chunk.size() > outputCap)
            result->overflow = true;
        else
            result->output += chunk;
    });
    const std::chrono::milliseconds startLimit{30000};
    auto wrapped = qCoro(raw);
    const bool started = co_await wrapped.start(program, arguments, QIODevice::ReadWrite, startLimit);
    if (!started)
        throw Failure(QStringLiteral("Не удалось запустить обработчик документов: %1").arg(raw->errorString()));
    raw->write(request);
    raw->closeWriteChannel();
    const bool finished = co_await wrapped.waitForFinished(timeout);
    if (!finished) {
        result->timedOut = true;
        QCoro::Task<> ending = end(std::move(process));
        co_await ending;
        co_return *result;
    }
    const QByteArray rest = raw->readAllStandardOutput();
    if (result->output.size() + rest.size() > outputCap)
        result->overflow = true;
    else
        result->output += rest;
    result->exitCode = raw->exitStatus() == QProcess::CrashExit ? -1 : raw->exitCode();
    co_return *result;
}

} // namespace tessary
