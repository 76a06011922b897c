#pragma once

#include "agent/projectpreviewserver.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

class QFile;
class QTcpSocket;

namespace tessary {

// One accepted connection of the preview server: reads one request head, writes one
// response (streaming a file body in pieces) and closes. Every response ends the
// connection, so no state is carried from one request to the next. Each phase has a
// deadline: the head, the answer (by its size) and the wait for the client to close.
class PreviewConnection : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<PreviewAnswer(const PreviewRequest &)>;

    PreviewConnection(QTcpSocket *socket, Handler handler, const PreviewLimits &limits, QObject *parent = nullptr);
    ~PreviewConnection() override;

    // Drops the connection at once, unsent bytes included.
    void abort();
    // Milliseconds since the client last sent a byte or took one; none while a request it
    // sent waits to be read.
    qint64 idleMs() const;
    // The whole answer is with the system; only the client's close is awaited.
    bool isDone() const { return _halfClosed; }

    static constexpr int maxHeadBytes = 16 * 1024;

Q_SIGNALS:
    void finished(tessary::PreviewConnection *connection);

private:
    void onReadyRead();
    void respond(const PreviewRequest &request);
    void reject(int status);
    void writeHead(int status, const QByteArray &contentType, qint64 length, bool allowHeader);
    void pump();
    void handOver();
    void progressed();
    void finish();
    void halfClose();
    void end();

    QTcpSocket *_socket;
    Handler _handler;
    PreviewLimits _limits;
    QByteArray _buffer;
    bool _answered = false;
    bool _ended = false;
    bool _closing = false;
    bool _halfClosed = false;
    std::shared_ptr<QFile> _file;
    qint64 _remaining = 0;
    QTimer _timer;
    QElapsedTimer _idle;
};

} // namespace tessary
