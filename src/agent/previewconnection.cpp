#include "agent/previewconnection.h"

#include <QFile>
#include <QTcpSocket>

#include <algorithm>
#include <optional>
#include <sys/socket.h>

namespace tessary {

namespace {

constexpr qint64 chunkBytes = 64 * 1024;

QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
    }
}

// The end of the request head, and how long its terminating blank line is.
std::optional<std::pair<qsizetype, int>> headEnd(const QByteArray &buffer)
{
    const qsizetype crlf = buffer.indexOf("\r\n\r\n");
    const qsizetype lf = buffer.indexOf("\n\n");
    if (crlf >= 0 && (lf < 0 || crlf < lf))
        return std::make_pair(crlf, 4);
    if (lf >= 0)
        return std::make_pair(lf, 2);
    return std::nullopt;
}

// Parses "METHOD target HTTP/1.x" and the headers; none when the head is malformed or
// names Host more than once.
std::optional<PreviewRequest> parseHead(const QByteArray &head)
{
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    const QList<QByteArray> parts = lines.value(0).split(' ');
    if (parts.size() != 3 || parts[0].isEmpty() || parts[1].isEmpty() || !parts[2].startsWith("HTTP/1."))
        return std::nullopt;
    PreviewRequest request{parts[0], parts[1], std::nullopt};
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon <= 0)
            return std::nullopt;
        if (lines[i].left(colon).trimmed().toLower() != "host")
            continue;
        if (request.host)
            return std::nullopt;
        request.host = lines[i].mid(colon + 1).trimmed();
    }
    return request;
}

} // namespace

PreviewConnection::PreviewConnection(QTcpSocket *socket, Handler handler, const PreviewLimits &limits,
                                     QObject *parent)
    : QObject(parent)
    , _socket(socket)
    , _handler(std::move(handler))
    , _limits(limits)
{
    _idle.start();
    _socket->setParent(this);
    connect(_socket, &QTcpSocket::readyRead, this, &PreviewConnection::onReadyRead);
    connect(_socket, &QTcpSocket::bytesWritten, this, &PreviewConnection::progressed);
    connect(_socket, &QTcpSocket::bytesWritten, this, &PreviewConnection::pump);
    connect(_socket, &QTcpSocket::bytesWritten, this, &PreviewConnection::halfClose);
    connect(_socket, &QTcpSocket::disconnected, this, &PreviewConnection::end);
    connect(_socket, &QTcpSocket::errorOccurred, this, &PreviewConnection::end);
    // A client that never finishes its request, stops taking the answer, or never closes
    // after it, must not hold the connection and its file for good.
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, [this] {
        if (_answered)
            abort();
        else
            reject(408);
    });
    _timer.start(_limits.headTimeoutMs);
    if (_socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &PreviewConnection::onReadyRead, Qt::QueuedConnection);
}

PreviewConnection::~PreviewConnection()
{
    _ended = true;
    if (_socket)
        _socket->disconnect(this);
}

void PreviewConnection::abort()
{
    _file.reset();
    _socket->abort();
    end();
}

// A busy server reads a request late; the wait is the server's, not the client's, so a
// connection whose request has arrived unread is not idle and is never the one dropped
// to make room.
qint64 PreviewConnection::idleMs() const
{
    if (!_answered && !_ended) {
        char byte;
        if (_socket->bytesAvailable() > 0
            || ::recv(int(_socket->socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
            return 0;
    }
    return _idle.elapsed();
}

void PreviewConnection::progressed()
{
    _idle.restart();
}

void PreviewConnection::onReadyRead()
{
    const QByteArray incoming = _socket->readAll();
    if (_answered)
        return;  // a request body or anything after the head is not read
    progressed();
    _buffer += incoming;
    const auto end = headEnd(_buffer);
    if (!end) {
        if (_buffer.size() > maxHeadBytes)
            reject(431);
        return;
    }
    if (end->first > maxHeadBytes)
        return reject(431);
    const auto request = parseHead(_buffer.left(end->first));
    _buffer.clear();
    if (!request)
        return reject(400);
    respond(*request);
}

void PreviewConnection::respond(const PreviewRequest &request)
{
    _answered = true;
    PreviewAnswer answer = _handler(request);
    _timer.start(_limits.drainMs(answer.sendBody && answer.file ? answer.length : 0));
    writeHead(answer.status, answer.contentType, answer.length, answer.status == 405);
    if (answer.sendBody && answer.file) {
        _file = std::move(answer.file);
        _remaining = answer.length;
        pump();
    } else {
        finish();
    }
    handOver();
}

void PreviewConnection::reject(int status)
{
    if (_answered)
        return;
    _answered = true;
    _timer.start(_limits.drainMs(0));
    writeHead(status, {}, 0, false);
    finish();
    handOver();
}

// Gives the system what is written at once rather than at the next turn of the event
// loop: a small answer is then sent whole before a crowd of newcomers can push this
// connection out.
void PreviewConnection::handOver()
{
    if (!_ended && _socket->state() == QAbstractSocket::ConnectedState)
        _socket->flush();
}

void PreviewConnection::writeHead(int status, const QByteArray &contentType, qint64 length, bool allowHeader)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
    if (!contentType.isEmpty())
        head += "Content-Type: " + contentType + "\r\n";
    if (allowHeader)
        head += "Allow: GET, HEAD\r\n";
    head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    head += "Cache-Control: no-store\r\n";
    head += "Connection: close\r\n\r\n";
    _socket->write(head);
}

// Refills the socket from the file while little is waiting to be sent, so a large file
// is never held in memory whole. Exactly the announced length is sent; a file that
// shrinks or fails to read midway drops the connection, so the client never takes a
// short body for a whole one.
void PreviewConnection::pump()
{
    while (_file && !_ended && _socket->bytesToWrite() < chunkBytes) {
        if (_remaining == 0) {
            _file.reset();
            finish();
            return;
        }
        const QByteArray piece = _file->read(std::min(chunkBytes, _remaining));
        if (piece.isEmpty())
            return abort();
        _remaining -= piece.size();
        _socket->write(piece);
    }
}

// Ends the response the way HTTP servers do to keep it from being lost: once every byte
// is handed to the system, only the sending side is shut, and whatever the client still
// sends is read and dropped until it closes. Closing at once while unread bytes arrive
// would reset the connection and could discard the response on the client's side.
void PreviewConnection::finish()
{
    _closing = true;
    halfClose();
}

void PreviewConnection::halfClose()
{
    if (!_closing || _halfClosed || _ended || _socket->bytesToWrite() > 0)
        return;
    _halfClosed = true;
    _timer.start(_limits.lingerMs);
    if (_socket->state() != QAbstractSocket::ConnectedState || ::shutdown(_socket->socketDescriptor(), SHUT_WR) != 0)
        abort();
}

void PreviewConnection::end()
{
    if (_ended)
        return;
    _ended = true;
    _timer.stop();
    _file.reset();
    Q_EMIT finished(this);
    deleteLater();
}

} // namespace tessary
