#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

namespace tessary::localrelay {

// What a connection has to send, given to its socket one piece at a time: the next piece
// only once the socket gave the last one to the system, in a later pass of the thread. A
// file of 25 MiB written to a TLS socket at once is encrypted and copied whole in that one
// pass, holding the relay's thread (and everyone else's request) for as long as it takes,
// and held again in memory for each client it goes to; a client that reads slowly or
// never has at most a piece of it encrypted on its behalf.
class PacedWriter : public QObject
{
    Q_OBJECT
public:
    static constexpr qsizetype kPiece = 64 * 1024;

    explicit PacedWriter(QObject *parent = nullptr);

    // The socket written to (its progress moves the writing on); unset: nothing is written.
    void setSocket(QTcpSocket *socket);
    // How what was given goes to the system (unset: the socket's flush).
    void setFlush(std::function<void()> flush) { _flush = std::move(flush); }
    // Adds to what waits (a large value is kept shared, not copied)...
    void add(const QByteArray &bytes);
    // ... and writes what may go now.
    void append(const QByteArray &bytes)
    {
        add(bytes);
        feed();
    }
    // Writes what may go now.
    void feed();
    // Takes what waits, unwritten, as it stands.
    void takeFrom(PacedWriter &other);

    bool empty() const { return _pieces.empty(); }
    // What waits, as memory: small pieces as the bytes left of them, each large value
    // whole, named by where its bytes are (others may be sending the same value).
    void measure(qint64 &own, std::vector<std::pair<const char *, qint64>> &large) const;
    // Bytes the socket holds and has not yet given to the system.
    static qint64 held(const QTcpSocket *socket);

Q_SIGNALS:
    // All that waited is with the socket.
    void emptied();

private:
    QPointer<QTcpSocket> _socket;
    std::function<void()> _flush;
    std::deque<QByteArray> _pieces;
    qsizetype _at = 0;          // of the first piece, already given
    bool _feeding = false;      // a piece is being given (the socket reports meanwhile)
    bool _later = false;        // the next piece is asked for in a later pass
};

} // namespace tessary::localrelay
