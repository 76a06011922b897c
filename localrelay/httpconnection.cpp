#include "localrelay/httpconnection.h"

#include "localrelay/closinganswer.h"
#include "localrelay/jsonbodyreader.h"

#include <QSslSocket>
#include <QUrl>
#include <algorithm>
#include <sys/ioctl.h>
#include <utility>

namespace tessary::localrelay {
namespace {

constexpr int kHeaderLimit = 100;

QByteArray reason(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Status";
    }
}

bool token(QByteArrayView text)
{
    if (text.isEmpty() || text.size() > 64)
        return false;
    for (const char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
            || c == '.' || c == '!' || c == '#' || c == '$' || c == '%' || c == '&' || c == '\'' || c == '*' || c == '+'
            || c == '^' || c == '`' || c == '|' || c == '~';
        if (!plain)
            return false;
    }
    return true;
}

// A decimal length of at most 15 digits, else -1.
qint64 length(QByteArrayView text)
{
    if (text.isEmpty() || text.size() > 15)
        return -1;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The answer's head as it goes on the wire; `ending`: the connection closes after it.
QByteArray head(const RelayReply &reply, bool ending)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reason(reply.status) + "\r\n";
    head += "Content-Type: " + reply.contentType + "\r\n";
    for (const auto &[key, value] : reply.headers)
        head += key + ": " + value + "\r\n";
    const qint64 announced = reply.contentLength >= 0 ? reply.contentLength : reply.body.size();
    head += "Content-Length: " + QByteArray::number(announced) + "\r\n";
    if (ending)
        head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

// The whole answer as it goes on the wire.
QByteArray message(const RelayReply &reply, bool ending)
{
    return head(reply, ending) + reply.body;
}

// Whether bytes the client sent wait in the system, not yet taken by the socket.
bool arrived(qintptr descriptor)
{
    int waiting = 0;
    return descriptor >= 0 && ::ioctl(int(descriptor), FIONREAD, &waiting) == 0 && waiting > 0;
}

const QString &busy()
{
    static const QString text = QStringLiteral("Сервер занят. Повторите позже");
    return text;
}

bool hasToken(const QByteArray &value, const char *wanted)
{
    for (const QByteArray &part : value.split(',')) {
        if (part.trimmed().compare(wanted, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

HttpConnection::HttpConnection(QTcpSocket *socket, Server server, QString user, QObject *parent)
    : QObject(parent)
    , _server(std::move(server))
    , _phase(socket ? Phase::Idle : Phase::Handshake)
    , _user(std::move(user))
{
    _progress.start();
    _writer.setFlush([this] { send(); });
    connect(&_writer, &PacedWriter::emptied, this, &HttpConnection::sentAll);
    if (_server.unsent) {
        connect(_server.unsent, &UnsentAnswers::drained, this, [this](const QString &user) {
            if (user == _user)
                resume();
        });
    }
    if (socket)
        attach(socket);
}

void HttpConnection::attach(QTcpSocket *socket)
{
    _socket = socket;
    socket->setParent(this);
    // What waits unread in the socket is bounded too: the rest stays with the sender.
    socket->setReadBufferSize(256 * 1024);
    _writer.setSocket(socket);
    connect(socket, &QTcpSocket::readyRead, this, &HttpConnection::readable);
    connect(socket, &QTcpSocket::bytesWritten, this, &HttpConnection::moved);
    connect(socket, &QTcpSocket::disconnected, this, &HttpConnection::closed);
    // A failing socket is ended once its own signal is done: aborting it while it still
    // works through a TLS record would pull the socket out from under itself.
    connect(socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error != QAbstractSocket::RemoteHostClosedError)
            dropLater();
    });
    if (auto *tls = qobject_cast<QSslSocket *>(socket)) {
        connect(tls, &QSslSocket::sslErrors, this, [this] { dropLater(); });
        connect(tls, &QSslSocket::encryptedBytesWritten, this, &HttpConnection::moved);
    }
}

void HttpConnection::dropLater()
{
    QMetaObject::invokeMethod(this, &HttpConnection::drop, Qt::QueuedConnection);
}

void HttpConnection::awaitTls(std::shared_ptr<const TlsHandshakes::Progress> progress, std::function<void()> cancel)
{
    _handshake = std::move(progress);
    _cancelTls = std::move(cancel);
}

// What the client sent right after its handshake waits in the socket: it is read now, and
// a client that left meanwhile ends the connection.
void HttpConnection::encrypted(QSslSocket *socket)
{
    _cancelTls = nullptr;
    _handshake.reset();
    if (_phase != Phase::Handshake) {
        if (socket)
            socket->deleteLater();
        return;
    }
    if (!socket) {
        drop();
        return;
    }
    attach(socket);
    _phase = Phase::Idle;
    moved();
    readable();
    if (_socket && _phase != Phase::Closing && _socket->state() != QAbstractSocket::ConnectedState)
        closed();
}

HttpConnection::~HttpConnection()
{
    if (_cancelTls)
        _cancelTls();
    releaseBody();
    if (_server.unsent)
        _server.unsent->moved(_user, _unsent, {});
}

// What the socket holds and what waits to be given to it.
UnsentAnswers::Held HttpConnection::unsent() const
{
    UnsentAnswers::Held held;
    if (!_socket || _phase == Phase::Closing)
        return held;
    held.own = PacedWriter::held(_socket);
    _writer.measure(held.own, held.shared);
    return held;
}

void HttpConnection::countUnsent()
{
    UnsentAnswers::Held now = unsent();
    if (_server.unsent)
        _server.unsent->moved(_user, _unsent, now);
    _unsent = std::move(now);
}

// A request is read only while what was answered before is being taken: a client that
// sends on and never reads leaves its requests with itself, not with the relay.
bool HttpConnection::mayRead() const
{
    return _server.unsent ? _server.unsent->mayRead(_user, _unsent) : _unsent.total() <= UnsentAnswers::kPerConnection;
}

void HttpConnection::releaseBody()
{
    _reservation.reset();
}

void HttpConnection::moved()
{
    _progress.restart();
    const bool stopped = !mayRead();
    countUnsent();
    if (stopped && mayRead() && _phase == Phase::Idle)
        resume();
}

// The next request is read in a turn of its own, behind what the other connections sent.
void HttpConnection::resume()
{
    if (_turnPending)
        return;
    _turnPending = true;
    QMetaObject::invokeMethod(this, [this] {
        _turnPending = false;
        readable();
    }, Qt::QueuedConnection);
}

// A connection already closing (its last answer or a refused body still on its way) is
// ended too: one whose client never takes that answer would otherwise hold its place for
// as long as the client likes, and room made of it would never be made.
void HttpConnection::drop()
{
    if (_reported)
        return;
    _phase = Phase::Closing;
    if (_socket)
        _socket->abort();
    closed();
}

void HttpConnection::giveWay()
{
    if (_reported)
        return;
    if (awaitsAnswer()) {
        QTcpSocket *socket = _socket;
        socket->disconnect(this);
        _socket = nullptr;
        // The answers already begun are the client's: they go before the refusal.
        _writer.setSocket(nullptr);
        ClosingAnswer::send(socket, message(RelayReply::error(503, busy()), true), &_writer);
    }
    drop();
}

// A connection between requests may hold the next ones unread, each waiting for the answers
// before it to be taken.
bool HttpConnection::awaitsAnswer() const
{
    if (!_socket || _socket->state() != QAbstractSocket::ConnectedState)
        return false;
    switch (_phase) {
    case Phase::Head:
    case Phase::Body:
    case Phase::Queued: return true;
    case Phase::Idle: return _socket->bytesAvailable() > 0 || arrived(_socket->socketDescriptor());
    case Phase::Handshake:
    case Phase::Stalled:
    case Phase::Waiting:
    case Phase::Closing: return false;
    }
    return false;
}

void HttpConnection::closed()
{
    // A client that sent a whole request and left before its turn still asked it: what it
    // asks (a sign-in guess above all) counts as if it had stayed to read the answer.
    if (_phase == Phase::Queued && !_gone) {
        _gone = true;
        return;
    }
    _phase = Phase::Closing;
    if (const std::function<void()> cancel = std::exchange(_cancelTls, nullptr))
        cancel();
    releaseBody();
    countUnsent();
    if (!_reported) {
        _reported = true;
        Q_EMIT finished(this);
    }
}

// One request at a time: once one is answered, the next one already sent on the same
// connection waits for its turn behind what the other connections sent, so that a caller
// that pipelines many holds the relay's thread no longer than one that sends one.
void HttpConnection::readable()
{
    // An answer being handed to the system may bring what the client sent next: it is
    // read once the answer is out, never in the middle of writing it.
    if (_sending) {
        _readHeld = true;
        return;
    }
    if (_socket && _socket->bytesAvailable() > 0)
        moved();
    if (_phase == Phase::Handshake)
        return;
    const quint64 answered = _answered;
    while (_socket && _socket->bytesAvailable() > 0) {
        if (_answered != answered) {
            resume();
            return;
        }
        if (_phase == Phase::Idle && !mayRead())
            return;
        if (_phase == Phase::Idle || _phase == Phase::Head) {
            if (!takeHead())
                return;
        } else if (_phase == Phase::Body) {
            takeBody();
            if (_phase == Phase::Body)
                return;
        } else if (_phase == Phase::Closing && _draining > 0) {
            drain();
        } else {
            // Nothing more is read while an answer is open or the connection ends.
            return;
        }
    }
}

// Reads one request head when it is whole. False when the connection must wait for more,
// was handed on or was refused.
bool HttpConnection::takeHead()
{
    if (_phase == Phase::Idle) {
        _phase = Phase::Head;
        _requestStart.start();
        _headReads = 0;
    }
    const QByteArray seen = _socket->peek(kHeadLimit);
    const qsizetype end = seen.indexOf("\r\n\r\n");
    if (end < 0) {
        // A head comes in a piece or two; one dribbled in bit by bit would have each
        // piece look through all that came before it.
        if (seen.size() >= kHeadLimit || ++_headReads > kHeadPieces)
            refuse(431, QStringLiteral("Заголовок запроса слишком большой"));
        return false;
    }
    const QList<QByteArray> lines = seen.left(end).split('\n');
    const QList<QByteArray> start = lines.first().trimmed().split(' ');
    if (start.size() != 3 || !token(start[0]) || !start[1].startsWith('/') || !start[2].startsWith("HTTP/1.")
        || lines.size() - 1 > kHeaderLimit) {
        refuse(400, QStringLiteral("Некорректный запрос"));
        return false;
    }
    RelayRequest request;
    request.method = start[0];
    const QUrl url(QString::fromLatin1(start[1]), QUrl::StrictMode);
    if (!url.isValid() || !url.isRelative()) {
        refuse(400, QStringLiteral("Некорректный адрес запроса"));
        return false;
    }
    request.path = url.path();
    request.rawPath = url.path(QUrl::FullyEncoded);
    request.query = QUrlQuery(url);
    request.peerPort = _socket->peerPort();
    request.localPort = _socket->localPort();
    request.user = _user;
    qint64 expected = 0;
    bool lengthGiven = false;
    bool keepAlive = start[2] != "HTTP/1.0";
    bool upgrade = false;
    bool continueWanted = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !token(QByteArrayView(line).first(colon))) {
            refuse(400, QStringLiteral("Некорректный заголовок запроса"));
            return false;
        }
        const QByteArray name = line.left(colon);
        const QByteArray value = line.mid(colon + 1).trimmed();
        request.headers.append({name, value});
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            const qint64 given = length(value);
            if (given < 0 || (lengthGiven && given != expected)) {
                refuse(400, QStringLiteral("Некорректная длина запроса"));
                return false;
            }
            expected = given;
            lengthGiven = true;
        } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            refuse(411, QStringLiteral("Укажите длину запроса"));
            return false;
        } else if (name.compare("Connection", Qt::CaseInsensitive) == 0) {
            if (hasToken(value, "close"))
                keepAlive = false;
            else if (hasToken(value, "keep-alive"))
                keepAlive = true;
        } else if (name.compare("Upgrade", Qt::CaseInsensitive) == 0) {
            upgrade = hasToken(value, "websocket");
        } else if (name.compare("Expect", Qt::CaseInsensitive) == 0) {
            continueWanted = value.compare("100-continue", Qt::CaseInsensitive) == 0;
        }
    }
    if (upgrade && _server.channel(request.path)) {
        // The channel reads the head itself: hand the socket on with it unread.
        QTcpSocket *socket = _socket;
        socket->disconnect(this);
        socket->setParent(nullptr);
        // The channel reads a frame only once it is whole: its own bounds apply instead.
        socket->setReadBufferSize(0);
        _socket = nullptr;
        _phase = Phase::Closing;
        closed();
        _server.upgrade(socket);
        return false;
    }
    _socket->read(end + 4);
    _closeAfter = !keepAlive;
    const qint64 limit = _server.bodyLimit(request);
    if (expected > limit) {
        refuse(413, QStringLiteral("Запрос слишком большой"), expected);
        return false;
    }
    if (expected > 0) {
        std::optional<Reservation> room = _server.reserve(request, expected);
        if (!room) {
            refuse(503, busy(), expected);
            return false;
        }
        _reservation = std::move(*room);
    }
    _expected = expected;
    _request = std::move(request);
    _request.body.reserve(qsizetype(expected));
    _phase = Phase::Body;
    if (continueWanted && expected > 0)
        _socket->write("HTTP/1.1 100 Continue\r\n\r\n");
    if (expected == 0)
        takeBody();
    return true;
}

