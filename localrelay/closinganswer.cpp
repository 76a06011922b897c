#include "localrelay/closinganswer.h"

namespace tessary::localrelay {

void ClosingAnswer::send(QTcpSocket *socket, const QByteArray &message, PacedWriter *before)
{
    auto *closing = new ClosingAnswer(socket);
    if (before)
        closing->_writer.takeFrom(*before);
    // Closed by the socket itself once all of the answer is with the system.
    connect(&closing->_writer, &PacedWriter::emptied, closing, [closing] {
        if (closing->_socket)
            closing->_socket->disconnectFromHost();
    });
    // Handed to the system now rather than in a later pass; what the client sent meanwhile
    // is dropped as it comes, and a client already gone ends it (the socket is deleted later).
    closing->_writer.setSocket(socket);
    closing->_writer.append(message);
    if (closing->_socket && closing->_socket->state() == QAbstractSocket::UnconnectedState)
        closing->end();
}

ClosingAnswer::ClosingAnswer(QTcpSocket *socket)
    : _socket(socket)
{
    socket->disconnect();
    socket->setParent(this);
    // What the client sent is no longer read: dropped, so that nothing waits unread.
    socket->skip(socket->bytesAvailable());
    connect(socket, &QTcpSocket::readyRead, this, [this] {
        if (_socket)
            _socket->skip(_socket->bytesAvailable());
    });
    connect(socket, &QTcpSocket::disconnected, this, &ClosingAnswer::end);
    connect(socket, &QAbstractSocket::errorOccurred, this, [this] {
        QMetaObject::invokeMethod(this, &ClosingAnswer::end, Qt::QueuedConnection);
    });
    _patience.setSingleShot(true);
    connect(&_patience, &QTimer::timeout, this, &ClosingAnswer::end);
    _patience.start(kPatience);
}

void ClosingAnswer::end()
{
    if (_ended)
        return;
    _ended = true;
    if (_socket)
        _socket->abort();
    deleteLater();
}

} // namespace tessary::localrelay
