#include "agent/offlinehistoryworker.h"

#include "agent/codexbridge.h"
#include "agent/projectfolders.h"
#include "agent/rpcfailure.h"
#include "common/failure.h"
#include "common/failurekinds.h"

#include <QCoroSignal>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace tessary {

namespace {

std::atomic<int> liveWorkers{0};
// The threads of the workers not yet ended, for the wait at quitting.
std::mutex liveLock;
std::vector<QThread *> liveThreads;

void forget(QThread *thread)
{
    const std::lock_guard<std::mutex> guard(liveLock);
    liveThreads.erase(std::remove(liveThreads.begin(), liveThreads.end(), thread), liveThreads.end());
    --liveWorkers;
}

void remember(QThread *thread)
{
    static std::once_flag quitting;
    std::call_once(quitting, [] {
        if (QCoreApplication *application = QCoreApplication::instance())
            QObject::connect(application, &QCoreApplication::aboutToQuit, [] {
                OfflineHistoryWorker::waitForAll(std::chrono::seconds(10));
            });
    });
    const std::lock_guard<std::mutex> guard(liveLock);
    liveThreads.push_back(thread);
    ++liveWorkers;
}

// A failure as it crosses between threads: its kind and plain texts only.
enum class FailureKind { None, Format, State, FileSystem, Timeout, WriterConflict, Refusal, Rpc, Plain, Other };

struct FailureCopy
{
    FailureKind kind = FailureKind::None;
    QString message;
    QString method;
};

FailureCopy copyOf(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ThreadWriterConflict &error) {
        return {FailureKind::WriterConflict, error.message(), {}};
    } catch (const RpcRefusal &error) {
        return {FailureKind::Refusal, error.message(), {}};
    } catch (const RpcFailure &error) {
        return {FailureKind::Rpc, error.message(), {}};
    } catch (const RpcTimeout &error) {
        return {FailureKind::Timeout, error.message(), error.method()};
    } catch (const FormatFailure &error) {
        return {FailureKind::Format, error.message(), {}};
    } catch (const StateFailure &error) {
        return {FailureKind::State, error.message(), {}};
    } catch (const FileSystemFailure &error) {
        return {FailureKind::FileSystem, error.message(), {}};
    } catch (const Failure &error) {
        return {FailureKind::Plain, error.message(), {}};
    } catch (const Json::exception &error) {
        // History of a shape no reader expected is history in the wrong format.
        return {FailureKind::Format, failureText(error), {}};
    } catch (const std::exception &error) {
        return {FailureKind::Other, failureText(error), {}};
    } catch (...) {
        return {FailureKind::Other, QStringLiteral("Неизвестная ошибка"), {}};
    }
}

[[noreturn]] void rethrowCopy(const FailureCopy &copy)
{
    switch (copy.kind) {
    case FailureKind::WriterConflict: throw ThreadWriterConflict();
    case FailureKind::Refusal: throw RpcRefusal(copy.message);
    case FailureKind::Rpc: throw RpcFailure(copy.message);
    case FailureKind::Timeout: throw RpcTimeout(copy.method);
    case FailureKind::Format: throw FormatFailure(copy.message);
    case FailureKind::State: throw StateFailure(copy.message);
    case FailureKind::FileSystem: throw FileSystemFailure(copy.message);
    case FailureKind::Plain: throw Failure(copy.message);
    case FailureKind::None:
    case FailureKind::Other: break;
    }
    throw std::runtime_error(copy.message.toStdString());
}

} // namespace

// Lives in the worker thread: starts the private agent, runs the job, closes the agent.
class OfflineWorkerObject : public QObject
{
    Q_OBJECT
public:
    OfflineWorkerObject(QString executable, QString workingDirectory, OfflineHistoryWorker::Job job)
        : _executable(std::move(executable))
        , _workingDirectory(std::move(workingDirectory))
        , _job(std::move(job))
    {
    }