void HttpConnection::takeBody()
{
    moved();
    const qint64 missing = std::min(_expected - _request.body.size(), _socket->bytesAvailable());
    if (missing > 0) {
        // Straight into the room reserved for the body: QIODevice::read(n) would allocate n
        // bytes (up to the whole body) for each piece that comes and hand them back, and
        // mapping and unmapping that much memory costs the relay's thread more than the copy.
        const qsizetype had = _request.body.size();
        _request.body.resize(had + qsizetype(missing));
        const qint64 got = _socket->read(_request.body.data() + had, missing);
        _request.body.resize(had + qsizetype(std::max<qint64>(got, 0)));
    }
    if (_request.body.size() < _expected)
        return;
    _queued = std::move(_request);
    _request = RelayRequest();
    _phase = Phase::Queued;
    // A whole body waiting to be read or hashed still holds its room: a user whose bodies
    // come faster than they are read has them refused once its share is full, instead of
    // each one it sends waiting in the relay's memory. The waiting body holds the room
    // even once its connection is gone, until the reader lets it go.
    const Reservation waiting = _reservation;
    if (_server.read && JsonBodyReader::worthReading(_queued.method, _queued.body.size())) {
        _server.read(this, _queued.body, [this, waiting](std::shared_ptr<const Json> value, JsonBodyReader::Room room) {
            if (_phase != Phase::Queued)
                return;
            _queued.parsed = std::move(value);
            _room = std::move(room);
            releaseBody();
            queueTurn();
        });
        return;
    }
    const auto hashed = [this, waiting](QString hash, JsonBodyReader::Room room) {
        if (_phase != Phase::Queued)
            return;
        _queued.hashed = std::move(hash);
        _room = std::move(room);
        releaseBody();
        queueTurn();
    };
    if (_server.hash && _server.hash(this, _queued, hashed))
        return;
    queueTurn();
}

