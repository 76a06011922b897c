#pragma once

// The body of an answer that never ends, written to one socket after its head: a flood,
// written as fast as the reader takes it, or a trickle of one byte every 20 milliseconds.
// It counts the bytes the system took from the socket, so a test can tell how much the
// reader let in; a flood gives up (closes the connection) once `giveUpAfter` bytes are
// taken, so a reader that never stops fails its test soon instead of filling the memory.

#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QObject>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <memory>

namespace tessary::test {

using ByteCount = std::shared_ptr<std::atomic<qint64>>;

class EndlessBody : public QObject
{
public:
    enum class Pace { Flood, Trickle };

    // A head that names no length: the body goes on until the connection closes.
    static QByteArray head(int status = 200)
    {
        return "HTTP/1.1 " + QByteArray::number(status)
               + " OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
    }

    // Writes `head()` and then the body; lives as long as the socket.
    static void start(QTcpSocket *socket, Pace pace, ByteCount taken, qint64 giveUpAfter = 512LL * 1024 * 1024)
    {
        new EndlessBody(socket, pace, std::move(taken), giveUpAfter);
    }

private:
    static constexpr qint64 kChunk = 64 * 1024;

    EndlessBody(QTcpSocket *socket, Pace pace, ByteCount taken, qint64 giveUpAfter)
        : QObject(socket)
        , _socket(socket)
        , _taken(std::move(taken))
        , _giveUpAfter(giveUpAfter)
        , _pace(pace)
    {
        connect(socket, &QTcpSocket::bytesWritten, this, [this](qint64 written) {
            *_taken += written;
            if (_pace == Pace::Flood)
                flood();
        });
        // No raw string: moc reads this header, and its braces inside one.
        _socket->write(head() + "{\"pad\":\"");
        if (pace == Pace::Flood) {
            flood();
            return;
        }
        auto *tick = new QTimer(this);
        connect(tick, &QTimer::timeout, this, [this] {
            if (_socket->state() == QAbstractSocket::ConnectedState)
                _socket->write("x");
        });
        tick->start(20);
    }

    void flood()
    {
        if (_socket->state() != QAbstractSocket::ConnectedState)
            return;
        if (*_taken >= _giveUpAfter) {
            _socket->disconnectFromHost();
            return;
        }
        static const QByteArray chunk(kChunk, 'x');
        while (_socket->bytesToWrite() < 2 * kChunk)
            _socket->write(chunk);
    }

    QTcpSocket *_socket;
    ByteCount _taken;
    qint64 _giveUpAfter;
    Pace _pace;
};

// An HTTP server on 127.0.0.1 that answers every request with a body that never ends,
// from a thread of its own: like a server elsewhere, it sends as fast as the system
// carries the bytes, whatever the test's own event loop is doing.
class EndlessServer : public QThread
{
public:
    explicit EndlessServer(EndlessBody::Pace pace)
        : _pace(pace)
    {
        start();
        _ready.acquire();
    }
    ~EndlessServer() override
    {
        quit();
        wait();
    }

    quint16 port() const { return _port; }
    // The bytes of bodies the system took from the server's sockets.
    qint64 taken() const { return *_taken; }

protected:
    void run() override
    {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        _port = server.serverPort();
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this, &server] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                auto request = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
                    *request += socket->readAll();
                    if (!request->contains("\r\n\r\n"))
                        return;
                    socket->disconnect(socket);
                    EndlessBody::start(socket, _pace, _taken);
                });
            }
        });
        _ready.release();
        exec();
    }

private:
    EndlessBody::Pace _pace;
    ByteCount _taken = std::make_shared<std::atomic<qint64>>(0);
    std::atomic<quint16> _port{0};
    QSemaphore _ready;
};

// The most the system may hold of one loopback connection in its socket buffers, sender's
// and receiver's together: what a server can hand over although its reader takes nothing.
inline qint64 systemSocketBuffers()
{
    qint64 total = 0;
    for (const char *path : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
        QFile file(QString::fromLatin1(path));
        const QList<QByteArray> sizes = file.open(QIODevice::ReadOnly) ? file.readAll().simplified().split(' ')
                                                                        : QList<QByteArray>();
        total += sizes.size() == 3 ? sizes[2].toLongLong() : 16LL * 1024 * 1024;
    }
    return total;
}

} // namespace tessary::test