    void begin() { work(); }

Q_SIGNALS:
    void finished(QByteArray result, int kind, QString message, QString method);

private:
    QCoro::Task<> work()
    {
        QByteArray result;
        FailureCopy failure;
        auto *bridge = new CodexBridge(this);
        try {
            QCoro::Task<> starting = bridge->start(_executable, _workingDirectory);
            co_await starting;
            QCoro::Task<Json> running = _job(bridge);
            const Json answer = co_await running;
            result = compactJsonBytes(answer);
        } catch (...) {
            failure = copyOf(std::current_exception());
            result.clear();
        }
        end(bridge);
        Q_EMIT finished(result, int(failure.kind), failure.message, failure.method);
    }

    // The agent is asked to end (its input closed, then SIGTERM), waited for, and killed
    // when it will not go: no private agent outlives its read.
    static void end(CodexBridge *bridge)
    {
        bridge->close();
        const auto children = bridge->findChildren<QProcess *>(Qt::FindDirectChildrenOnly);
        for (QProcess *process : children) {
            if (process->state() != QProcess::NotRunning && !process->waitForFinished(6000)) {
                process->kill();
                process->waitForFinished(2000);
            }
        }
        delete bridge;
    }

    QString _executable;
    QString _workingDirectory;
    OfflineHistoryWorker::Job _job;
};

// Lives on the caller's thread and keeps what the worker sent back; it is ready once the
// worker's thread has ended too, so the caller never goes on beside a worker still winding
// down.
class OfflineWorkerAnswer : public QObject
{
    Q_OBJECT
public:
    bool ready = false;
    QByteArray result;
    FailureCopy failure;

    void take(QByteArray bytes, int kind, QString message, QString method)
    {
        result = std::move(bytes);
        failure = FailureCopy{FailureKind(kind), std::move(message), std::move(method)};
    }

    void ended()
    {
        ready = true;
        Q_EMIT done();
    }

Q_SIGNALS:
    void done();
};

int OfflineHistoryWorker::running()
{
    return liveWorkers.load();
}

void OfflineHistoryWorker::waitForAll(std::chrono::milliseconds limit)
{
    QDeadlineTimer deadline(limit);
    while (true) {
        QThread *next = nullptr;
        {
            const std::lock_guard<std::mutex> guard(liveLock);
            if (!liveThreads.empty())
                next = liveThreads.front();
        }
        if (!next || deadline.hasExpired())
            return;
        // A thread found here is deleted only by the caller's own event loop, which is
        // busy in this wait.
        next->wait(deadline);
        if (next->isRunning())
            return;
        const std::lock_guard<std::mutex> guard(liveLock);
        liveThreads.erase(std::remove(liveThreads.begin(), liveThreads.end(), next), liveThreads.end());
    }
}

QCoro::Task<Json> OfflineHistoryWorker::run(QString executable, QString workingDirectory, Job job)
{
    auto *thread = new QThread();
    thread->setObjectName(QStringLiteral("offline-history"));
    auto *worker = new OfflineWorkerObject(std::move(executable), std::move(workingDirectory), std::move(job));
    worker->moveToThread(thread);
    auto answer = std::make_unique<OfflineWorkerAnswer>();
    QObject::connect(worker, &OfflineWorkerObject::finished, answer.get(), &OfflineWorkerAnswer::take,
                     Qt::QueuedConnection);
    QObject::connect(worker, &OfflineWorkerObject::finished, thread, &QThread::quit, Qt::DirectConnection);
    QObject::connect(thread, &QThread::started, worker, &OfflineWorkerObject::begin, Qt::DirectConnection);
    QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater, Qt::DirectConnection);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    QObject::connect(thread, &QThread::finished, thread, [thread] { forget(thread); }, Qt::DirectConnection);
    // After the worker is forgotten, so that the caller sees it gone; after its answer too,
    // which was posted before the thread could end.
    QObject::connect(thread, &QThread::finished, answer.get(), &OfflineWorkerAnswer::ended, Qt::QueuedConnection);
    remember(thread);
    thread->start();

    if (!answer->ready) {
        const auto arrived = co_await qCoro(answer.get(), &OfflineWorkerAnswer::done, callerLimit);
        if (!arrived && !answer->ready)
            throw RpcTimeout(QStringLiteral("history"));
    }
    if (answer->failure.kind != FailureKind::None)
        rethrowCopy(answer->failure);
    co_return parseJson(answer->result);
}

} // namespace tessary

#include "offlinehistoryworker.moc"
