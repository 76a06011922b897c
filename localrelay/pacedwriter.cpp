/*
 * Bytes to send wait in a queue of pieces, and the socket gets at most kPiece of them in a round,
 * only while it holds no more than kPiece itself. A round is started by new bytes, by the socket's
 * progress signals or by a queued call. _at counts the bytes of the front piece already given, so
 * whatever changes the front must settle _at too.
 */
#include "localrelay/pacedwriter.h"

#include <QSslSocket>
#include <algorithm>

namespace tessary::localrelay {

PacedWriter::PacedWriter(QObject *parent)
    : QObject(parent)
{
}

void PacedWriter::setSocket(QTcpSocket *socket)
{
    if (_socket)
        _socket->disconnect(this);
    _socket = socket;
    if (!socket)
        return;
    // A TLS socket holds plain and encrypted bytes, and held adds up both, so progress in either
    // may allow the next round.
    connect(socket, &QTcpSocket::bytesWritten, this, &PacedWriter::feed);
    if (auto *tls = qobject_cast<QSslSocket *>(socket))
        connect(tls, &QSslSocket::encryptedBytesWritten, this, &PacedWriter::feed);
}

void PacedWriter::add(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    // Small pieces (a head and its small body, the next small answer) go together: one
    // each would cost a pass each.
    if (!_pieces.empty() && bytes.size() <= kPiece && _pieces.back().size() <= kPiece)
        _pieces.back() += bytes;
    else
        _pieces.push_back(bytes);
}

void PacedWriter::takeFrom(PacedWriter &other)
{
    // The other's front keeps its offset only if it becomes the front here. Behind other pieces no
    // offset applies, so its given part is cut off: 100 bytes with 30 given go on as the last 70.
    if (_pieces.empty())
        _at = other._at;
    else if (!other._pieces.empty() && other._at > 0)
        other._pieces.front() = other._pieces.front().sliced(other._at);
    other._at = 0;
    for (QByteArray &each : other._pieces)
        _pieces.push_back(std::move(each));
    other._pieces.clear();
}

void PacedWriter::measure(qint64 &own, std::vector<std::pair<const char *, qint64>> &large) const
{
    qsizetype given = _at;
    for (const QByteArray &each : _pieces) {
        if (each.size() > kPiece)
            large.emplace_back(each.constData(), each.size());
        else
            own += each.size() - given;
        given = 0;
    }
}

qint64 PacedWriter::held(const QTcpSocket *socket)
{
    if (!socket)
        return 0;
    const auto *tls = qobject_cast<const QSslSocket *>(socket);
    return socket->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
}

void PacedWriter::feed()
{
    if (!_socket || _feeding || _pieces.empty())
        return;
    if (held(_socket) <= kPiece) {
        _feeding = true;
        qsizetype given = 0;
        while (!_pieces.empty() && given < kPiece) {
            const QByteArray &front = _pieces.front();
            // A value of 100 KiB goes as 64 KiB, then 36 KiB, which leaves that second round 28
            // KiB for the pieces behind it.
            const qsizetype size = std::min<qsizetype>(front.size() - _at, kPiece - given);
            _socket->write(front.constData() + _at, size);
            given += size;
            _at += size;
            if (_at == front.size()) {
                _pieces.pop_front();
                _at = 0;
            }
        }
        if (_flush)
            _flush();
        else
            _socket->flush();
        _feeding = false;
        if (!_socket)
            return;
    }
    if (_pieces.empty()) {
        Q_EMIT emptied();
        return;
    }
    // The system took all of it at once: nothing will tell when to go on, so a later pass does.
    if (held(_socket) <= kPiece && !_later) {
        _later = true;
        QMetaObject::invokeMethod(this, [this] {
            _later = false;
            feed();
        }, Qt::QueuedConnection);
    }
}

} // namespace tessary::localrelay
