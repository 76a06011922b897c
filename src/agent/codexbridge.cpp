#include "agent/codexbridge.h"

#include "agent/rpcfailure.h"

#include <QCoroSignal>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTimer>
#include <coroutine>
#include <cstring>
#include <utility>

namespace tessary {

namespace {

constexpr std::chrono::seconds kStartTimeout{30};
// A retired agent gets SIGTERM and a closed standard input; one that ignores both is
// killed after this, so that no child outlives its bridge for long.
constexpr int kRetireGraceMs = 5000;
// Room for the agent's output kept between reads; more is given back after a long line.
constexpr qsizetype kKeptOutputRoom = qsizetype(4) * 1024 * 1024;

QString notConnectedText() { return QStringLiteral("Codex не подключён"); }
QString cancelledText() { return QStringLiteral("Подключение отменено"); }
QString closedByAgentText(int code) { return QStringLiteral("Связь с Codex закрылась (%1)").arg(code); }

Json bridgeEvent(const char *method)
{
    Json message = Json::object();
    message["method"] = method;
    return message;
}

Json disconnectedEvent(int code)
{
    Json message = bridgeEvent("bridge/disconnected");
    message["params"] = Json{{"code", code}};
    return message;
}

Json initializeParams()
{
    Json clientInfo = Json::object();
    clientInfo["name"] = toStd(CodexBridge::clientName());
    clientInfo["title"] = "Тессари";
    clientInfo["version"] = "0.2.0";
    Json params = Json::object();
    params["clientInfo"] = clientInfo;
    return params;
}

Json initializedNotification()
{
    Json message = bridgeEvent("initialized");
    message["params"] = Json::object();
    return message;
}

// The exit code as listeners see it: a process ended by a signal gives the negative
// signal number, so a SIGKILL reads -9.
int exitCodeOf(const QProcess *process)
{
    return process->exitStatus() == QProcess::CrashExit ? -process->exitCode() : process->exitCode();
}

bool isActiveWriterConflict(const QString &text)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("thread [A-Za-z0-9_-]+ already has an active writer")));
    return pattern.match(text.trimmed()).hasMatch();
}

QString errorText(const Json &error)
{
    if (error.is_object()) {
        const auto found = error.find("message");
        if (found != error.end() && found->is_string())
            return fromStd(found->get<std::string>());
    }
    // An error without a readable message still tells the person what came back.
    return fromStd(compactJson(error));
}

// Reads what the agent wrote straight into the end of `output`, whose room is kept from
// read to read: a stream of reads costs no new array and no second copy each.
void takeOutput(QProcess *process, QByteArray &output)
{
    process->setReadChannel(QProcess::StandardOutput);
    const qint64 available = process->bytesAvailable();
    if (available <= 0)
        return;
    const qsizetype held = output.size();
    output.resize(held + qsizetype(available));
    const qint64 got = process->read(output.data() + held, available);
    output.resize(held + qsizetype(std::max<qint64>(got, 0)));
}

// Moves the unfinished line after `start` to the front of `output`. All of it arrived in
// the last read (a line feed was found in that read), so moving it costs no more than
// reading it. The room a very long line needed is given back once it is done.
void keepUnfinished(QByteArray &output, qsizetype start)
{
    const qsizetype rest = output.size() - start;
    std::memmove(output.data(), output.constData() + start, size_t(rest));
    output.truncate(rest);
    if (output.capacity() > kKeptOutputRoom && rest < output.capacity() / 4)
        output.squeeze();
}

} // namespace

// One request waiting for its answer. Finishing it only records the outcome; the caller
// is resumed later from the delivery queue, never inside the code that finished it.
struct CodexBridge::Waiter
{
    QString method;
    bool finished = false;
    Json result;
    std::exception_ptr error;
    std::coroutine_handle<> handle;
    QTimer timer;

    void resume()
    {
        if (auto waiting = std::exchange(handle, {}))
            waiting.resume();
    }
};

