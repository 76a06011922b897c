#pragma once

#include "common/json.h"

#include <QObject>
#include <QPointer>
#include <QCoroTask>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <memory>

class QProcess;

namespace tessary {

// One Codex agent child process in "app-server" mode and its line-based JSON-RPC.
// Notifications, the agent's own requests and the bridge's "bridge/disconnected" and
// "bridge/protocolError" reach listeners through `event`, in arrival order and always
// from the event loop, never inside the call that produced them.
class CodexBridge : public QObject
{
    Q_OBJECT
public:
    explicit CodexBridge(QObject *parent = nullptr);
    ~CodexBridge() override;

    // Starts the agent and completes after the initialize handshake.
    QCoro::Task<> start(QString executable, QString workingDirectory);
    // Sends one request; completes with its "result" object (empty when absent or null).
    QCoro::Task<Json> request(QString method, Json params = Json::object());
    void send(const Json &message);
    void respond(const Json &id, const Json &result);
    void unsupported(const Json &id);
    void receive(Json message);
    void close();

    bool isStarted() const;
    qint64 nextId() const { return _nextId; }
    qint64 generation() const { return _generation; }
    qint64 processId() const;

    // 45 seconds in production; tests shorten it.
    void setRequestTimeout(std::chrono::milliseconds timeout) { _requestTimeout = timeout; }
    // The longest line accepted from the agent, line feed not counted; tests shorten it.
    void setLineLimit(qsizetype bytes) { _lineLimit = bytes; }
    static constexpr qsizetype defaultLineLimit = qsizetype(128) * 1024 * 1024;
    // What waiting callers fail with when the agent's line passes the limit.
    static QString lineTooLongText(qsizetype limit);
    // The name this program introduces itself with; the agent keeps it as the "originator"
    // of every thread the program starts.
    static QString clientName() { return QStringLiteral("ai_tessary"); }

Q_SIGNALS:
    void event(const tessary::Json &message);

private:
    struct Waiter;
    struct WaitFor;
    // One item of the ordered delivery queue: an event for listeners, or a finished
    // request whose caller is to be resumed. Answers and events keep the agent's order.
    struct Delivery
    {
        Json message;
        std::shared_ptr<Waiter> waiter;
    };

    QCoro::Task<QProcess *> launch(QString executable, QString workingDirectory);
    QCoro::Task<> handshake(QPointer<QProcess> process);
    void onReadyRead(QProcess *process);
    void onFinished(QProcess *process, int exitCode, bool crashed);
    void handleLine(QByteArrayView line);
    void failConnection(const QString &text);
    void forgetFailing();
    void emitLater(Json message);
    void scheduleFlush();
    void flushEvents();
    void finish(const std::shared_ptr<Waiter> &waiter, Json result, std::exception_ptr error);
    void failAll(const QString &text);
    void retire(QProcess *process);
    void onTimeout(qint64 id, std::shared_ptr<Waiter> waiter);

    QPointer<QProcess> _process;
    // The agent's standard output not yet split into lines, and how much of it is known to
    // hold no line feed, so that no byte is searched twice however long a line grows.
    QByteArray _output;
    qsizetype _scanned = 0;
    qsizetype _lineLimit = defaultLineLimit;
    // An agent whose connection the bridge failed; its exit is still reported once.
    QPointer<QProcess> _failing;
    qint64 _nextId = 0;
    qint64 _generation = 0;
    std::map<qint64, std::shared_ptr<Waiter>> _pending;
    std::deque<Delivery> _queued;
    bool _flushScheduled = false;
    std::chrono::milliseconds _requestTimeout{45000};
};

} // namespace tessary
