/*
 * Exchanges JSON lines with a local service over a socket. `open` must succeed before `write`
 * sends a request and `read` waits for one reply. Bytes that arrive after the first line stay in
 * `_buffer` for the next `read`, and `close` discards them with the socket. Trouble at any step is
 * thrown as a Failure with a sentence for the person.
 */
#include "security/brokerconnection.h"

#include "common/failure.h"

#include <QCoroLocalSocket>
#include <QDeadlineTimer>
#include <QStringDecoder>

namespace tessary {

namespace {

Failure unavailable()
{
    return Failure(QStringLiteral("Служба безопасности недоступна"));
}

// The socket is missing or nobody listens on it: the broker is not running.
Failure notRunning()
{
    return Failure(QStringLiteral("Служба безопасности этого компьютера не запущена. Закройте Тессари и откройте снова; "
                                  "если сообщение повторится, переустановите приложение."));
}

Failure malformed()
{
    return Failure(QStringLiteral("Некорректный ответ службы безопасности"));
}

} // namespace

BrokerConnection::BrokerConnection(QString socketPath)
    : _socketPath(std::move(socketPath))
{
}

BrokerConnection::~BrokerConnection()
{
    close();
}

QCoro::Task<> BrokerConnection::open()
{
    _socket = std::make_unique<QLocalSocket>();
    // A missing or refusing socket fails at once, before anything is awaited.
    _socket->connectToServer(_socketPath, QIODevice::ReadWrite);
    // A local connection may be complete as soon as connectToServer returns, and then nothing is
    // awaited. The wait is entered only while the attempt is still under way.
    const bool connected = _socket->state() == QLocalSocket::ConnectedState
        || (_socket->state() != QLocalSocket::UnconnectedState
            && co_await qCoro(_socket.get()).waitForConnected(std::chrono::milliseconds(connectTimeoutMs)));
    if (connected)
        co_return;
    // Worked out before close(), which destroys the socket and its error with it. An attempt still
    // in progress, or one ended without a specific error, counts as a time-out; any other error is
    // reported as the service not running.
    const bool timedOut = _socket->state() != QLocalSocket::UnconnectedState
        || _socket->error() == QLocalSocket::UnknownSocketError;
    close();
    if (timedOut)
        throw Failure(QStringLiteral("Служба безопасности не ответила вовремя. Повторите попытку."));
    throw notRunning();
}

void BrokerConnection::write(const Json &request)
{
    // Also catches a peer that has closed since `open`, as far as the socket has noticed it.
    if (!_socket || _socket->state() != QLocalSocket::ConnectedState)
        throw unavailable();
    QByteArray line = compactJsonBytes(request);
    // The line feed marks the end of the request.
    line.append('\n');
    if (_socket->write(line) != line.size())
        throw unavailable();
    _socket->flush();
}

// Removes the line and its terminator from the buffer and returns the line without it. From "ab",
// CR LF, "cd", LF the first call gives "ab" and the second "cd".
std::optional<QByteArray> BrokerConnection::takeLine(bool ended)
{
    for (qsizetype i = 0; i < _buffer.size(); ++i) {
        const char c = _buffer.at(i);
        if (c == '\n') {
            QByteArray line = _buffer.left(i);
            _buffer.remove(0, i + 1);
            return line;
        }
        if (c == '\r') {
            // A CR at the very end may still be the first half of CR LF.
            if (i + 1 == _buffer.size() && !ended)
                return std::nullopt;
            QByteArray line = _buffer.left(i);
            // CR LF is removed as one terminator; leaving the LF behind would make the next call
            // return an empty line.
            const bool pair = i + 1 < _buffer.size() && _buffer.at(i + 1) == '\n';
            _buffer.remove(0, i + (pair ? 2 : 1));
            return line;
        }
    }
    return std::nullopt;
}

QCoro::Task<Json> BrokerConnection::read()
{
    if (!_socket)
        throw unavailable();
    // One deadline covers the whole reply, so a peer that sends a few bytes at a time does not
    // extend it.
    const QDeadlineTimer deadline(_replyTimeoutMs);
    std::optional<QByteArray> line;
    for (;;) {
        _buffer.append(_socket->readAll());
        // A closed socket may still hold unread bytes, so the stream counts as ended only once
        // those are drained too.
        const bool ended = _socket->state() != QLocalSocket::ConnectedState && _socket->bytesAvailable() == 0;
        // Looked for before the end and the deadline are judged, so a complete reply still counts
        // when the peer closes right after sending it. An unterminated rest at the end is not
        // taken as a reply.
        line = takeLine(ended);
        if (line)
            break;
        // Four bytes per character is the most a line within the limit can take.
        if (_buffer.size() > 4 * replyLimit + 2)
            throw malformed();
        if (ended)
            throw unavailable();
        if (deadline.hasExpired())
            throw Failure(QStringLiteral("Служба безопасности не ответила вовремя. Повторите попытку."));
        // The result of the wait is not needed: the next pass looks again at the data, the
        // connection and the deadline.
        co_await qCoro(_socket.get()).waitForReadyRead(std::chrono::milliseconds(deadline.remainingTime()));
    }
    // Stateless makes a character cut off at the end of the line an error instead of something
    // kept for a later call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(*line);
    if (decoder.hasError())
        throw Failure(QStringLiteral("Ответ службы безопасности не в UTF-8"));
    // This limit counts UTF-16 units of the decoded text, whereas the one in the loop counts raw
    // bytes.
    if (text.size() > replyLimit)
        throw malformed();
    // The original bytes are parsed; the decoded text served only for the two checks above.
    co_return parseJsonObject(*line, QStringLiteral("Ответ службы безопасности не является объектом JSON"));
}

void BrokerConnection::close()
{
    // May be called repeatedly or before `open`, as the failed `open` and the destructor do
    // between them.
    if (_socket) {
        _socket->abort();
        _socket.reset();
    }
    // Otherwise leftovers of this connection could be read as the first reply of the next one.
    _buffer.clear();
}

} // namespace tessary
