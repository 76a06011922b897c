#pragma once

#include "localrelay/jsonbodyreader.h"
#include "localrelay/pacedwriter.h"
#include "localrelay/relaylater.h"
#include "localrelay/relayrequest.h"
#include "localrelay/tlshandshakes.h"
#include "localrelay/unsentanswers.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <functional>
#include <memory>
#include <optional>

namespace tessary::localrelay {

// One client connection of the relay, HTTP/1.1 read by hand so that nothing is taken in
// beyond what the relay allows: a request head of at most 16 KiB, a body only up to the
// limit of its route (asked before a byte of it is read), one request at a time. A
// WebSocket upgrade to the hosts' channel is handed on unread.
class HttpConnection : public QObject
{
    Q_OBJECT
public:
    // A body's room among the bodies held: given back when the last copy goes.
    using Reservation = std::shared_ptr<void>;
    // What the connection asks of its server.
    struct Server
    {
        // The largest body the request may bring, by its head; -1 refuses it with 413.
        std::function<qint64(const RelayRequest &head)> bodyLimit;
        // Room for a large body among the bodies the relay holds unread or unparsed, within
        // the shares of the connection's user and of the account the head names: held while
        // the returned handle lives (a null one: the body needs none); none: 503.
        std::function<std::optional<Reservation>(const RelayRequest &head, qint64 bytes)> reserve;
        std::function<RelayReply(RelayRequest &request)> serve;
        // The socket is a WebSocket opening: it leaves this connection unread.
        std::function<void(QTcpSocket *socket)> upgrade;
        // Whether a head asks for the hosts' channel.
        std::function<bool(const QString &path)> channel;
        // Answers not yet taken by the clients, of each user (none: no bound).
        QPointer<UnsentAnswers> unsent;
        // Runs costly work (an answer) in the turn of the connection's user, unless the
        // connection is gone by then; unset, at once.
        std::function<void(QObject *context, std::function<void()> work)> turn;
        // Reads a large JSON body off the relay's thread, ahead of its request's turn, and
        // gives the value back on it unless the connection is gone, with the room it takes
        // among its user's bodies, held until the request is answered; unset, the route
        // reads it.
        std::function<void(QObject *context, const QByteArray &body, JsonBodyReader::Done done)> read;
        // Hashes an upload its route checks against an announced hash the same way, ahead
        // of its turn; false (or unset): not one to hash ahead, the route hashes it itself.
        std::function<bool(QObject *context, const RelayRequest &request, JsonBodyReader::Hashed done)> hash;
    };

    enum class Phase
    {
        Handshake,   // TLS not yet set up
        Idle,        // between requests
        Head,        // part of a head has come
        Body,        // reading a body
        Queued,      // a whole request waits for its user's turn
        Stalled,     // an answer that never comes or never ends
        Waiting,     // an answer being worked out off the relay's thread (RelayLater)
        Closing
    };

    // `user`: the user of this computer behind the connection (PeerUser), found when it was
    // accepted: a connection that closes at once is still that user's. Without a socket the
    // connection waits for its TLS to be set up elsewhere (`awaitTls`).
    HttpConnection(QTcpSocket *socket, Server server, QString user, QObject *parent = nullptr);
    ~HttpConnection() override;

    Phase phase() const { return _phase; }
    const QString &user() const { return _user; }
    // Whether it has made no request yet (its TLS may still be being set up).
    bool silent() const { return _answered == 0 && (_phase == Phase::Handshake || _phase == Phase::Idle || _phase == Phase::Head); }
    // Whether it has said nothing and waits for nothing of the relay: no request begun, TLS
    // set up or being set up, not waiting for its user's turn to be set up (its quiet is
    // then the relay's, not its client's).
    bool unheard() const
    {
        return _answered == 0 && (_phase == Phase::Idle || (_phase == Phase::Handshake && !(_handshake && _handshake->queued)));
    }
    // Milliseconds since the connection last moved on (a byte read or written, a phase, a
    // step of its TLS handshake).
    qint64 quietFor() const { return _phase == Phase::Handshake && _handshake ? _handshake->quietFor() : _progress.elapsed(); }
    // Milliseconds since the current head or body began.
    qint64 requestAge() const { return _requestStart.isValid() ? _requestStart.elapsed() : 0; }
    // Ends the connection at once (a limit was passed).
    void drop();
    // Room is needed: a request the client began and was not answered is refused as the
    // relay being busy, its answer left to close on its own (ClosingAnswer); the connection
    // ends at once either way.
    void giveWay();
    // Whether the client sent some of a request that has had no answer yet.
    bool awaitsAnswer() const;
    // Its TLS is being set up elsewhere: how far it got, and how it is given up if the
    // connection ends first.
    void awaitTls(std::shared_ptr<const TlsHandshakes::Progress> progress, std::function<void()> cancel);
    // The socket it was being set up on, encrypted and unread (null: the handshake failed).
    void encrypted(QSslSocket *socket);

    static constexpr qint64 kHeadLimit = 16 * 1024;
    static constexpr int kHeadPieces = 64;
    // The most of a refused body that is read and dropped before the connection closes.
    static constexpr qint64 kDrainLimit = 32 * 1024 * 1024;

Q_SIGNALS:
    void finished(tessary::localrelay::HttpConnection *connection);

private:
    void attach(QTcpSocket *socket);
    void readable();
    void resume();
    bool takeHead();
    void takeBody();
    void answer(RelayRequest &request);
    // `drained`: bytes of a refused body still to read and drop before the connection closes.
    void write(const RelayReply &reply, bool close, qint64 drained = 0);
    void send();
    void sentAll();
    void refuse(int status, const QString &detail, qint64 unread = 0);
    void drain();
    void closed();
    void moved();
    void releaseBody();
    void later(const RelayReply &reply);
    UnsentAnswers::Held unsent() const;
    void countUnsent();
    bool mayRead() const;
    void queueTurn();
    void serveQueued();
    void dropLater();

    QPointer<QTcpSocket> _socket;
    Server _server;
    Phase _phase;
    QElapsedTimer _progress;
    QElapsedTimer _requestStart;
    RelayRequest _request;
    qint64 _expected = 0;
    QString _user;
    // The body's room, from its head until a room among its user's parsed bodies (`_room`)
    // takes it over, or until it is answered.
    Reservation _reservation;
    qint64 _draining = 0;
    int _headReads = 0;
    bool _closeAfter = false;
    bool _sending = false;      // an answer is being handed to the system
    bool _endWhenSent = false;  // the connection closes once what waits went out
    PacedWriter _writer;        // the answers' bytes, given to the socket
    bool _readHeld = false;     // the client sent more meanwhile: read once it is out
    bool _reported = false;
    // The client left while its whole request waited for its turn: the request still has it.
    bool _gone = false;
    quint64 _answered = 0;      // requests answered so far
    bool _turnPending = false;  // the next request's turn is queued
    UnsentAnswers::Held _unsent;   // answer bytes not yet taken, as last counted
    RelayRequest _queued;       // the request that waits for its user's turn
    JsonBodyReader::Room _room; // its body's room among its user's, while it is answered
    std::shared_ptr<const TlsHandshakes::Progress> _handshake;   // while TLS is set up elsewhere
    std::function<void()> _cancelTls;
};

} // namespace tessary::localrelay