struct CodexBridge::WaitFor
{
    std::shared_ptr<Waiter> waiter;
    bool await_ready() const noexcept { return waiter->finished; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { waiter->handle = handle; }
    void await_resume() const noexcept {}
};

namespace {

// Resumes a caller once its bridge is gone, on the bridge's own thread's event loop.
template<typename W>
void resumeOrphan(std::shared_ptr<W> waiter)
{
    QTimer::singleShot(0, [waiter] { waiter->resume(); });
}

} // namespace

CodexBridge::CodexBridge(QObject *parent)
    : QObject(parent)
{
}

CodexBridge::~CodexBridge()
{
    close();
    for (auto &item : _queued) {
        if (item.waiter)
            resumeOrphan(item.waiter);
    }
    _queued.clear();
    // Closed agents may still be on their way out; reap them now rather than leave zombies.
    const auto children = findChildren<QProcess *>(Qt::FindDirectChildrenOnly);
    for (QProcess *process : children) {
        process->disconnect();
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(2000);
        }
    }
}

bool CodexBridge::isStarted() const
{
    return !_process.isNull();
}

qint64 CodexBridge::processId() const
{
    return _process ? _process->processId() : 0;
}

QCoro::Task<> CodexBridge::start(QString executable, QString workingDirectory)
{
    if (_process)
        throw Failure(QStringLiteral("Соединение уже открыто"));
    const qint64 generation = ++_generation;
    QPointer<CodexBridge> self(this);
    QProcess *process = co_await launch(executable, workingDirectory);
    if (!self)
        throw RpcFailure(cancelledText());
    if (_generation != generation) {
        retire(process);
        throw RpcFailure(cancelledText());
    }
    if (process->state() == QProcess::NotRunning) {
        // It ended before it was ours, so the exit handler passed it by.
        const int code = exitCodeOf(process);
        process->deleteLater();
        emitLater(disconnectedEvent(code));
        throw RpcFailure(closedByAgentText(code));
    }
    forgetFailing();
    _output.clear();
    _scanned = 0;
    _process = process;
    onReadyRead(process);
    if (_process != process) // what it wrote before the handshake already broke the limit
        throw RpcFailure(lineTooLongText(_lineLimit));
    co_await handshake(QPointer<QProcess>(process));
}

QCoro::Task<QProcess *> CodexBridge::launch(QString executable, QString workingDirectory)
{
    auto *process = new QProcess(this);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("CODEX_THREAD_ID"));
    process->setProcessEnvironment(environment);
    process->setWorkingDirectory(workingDirectory);
    process->setProgram(executable);
    QStringList arguments;
    arguments << QStringLiteral("app-server") << QStringLiteral("--listen") << QStringLiteral("stdio://");
    process->setArguments(arguments);
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process] { onReadyRead(process); });
    connect(process, &QProcess::readyReadStandardError, process, [process] { process->readAllStandardError(); });
    connect(process, &QProcess::finished, this, [this, process](int exitCode, QProcess::ExitStatus status) {
        onFinished(process, exitCode, status == QProcess::CrashExit);
    });

    QPointer<QProcess> guard(process);
    process->start(QIODevice::ReadWrite);
    while (guard && process->state() == QProcess::Starting) {
        const auto changed = co_await qCoro(process, &QProcess::stateChanged, kStartTimeout);
        if (!changed)
            break;
    }
    if (!guard)
        throw RpcFailure(cancelledText());
    if (process->state() == QProcess::Starting || process->error() == QProcess::FailedToStart) {
        const QString reason = process->errorString();
        process->disconnect();
        process->kill();
        process->waitForFinished(1000);
        process->deleteLater();
        throw Failure(reason);
    }
    co_return process;
}