void HttpConnection::queueTurn()
{
    if (_server.turn)
        _server.turn(this, [this] { serveQueued(); });
    else
        serveQueued();
}

// The request's turn has come: it is answered, and what the client sent after it is read
// up to the next whole request, which waits for a turn of its own.
void HttpConnection::serveQueued()
{
    if (!_socket || _phase != Phase::Queued)
        return;
    RelayRequest request = std::move(_queued);
    _queued = RelayRequest();
    answer(request);
    _room.reset();
    releaseBody();
    if (_gone) {
        closed();
        return;
    }
    if (_socket && _phase == Phase::Idle && _socket->bytesAvailable() > 0)
        readable();
}

void HttpConnection::answer(RelayRequest &request)
{
    ++_answered;
    const RelayReply reply = _server.serve(request);
    if (!_socket || _phase == Phase::Closing)
        return;
    if (reply.later) {
        later(reply);
        return;
    }
    write(reply, _closeAfter);
}

// An answer that is worked out off the relay's thread: the connection waits for it, read
// no further, and writes it once it comes.
void HttpConnection::later(const RelayReply &reply)
{
    _phase = Phase::Waiting;
    const std::shared_ptr<RelayLater> pending = reply.later;
    // One already worked out goes out with the answers of this pass.
    if (pending->done()) {
        write(pending->reply(), _closeAfter);
        return;
    }
    // Once: the handler holds the answer, and a connection it stayed on would keep every
    // answer the connection was ever given until the connection ends.
    connect(pending.get(), &RelayLater::ready, this, [this, pending] {
        if (!_socket || _phase != Phase::Waiting)
            return;
        write(pending->reply(), _closeAfter);
        readable();
    }, Qt::SingleShotConnection);
}

