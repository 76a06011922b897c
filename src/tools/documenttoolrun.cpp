#include "tools/documenttoolrun.h"

#include "common/failure.h"

#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QCoroProcess>
#include <memory>

namespace tessary {
namespace {

QProcessEnvironment toolEnvironment()
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    return environment;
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
        raw->terminate();
        // A tool that ignores SIGTERM must still not outlive the call.
        if (!raw->waitForFinished(3000)) {
            raw->kill();
            raw->waitForFinished(3000);
        }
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