QCoro::Task<> CodexBridge::handshake(QPointer<QProcess> process)
{
    QPointer<CodexBridge> self(this);
    std::exception_ptr failure;
    try {
        co_await request(QStringLiteral("initialize"), initializeParams());
        if (!self)
            throw RpcFailure(QStringLiteral("Соединение закрыто"));
        send(initializedNotification());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    if (self && process && _process == process)
        close();
    std::rethrow_exception(failure);
}

QCoro::Task<Json> CodexBridge::request(QString method, Json params)
{
    const qint64 id = ++_nextId;
    auto waiter = std::make_shared<Waiter>();
    waiter->method = method;
    _pending[id] = waiter;

    Json message = Json::object();
    message["id"] = id;
    message["method"] = toStd(method);
    message["params"] = params.is_null() ? Json::object() : std::move(params);
    try {
        send(message);
    } catch (...) {
        _pending.erase(id);
        throw;
    }
    waiter->timer.setSingleShot(true);
    connect(&waiter->timer, &QTimer::timeout, this,
            [this, id, weak = std::weak_ptr<Waiter>(waiter)] { onTimeout(id, weak.lock()); });
    waiter->timer.start(_requestTimeout);

    QPointer<CodexBridge> self(this);
    // GCC 12 destroys a braced temporary inside a co_await expression twice, which here
    // released the waiter's shared pointer once too often: the awaiter is a local.
    WaitFor answered{waiter};
    co_await answered;
    if (self) {
        const auto found = _pending.find(id);
        if (found != _pending.end() && found->second == waiter)
            _pending.erase(found);
    }
    if (waiter->error)
        std::rethrow_exception(waiter->error);
    co_return std::move(waiter->result);
}

void CodexBridge::send(const Json &message)
{
    if (!_process)
        throw RpcFailure(notConnectedText());
    QByteArray bytes = compactJsonBytes(message);
    bytes.append('\n');
    // A child that already died but whose exit is not yet noticed refuses the write.
    if (_process->write(bytes) != bytes.size())
        throw RpcFailure(notConnectedText());
}

void CodexBridge::respond(const Json &id, const Json &result)
{
    Json message = Json::object();
    message["id"] = id;
    message["result"] = result;
    send(message);
}

void CodexBridge::unsupported(const Json &id)
{
    Json error = Json::object();
    error["code"] = -32601;
    error["message"] = "This client does not support this request. No permission granted.";
    Json message = Json::object();
    message["id"] = id;
    message["error"] = error;
    send(message);
}

void CodexBridge::receive(Json message)
{
    const auto id = message.find("id");
    if (message.contains("method") || id == message.end() || !id->is_number_integer()) {
        emitLater(std::move(message));
        return;
    }
    if (id->is_number_unsigned() && id->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
        return;
    const auto found = _pending.find(id->get<qint64>());
    if (found == _pending.end())
        return;
    const std::shared_ptr<Waiter> waiter = found->second;
    _pending.erase(found);
    if (waiter->finished)
        return;

    const auto error = message.find("error");
    if (error == message.end() || error->is_null()) {
        const auto result = message.find("result");
        if (result == message.end() || result->is_null()) {
            finish(waiter, Json::object(), nullptr);
            return;
        }
        if (!result->is_object())
            throw Failure(QStringLiteral("Ответ Codex не является объектом"));
        finish(waiter, std::move(*result), nullptr);
        return;
    }
    const QString text = errorText(*error);
    if (isActiveWriterConflict(text))
        finish(waiter, {}, std::make_exception_ptr(ThreadWriterConflict()));
    else
        finish(waiter, {}, std::make_exception_ptr(RpcRefusal(text)));
}

void CodexBridge::close()
{
    ++_generation;
    QProcess *process = _process;
    _process = nullptr;
    _output.clear();
    _scanned = 0;
    forgetFailing();
    if (process)
        retire(process);
    failAll(QStringLiteral("Соединение закрыто"));
}

// A closed or newly started bridge no longer speaks of the agent it gave up on.
void CodexBridge::forgetFailing()
{
    if (QProcess *failing = std::exchange(_failing, nullptr))
        retire(failing);
}

QString CodexBridge::lineTooLongText(qsizetype limit)
{
    return QStringLiteral("Codex прислал слишком длинную строку (больше %1 МБ). Связь с Codex закрыта.")
        .arg(limit / (1024 * 1024));
}

// The agent broke the protocol in a way reading cannot recover from: its connection ends
// here. Waiting callers fail with `text` at once; the agent is stopped as by `close`, and
// its exit is reported as "bridge/disconnected" like any other end of the agent, so the
// controller reconnects.
void CodexBridge::failConnection(const QString &text)
{
    QProcess *process = std::exchange(_process, nullptr);
    _output.clear();
    _output.squeeze();
    _scanned = 0;
    forgetFailing();
    _failing = process;
    // Nothing more is read from it: a closed pipe stops an endless writer.
    disconnect(process, &QProcess::readyReadStandardOutput, this, nullptr);
    process->closeReadChannel(QProcess::StandardOutput);
    process->closeWriteChannel();
    process->terminate();
    QTimer::singleShot(kRetireGraceMs, process, [process] { process->kill(); });
    emitLater(bridgeEvent("bridge/protocolError"));
    failAll(text);
}

void CodexBridge::retire(QProcess *process)
{
    disconnect(process, nullptr, this, nullptr);
    connect(process, &QProcess::readyReadStandardOutput, process,
            [process] { process->readAllStandardOutput(); });
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
    process->closeWriteChannel();
    process->terminate();
    QTimer::singleShot(kRetireGraceMs, process, [process] { process->kill(); });
}

// Splits what arrived into lines, searching only bytes not searched before: a line that
// comes in many pieces costs time in proportion to its length, not its square. A line
// longer than the limit, finished or not, fails the connection before it is held whole.
void CodexBridge::onReadyRead(QProcess *process)
{
    if (_process != process)
        return;
    takeOutput(process, _output);
    qsizetype start = 0;
    while (_process == process) {
        const qsizetype end = _output.indexOf('\n', std::max(_scanned, start));
        if (end < 0)
            break;
        if (end - start > _lineLimit)
            return failConnection(lineTooLongText(_lineLimit));
        handleLine(QByteArrayView(_output).sliced(start, end - start));
        start = end + 1;
    }
    if (_process != process)
        return;
    if (_output.size() - start > _lineLimit)
        return failConnection(lineTooLongText(_lineLimit));
    if (start > 0)
        keepUnfinished(_output, start);
    _scanned = _output.size();
}

void CodexBridge::handleLine(QByteArrayView line)
{
    try {
        Json message = tryParseJson(line);
        if (!message.is_object())
            throw Failure(QStringLiteral("Строка Codex не является объектом"));
        receive(std::move(message));
    } catch (const std::exception &) {
        emitLater(bridgeEvent("bridge/protocolError"));
    }
}

void CodexBridge::onFinished(QProcess *process, int exitCode, bool crashed)
{
    const int code = crashed ? -exitCode : exitCode;
    if (process == _failing) {
        _failing = nullptr;
        emitLater(disconnectedEvent(code));
        process->deleteLater();
        return;
    }
    if (_process != process)
        return;
    _process = nullptr;
    _output.clear();
    _scanned = 0;
    failAll(closedByAgentText(code));
    emitLater(disconnectedEvent(code));
    process->deleteLater();
}

// Also ends a request whose answer was unreadable: it already left `_pending` then.
void CodexBridge::onTimeout(qint64 id, std::shared_ptr<Waiter> waiter)
{
    if (!waiter)
        return;
    const auto found = _pending.find(id);
    if (found != _pending.end() && found->second == waiter)
        _pending.erase(found);
    if (!waiter->finished)
        finish(waiter, {}, std::make_exception_ptr(RpcTimeout(waiter->method)));
}

void CodexBridge::finish(const std::shared_ptr<Waiter> &waiter, Json result, std::exception_ptr error)
{
    waiter->finished = true;
    waiter->timer.stop();
    waiter->result = std::move(result);
    waiter->error = std::move(error);
    _queued.push_back(Delivery{Json(), waiter});
    scheduleFlush();
}

void CodexBridge::failAll(const QString &text)
{
    auto pending = std::exchange(_pending, {});
    for (auto &[id, waiter] : pending) {
        if (!waiter->finished)
            finish(waiter, {}, std::make_exception_ptr(RpcFailure(text)));
    }
}

void CodexBridge::emitLater(Json message)
{
    _queued.push_back(Delivery{std::move(message), nullptr});
    scheduleFlush();
}

void CodexBridge::scheduleFlush()
{
    if (_flushScheduled)
        return;
    _flushScheduled = true;
    QMetaObject::invokeMethod(this, &CodexBridge::flushEvents, Qt::QueuedConnection);
}

// Delivers everything queued so far in one pass: one posted call per batch, not per line.
void CodexBridge::flushEvents()
{
    _flushScheduled = false;
    std::deque<Delivery> batch;
    batch.swap(_queued);
    QPointer<CodexBridge> self(this);
    while (!batch.empty()) {
        Delivery item = std::move(batch.front());
        batch.pop_front();
        if (item.waiter)
            item.waiter->resume();
        else
            Q_EMIT event(item.message);
        if (!self) {
            for (auto &rest : batch) {
                if (rest.waiter)
                    resumeOrphan(rest.waiter);
            }
            return;
        }
    }
}

} // namespace tessary