// The answer is handed to the system at once, in the pass it was made: left to the
// socket, it would be encrypted in a later pass and sent in the one after, each of them
// behind everything the other connections do in it.
void HttpConnection::write(const RelayReply &reply, bool close, qint64 drained)
{
    _requestStart.invalidate();
    if (reply.stall) {
        _phase = Phase::Stalled;
        return;
    }
    if (reply.drop) {
        drop();
        return;
    }
    const bool announcedOther = reply.contentLength >= 0 && !reply.hold;
    const bool ending = close || announcedOther;
    _draining = drained;
    if (reply.hold)
        _phase = Phase::Stalled;
    else if (ending || drained > 0)
        _phase = Phase::Closing;
    else
        _phase = Phase::Idle;
    // A large body stays the answer's (a file's contents are shared by all who asked for
    // it) and goes to the socket piece by piece; a small one goes with its head.
    _endWhenSent = _endWhenSent || (ending && !reply.hold);
    _writer.add(head(reply, ending));
    _writer.add(reply.body);
    _progress.restart();
    _writer.feed();
    countUnsent();
}

// All that waited went to the socket: the connection closes once it is out, if it is to.
void HttpConnection::sentAll()
{
    countUnsent();
    // Sending may have found the client gone, and the connection ended with it.
    if (std::exchange(_endWhenSent, false) && !_reported && _socket)
        _socket->disconnectFromHost();
}

// What was written goes to the system now. Whatever the socket reports meanwhile is taken
// as it comes, except what the client sent: that is read after, in a pass of its own.
void HttpConnection::send()
{
    if (!_socket)
        return;
    _sending = true;
    _socket->flush();
    _sending = false;
    if (std::exchange(_readHeld, false))
        resume();
}

// The refusal goes out at once; a body the client is still sending is read and dropped
// (up to a bound) before the connection closes, so that the client gets to read the
// answer instead of a reset connection.
void HttpConnection::refuse(int status, const QString &detail, qint64 unread)
{
    const qint64 drained = std::min<qint64>(unread, kDrainLimit);
    write(RelayReply::error(status, detail), drained == 0, drained);
}

void HttpConnection::drain()
{
    moved();
    _draining -= _socket->skip(_draining);
    if (_draining > 0)
        return;
    if (_writer.empty())
        _socket->disconnectFromHost();
    else
        _endWhenSent = true;
}

} // namespace tessary::localrelay
