#include "localrelay/tlshandshakes.h"

#include <QCoreApplication>
#include <QSslSocket>
#include <chrono>
#include <unistd.h>

namespace tessary::localrelay {

qint64 TlsHandshakes::Progress::now()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

TlsHandshakes::TlsHandshakes(QSslConfiguration configuration, const QString &owner, QObject *parent)
    : QObject(parent)
    , _configuration(std::move(configuration))
    , _worker(new QObject())
    , _turns(new UserTurns(_worker))
{
    _turns->setFavoured(owner);
    _thread.setObjectName(QStringLiteral("tls-handshakes"));
    _worker->moveToThread(&_thread);
    _thread.start();
}

// The sockets still being set up are closed on their own thread; those already handed
// over but not yet taken are closed here.
TlsHandshakes::~TlsHandshakes()
{
    QMetaObject::invokeMethod(_worker, [this] { closeAll(); }, Qt::BlockingQueuedConnection);
    _thread.quit();
    _thread.wait();
    delete _worker;
    _pending.clear();
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

quint64 TlsHandshakes::start(qintptr handle, const QString &user, QObject *context, Done done, std::shared_ptr<Progress> progress)
{
    const quint64 id = ++_lastId;
    _pending[id] = Pending{QPointer<QObject>(context), std::move(done)};
    progress->moved = Progress::now();
    QMetaObject::invokeMethod(_worker, [this, id, handle, user, progress] { begin(id, handle, user, progress); },
                              Qt::QueuedConnection);
    return id;
}

void TlsHandshakes::cancel(quint64 id)
{
    if (_pending.erase(id) > 0)
        QMetaObject::invokeMethod(_worker, [this, id] { close(id); }, Qt::QueuedConnection);
}

// A failing socket is ended once its own signal is done: ending it while it still works
// through a TLS record would pull the socket out from under itself. So is a socket that
// is encrypted: it goes to the relay's thread only once nothing of it runs here.
void TlsHandshakes::begin(quint64 id, qintptr handle, const QString &user, std::shared_ptr<Progress> progress)
{
    auto *socket = new QSslSocket();
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        ::close(int(handle));
        QMetaObject::invokeMethod(this, [this, id] { arrived(id, nullptr); }, Qt::QueuedConnection);
        return;
    }
    // What waits unread in the socket is bounded: the rest stays with the sender.
    socket->setReadBufferSize(256 * 1024);
    _handshakes[id] = Handshake{socket, user, std::move(progress)};
    const auto later = [this, id](void (TlsHandshakes::*step)(quint64)) {
        QMetaObject::invokeMethod(_worker, [this, id, step] { (this->*step)(id); }, Qt::QueuedConnection);
    };
    connect(socket, &QSslSocket::readyRead, _worker, [this, id] { firstMessage(id); });
    connect(socket, &QSslSocket::encryptedBytesWritten, _worker, [this, id] {
        if (const auto found = _handshakes.find(id); found != _handshakes.end())
            found->second.progress->moved = Progress::now();
    });
    connect(socket, &QSslSocket::encrypted, _worker, [later] { later(&TlsHandshakes::handOver); });
    connect(socket, &QAbstractSocket::errorOccurred, _worker, [later] { later(&TlsHandshakes::fail); });
    connect(socket, &QAbstractSocket::disconnected, _worker, [later] { later(&TlsHandshakes::fail); });
    connect(socket, &QSslSocket::sslErrors, _worker, [later] { later(&TlsHandshakes::fail); });
    if (socket->bytesAvailable() > 0)
        firstMessage(id);
}

// The costly part (the key exchange and the signature) waits for the client's first
// message, in its user's line: a client that says nothing costs no turn.
void TlsHandshakes::firstMessage(quint64 id)
{
    const auto found = _handshakes.find(id);
    if (found == _handshakes.end())
        return;
    Handshake &handshake = found->second;
    handshake.progress->moved = Progress::now();
    if (handshake.asked || handshake.socket->bytesAvailable() == 0)
        return;
    handshake.asked = true;
    handshake.progress->queued = true;
    _turns->queue(handshake.user, handshake.socket, [this, id] { encrypt(id); });
}

void TlsHandshakes::encrypt(quint64 id)
{
    const auto found = _handshakes.find(id);
    if (found == _handshakes.end())
        return;
    found->second.progress->moved = Progress::now();
    found->second.progress->queued = false;
    QSslSocket *socket = found->second.socket;
    socket->setSslConfiguration(_configuration);
    _context.startServerEncryption(socket);
}

void TlsHandshakes::handOver(quint64 id)
{
    QSslSocket *socket = take(id);
    if (!socket)
        return;
    // A client that sent its request with its last handshake message and left at once was
    // still heard: what it sent waits decrypted in the socket for its connection to read.
    if (socket->state() != QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0) {
        socket->abort();
        socket->deleteLater();
        socket = nullptr;
    } else {
        socket->moveToThread(thread());
    }
    QMetaObject::invokeMethod(this, [this, id, socket] { arrived(id, socket); }, Qt::QueuedConnection);
}

void TlsHandshakes::fail(quint64 id)
{
    if (_handshakes.count(id) == 0)
        return;
    close(id);
    QMetaObject::invokeMethod(this, [this, id] { arrived(id, nullptr); }, Qt::QueuedConnection);
}

// The handshake's socket, no longer the handshake's nor listened to; null: none is under way.
QSslSocket *TlsHandshakes::take(quint64 id)
{
    const auto found = _handshakes.find(id);
    if (found == _handshakes.end())
        return nullptr;
    QSslSocket *socket = found->second.socket;
    _handshakes.erase(found);
    socket->disconnect(_worker);
    return socket;
}

void TlsHandshakes::close(quint64 id)
{
    if (QSslSocket *socket = take(id)) {
        socket->abort();
        socket->deleteLater();
    }
}

void TlsHandshakes::closeAll()
{
    while (!_handshakes.empty()) {
        QSslSocket *socket = take(_handshakes.begin()->first);
        socket->abort();
        delete socket;
    }
}

// A socket whose connection ended meanwhile is closed here, where it now lives.
void TlsHandshakes::arrived(quint64 id, QSslSocket *socket)
{
    const auto found = _pending.find(id);
    if (found == _pending.end() || !found->second.context) {
        if (found != _pending.end())
            _pending.erase(found);
        if (socket) {
            socket->abort();
            socket->deleteLater();
        }
        return;
    }
    const Done done = std::move(found->second.done);
    _pending.erase(found);
    done(socket);
}

} // namespace tessary::localrelay
