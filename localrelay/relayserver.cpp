#include "localrelay/relayserver.h"

#include "localrelay/connectionlistener.h"
#include "localrelay/httpconnection.h"
#include "localrelay/localauthority.h"
#include "localrelay/peeruser.h"
#include "localrelay/relaylater.h"
#include "localrelay/relaylog.h"
#include "common/failure.h"

#include <QDateTime>
#include <QSslSocket>
#include <QTcpSocket>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessary::localrelay {
namespace {

const QString prefix = QStringLiteral("/tessary");
constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;

QRegularExpression fullMatch(const QString &pattern)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern));
}

QString withoutPrefix(const QString &path)
{
    return path.startsWith(prefix + QLatin1Char('/')) ? path.mid(prefix.size()) : path;
}

RelayReply failed()
{
    return RelayReply::error(500, QStringLiteral("Сервер не смог выполнить запрос. Повторите позже"));
}

} // namespace

RelayServer::RelayServer(QObject *parent)
    : QObject(parent)
    , _owner(QStringLiteral("user:%1").arg(::getuid()))
    , _closer(int(std::clamp<qint64>(Limits::openFilesAllowed() / 8, 16, 1024)))
{
    _waiting.setCloser(&_closer);
    _turns.setFavoured(_owner);
    _bodies.setApart(_owner);
    _bodyReader.setApart(_owner);
    addTransferRoutes();
    addDictationRoutes();
    _channels = new QWebSocketServer(QStringLiteral("tessary-relay"), QWebSocketServer::NonSecureMode, this);
    _channels->setHandshakeTimeout(10000);
    connect(_channels, &QWebSocketServer::newConnection, this, &RelayServer::acceptBridge);
    _sweep.setInterval(1000);
    connect(&_sweep, &QTimer::timeout, this, &RelayServer::sweep);
    // A channel that named its session or ended leaves its user room for a waiting one.
    connect(this, &RelayServer::bridgeOpened, this, &RelayServer::queueAdmission);
    connect(this, &RelayServer::bridgeClosed, this, &RelayServer::queueAdmission);
    setLimits(_limits);
}

qint64 RelayServer::Limits::openFilesAllowed()
{
    rlimit descriptors{};
    return ::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 ? qint64(descriptors.rlim_cur) : 1024;
}

int RelayServer::Limits::waitingRoomFor(qint64 descriptors)
{
    return int(std::clamp<qint64>(descriptors / 4, 64, 4096));
}

RelayServer::~RelayServer()
{
    for (auto &socket : _bridges)
        socket->abort();
    for (HttpConnection *connection : _connections) {
        connection->disconnect(this);
        delete connection;
    }
}

quint16 RelayServer::start(const LocalAuthority *certificates, quint16 port)
{
    if (certificates) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(certificates->serverCertificate);
        configuration.setPrivateKey(certificates->serverKey);
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        // Clients are not asked for certificates: the system's authorities would only be
        // copied into every connection's own TLS context, the costliest part of its setup.
        configuration.setCaCertificates({});
        _handshakes = std::make_unique<TlsHandshakes>(configuration, _owner);
        _tls = true;
    }
    // The relay takes each accepted descriptor itself, so that TLS and the connection's own
    // reading are set up by the relay.
    _listener = new ConnectionListener(&RelayServer::userOf,
                                       [this](std::vector<ConnectionListener::Taken> taken) { accept(std::move(taken)); }, this);
    // Out of descriptors the listener stops taking connections: it goes on once room is
    // made, never stays shut.
    connect(_listener, &ConnectionListener::outOfDescriptors, this, [this] { makeRoom(false); });
    // The kernel keeps every connection made until the relay takes it: with a short queue a
    // crowd's connections that found it full are taken seconds later, after a newer one,
    // and the order the relay lets a user's waiting connections in by (newest first) would
    // favour them over the one the user just made. The system bounds it further.
    _port = _listener->listen(QHostAddress(QHostAddress::LocalHost), port, kListenBacklog);
    if (_port == 0) {
        delete _listener;
        _listener = nullptr;
        return 0;
    }
    return _port;
}

void RelayServer::setLimits(const Limits &limits)
{
    _limits = limits;
    _bodies.setBounds(FairBudget::Bounds{limits.bodiesPerUser, limits.bodiesPerAccount, limits.bodiesInFlight});
    _waiting.setBounds(WaitingRoom::Bounds{limits.waitingPerUser, limits.waiting,
                                           limits.handshake.count() > 0 ? qint64(limits.handshake.count()) : 10000});
    const bool timed = limits.handshake.count() > 0 || limits.head.count() > 0 || limits.idle.count() > 0
        || limits.opening.count() > 0;
    if (timed)
        _sweep.start();
    else
        _sweep.stop();
}

QUrl RelayServer::base() const
{
    return QUrl(QStringLiteral("%1://127.0.0.1:%2/tessary/")
                    .arg(_tls ? QStringLiteral("https") : QStringLiteral("http"))
                    .arg(_port));
}

void RelayServer::route(const QByteArray &method, const QString &pattern, Handler handler)
{
    _routes.push_back(Rule{method, fullMatch(pattern), std::move(handler)});
}

bool RelayServer::acceptsToken(const QString &token) const
{
    return _sessionCheck && _sessionCheck(token);
}

std::optional<RelayServer::Caller> RelayServer::caller(const QString &token) const
{
    if (!_callers || !acceptsToken(token))
        return std::nullopt;
    return _callers(token);
}

QString RelayServer::networkOfDevice(const QString &device) const
{
    return _deviceNetworks ? _deviceNetworks(device) : QString();
}

bool RelayServer::reaches(const Caller &caller, const QString &device) const
{
    return !caller.network.isEmpty() && networkOfDevice(device) == caller.network;
}

qint64 RelayServer::bodyLimit(const RelayRequest &head) const
{
    const QString path = withoutPrefix(head.path);
    const bool signIn = path.startsWith(QLatin1String("/api/auth/")) || path == QLatin1String("/api/register");
    if (signIn || !path.startsWith(QLatin1String("/api/")) || !acceptsToken(head.bearer()))
        return 64 * KiB;
    static const QRegularExpression transferContent(QStringLiteral("^/api/transfers/[a-f0-9]{40}/content$"));
    static const QRegularExpression audio(QStringLiteral("^/api/resource-audio/[a-f0-9]{40}$"));
    if (head.method == "PUT" && transferContent.match(path).hasMatch())
        return 25 * MiB;
    if (head.method == "PUT" && audio.match(path).hasMatch())
        return 12 * MiB;
    // History uploads: a batch of 40 messages within 7 MiB, with room for escaping.
    if (path == QLatin1String("/api/conversations/archive") || path.startsWith(QLatin1String("/api/vscode-history/")))
        return 8 * MiB;
    return 2 * MiB;
}

// A transfer's content is checked against the hash it was announced with: a large one is
// hashed off the relay's thread, before its turn.
bool RelayServer::hashedAhead(const RelayRequest &request)
{
    static const QRegularExpression transferContent(QStringLiteral("^/api/transfers/[a-f0-9]{40}/content$"));
    return request.method == "PUT" && request.body.size() >= JsonBodyReader::kFrom
        && transferContent.match(withoutPrefix(request.path)).hasMatch();
}

std::optional<RelayReply> RelayServer::dispatch(RelayRequest &request)
{
    const bool api = request.path.startsWith(QLatin1String("/api/"));
    const bool signIn = request.path.startsWith(QLatin1String("/api/auth/")) || request.path == QLatin1String("/api/register");
    if (api && !signIn && !acceptsToken(request.bearer()))
        return RelayReply::error(401, QStringLiteral("Войдите снова"));
    for (const Rule &rule : _routes) {
        if (rule.method != request.method)
            continue;
        const auto match = rule.pattern.match(request.path);
        if (match.hasMatch()) {
            request.match = match;
            RelayReply reply = rule.handler(request);
            if (!reply.passed)
                return reply;
        }
    }
    return std::nullopt;
}

RelayReply RelayServer::answer(RelayRequest &request)
{
    request.path = withoutPrefix(request.path);
    request.rawPath = withoutPrefix(request.rawPath);
    std::optional<RelayReply> reply;
    try {
        // Who asks is seen before the answer is made: a device that lists the devices is
        // on line in that list.
        Q_EMIT requestFrom(request.bearer());
        // Every route that takes a body takes a JSON object: anything else is refused
        // before a route reads it.
        if (request.method == "POST" && !request.json().is_object())
            reply = RelayReply::error(400, QStringLiteral("Тело запроса должно быть объектом JSON"));
        else
            reply = dispatch(request);
    } catch (const nlohmann::json::exception &) {
        reply = RelayReply::error(400, QStringLiteral("Некорректный запрос"));
    } catch (const std::exception &failure) {
        relayLog(QStringLiteral("%1 %2: %3").arg(QString::fromLatin1(request.method), request.path, failureText(failure)));
        reply = failed();
    } catch (...) {
        relayLog(QStringLiteral("%1 %2: неизвестная ошибка").arg(QString::fromLatin1(request.method), request.path));
        reply = failed();
    }
    return reply ? *reply : RelayReply::error(404, QStringLiteral("Не найдено"));
}

// What a request changed is kept before its answer goes out, and so are the frames it
// sends to hosts: a change the database refused is answered as a failure and reaches no
// host. An answer worked out later is kept once it is done. The database is written on
// its own thread: an answer that waits for its write is a later one.
RelayReply RelayServer::serve(RelayRequest &request)
{
    // What changed outside any request (a timer's) is no one's, not this request's.
    if (_commit)
        _commit(QString(), false, nullptr);
    const QString who = actingOf(request);
    const bool first = request.user == _owner;
    _acting = who;
    _asking = request.user;
    _holdingFrames = true;
    RelayReply reply;
    try {
        reply = answer(request);
    } catch (...) {
        reply = failed();
    }
    _holdingFrames = false;
    _acting.clear();
    _asking.clear();
    // An answer worked out later is kept on a path of its own, which takes no such asks:
    // they are let go undone (a file's content then stays in memory until its transfer goes).
    if (reply.later)
        _whenKept.clear();
    const QString path = request.path;
    const auto received = [this, path] {
        try {
            Q_EMIT requestReceived(path);
        } catch (...) {
            // What listens says its own failure; the answer still goes out.
        }
    };
    if (reply.later) {
        std::vector<std::pair<QPointer<QWebSocket>, QString>> frames = std::move(_heldFrames);
        _heldFrames.clear();
        for (auto &[socket, text] : frames) {
            if (socket)
                socket->sendTextMessage(text);
        }
        auto outer = std::make_shared<RelayLater>();
        const std::shared_ptr<RelayLater> inner = reply.later;
        auto settle = [this, outer, inner, who, first, received] {
            const RelayReply done = kept(inner->reply(), who, first);
            if (!done.later) {
                outer->finish(done);
                received();
                return;
            }
            const std::shared_ptr<RelayLater> written = done.later;
            connect(written.get(), &RelayLater::ready, outer.get(), [outer, written, received] {
                outer->finish(written->reply());
                received();
            }, Qt::SingleShotConnection);
        };
        if (inner->done())
            settle();
        else
            connect(inner.get(), &RelayLater::ready, outer.get(), settle, Qt::SingleShotConnection);
        return RelayLater::pending(outer);
    }
    reply = kept(reply, who, first);
    if (reply.later)
        connect(reply.later.get(), &RelayLater::ready, this, received, Qt::SingleShotConnection);
    else
        received();
    return reply;
}

QString RelayServer::actingOf(const RelayRequest &request) const
{
    const std::optional<Caller> from = request.bearer().isEmpty() ? std::nullopt : caller(request);
    if (from && !from->network.isEmpty())
        return QStringLiteral("network:") + from->network;
    return request.user.isEmpty() ? QStringLiteral("unknown") : request.user;
}

// The answer once what `who` may have seen is kept: now when nothing of it waits to be
// written, else a later answer.
RelayReply RelayServer::kept(RelayReply reply, const QString &who, bool first)
{
    struct Waiting
    {
        RelayReply reply;
        std::vector<std::pair<QPointer<QWebSocket>, QString>> frames;
        std::vector<std::function<void()>> whenKept;
        std::shared_ptr<RelayLater> later;
        std::optional<bool> stored;
    };
    auto waiting = std::make_shared<Waiting>();
    waiting->reply = std::move(reply);
    waiting->frames = std::move(_heldFrames);
    _heldFrames.clear();
    waiting->whenKept = std::move(_whenKept);
    _whenKept.clear();
    const auto settled = [](Waiting &each, bool stored) {
        if (!stored)
            return RelayReply::error(503, QStringLiteral("Сервер не смог сохранить изменение. Повторите позже"));
        for (auto &[socket, text] : each.frames) {
            if (socket && socket->isValid())
                socket->sendTextMessage(text);
        }
        for (const std::function<void()> &each : std::exchange(each.whenKept, {}))
            each();
        return each.reply;
    };
    if (!_commit)
        return settled(*waiting, false);
    _commit(who, first, [waiting, settled](bool stored) {
        if (waiting->later)
            waiting->later->finish(settled(*waiting, stored));
        else
            waiting->stored = stored;
    });
    if (waiting->stored)
        return settled(*waiting, *waiting->stored);
    waiting->later = std::make_shared<RelayLater>();
    return RelayLater::pending(waiting->later);
}

// Whose connection it is was asked as it was accepted, while the kernel still listed it: a
// connection that closes at once (a guess whose answer is read elsewhere) is still counted.
// A user that already holds its share of connections that said nothing has its quietest
// one that waits for nothing give way to the new one: a crowd of its own idle connections
// never keeps its next request out. Only a connection quiet for a while gives way, so that
// a user opening connections in a loop never has the relay set up TLS for more than its
// share in that while, nor cuts its own handshakes under way; the new one then waits
// unread (the waiting room's bounds make its oldest waiting give way), before a TLS context
// is made for it. The connections that said nothing are counted once for all those taken
// together, not once each: a connection set up counts as one more, one that gave way as one
// less, and one that another made room for (none of them silent) is not taken off.
void RelayServer::accept(std::vector<ConnectionListener::Taken> taken)
{
    std::map<QString, int> silent;
    if (_limits.silentPerUser > 0)
        silent = silentByUser();
    for (const ConnectionListener::Taken &each : taken) {
        if (_limits.silentPerUser > 0 && silent[each.user] >= _limits.silentPerUser) {
            if (!giveWay(each.user)) {
                _waiting.hold(each.user, each.handle);
                continue;
            }
            --silent[each.user];
        }
        setUp(each.handle, each.user);
        ++silent[each.user];
    }
}

// The users whose connections wait and who have room again get them set up, newest first.
// It runs whenever a connection ends: the connections are counted once, not once a user,
// and each one let in counts as silent (one refused after all is let in at the next turn).
void RelayServer::admitWaiting()
{
    _admitQueued = false;
    _waiting.expire();
    if (_waiting.total() == 0)
        return;
    std::map<QString, int> silent = silentByUser();
    for (const QString &user : _waiting.users()) {
        int &held = silent[user];
        while (_waiting.waits(user) && held < _limits.silentPerUser) {
            setUp(_waiting.take(user), user);
            ++held;
        }
    }
}

// Connections of a user that came while its quiet ones were all still young wait: once one
// of those has been quiet long enough, the newest waiting one is let in in its place. One a
// user each sweep, so that the user's other quiet connections stay ready to give way to its
// next new ones instead of to a crowd of waiting ones nobody may be behind any more.
void RelayServer::letNewestIn()
{
    for (const QString &user : _waiting.users()) {
        if (_waiting.waits(user) && giveWay(user))
            setUp(_waiting.take(user), user);
    }
}

// The user's connection that has been quiet longest of those that made no request and wait
// for nothing (TLS being set up, or set up with nothing said) is closed, if it has been
// quiet for `silentGivesWay`; false when there is none. A request being read or answered,
// a channel and a connection between requests are never cut for it.
bool RelayServer::giveWay(const QString &user)
{
    HttpConnection *quietest = nullptr;
    qint64 longest = -1;
    for (HttpConnection *connection : _connections) {
        if (!connection->unheard() || connection->user() != user)
            continue;
        if (const qint64 quiet = connection->quietFor(); quiet > longest) {
            quietest = connection;
            longest = quiet;
        }
    }
    if (!quietest || longest < _limits.silentGivesWay.count())
        return false;
    quietest->giveWay();
    return true;
}

// Called where a user's connection may have stopped being silent: the check runs once the
// event that changed it is done.
void RelayServer::queueAdmission()
{
    if (_admitQueued || _waiting.total() == 0)
        return;
    _admitQueued = true;
    QMetaObject::invokeMethod(this, &RelayServer::admitWaiting, Qt::QueuedConnection);
}

// The owner's connections are bounded apart from the others': however many users fill
// theirs, the owner's next one finds room, made if need be among its own.
void RelayServer::setUp(qintptr handle, const QString &user)
{
    const bool owners = user == _owner;
    if (_limits.connections > 0 && connectionsOf(owners) >= _limits.connections)
        makeRoom(owners);
    if (_limits.connections > 0 && connectionsOf(owners) >= _limits.connections) {
        _closer.reset(handle);
        return;
    }
    QTcpSocket *socket = nullptr;
    if (!_tls) {
        socket = new QTcpSocket();
        if (!socket->setSocketDescriptor(handle)) {
            delete socket;
            ::close(int(handle));
            return;
        }
    }
    HttpConnection::Server server;
    server.bodyLimit = [this](const RelayRequest &head) { return bodyLimit(head); };
    server.reserve = [this](const RelayRequest &head, qint64 bytes) { return reserveBody(head, bytes); };
    server.serve = [this](RelayRequest &request) { return serve(request); };
    server.unsent = &_unsent;
    server.channel = [](const QString &path) { return path == prefix + QStringLiteral("/bridge"); };
    server.turn = [this, user](QObject *context, std::function<void()> work) {
        _turns.queue(user, context, std::move(work));
    };
    server.read = [this, user](QObject *context, const QByteArray &body, JsonBodyReader::Done done) {
        _bodyReader.read(user, context, body, std::move(done));
    };
    server.hash = [this, user](QObject *context, const RelayRequest &request, JsonBodyReader::Hashed done) {
        if (!hashedAhead(request))
            return false;
        _bodyReader.hash(user, context, request.body, std::move(done));
        return true;
    };
    server.upgrade = [this, user](QTcpSocket *upgraded) {
        const quint16 port = upgraded->peerPort();
        connect(upgraded, &QTcpSocket::disconnected, upgraded, &QObject::deleteLater);
        // An opening the channel server never finished is no longer the user's once it ends.
        connect(upgraded, &QTcpSocket::disconnected, this, [this, port, upgraded] {
            const auto found = _upgradedUsers.find(port);
            if (found != _upgradedUsers.end() && found->second.socket == upgraded)
                _upgradedUsers.erase(found);
        });
        _upgradedUsers[port] = Upgraded{user, upgraded};
        _channels->handleConnection(upgraded);
    };
    auto *connection = new HttpConnection(socket, std::move(server), user, this);
    connect(connection, &HttpConnection::finished, this, &RelayServer::connectionEnded);
    _connections.push_back(connection);
    ++_connectionsByUser[user];
    if (_tls)
        encrypt(connection, handle);
}

// TLS is set up off the relay's thread; the connection counts as silent and is bounded by
// the handshake's limit meanwhile, as any other.
void RelayServer::encrypt(HttpConnection *connection, qintptr handle)
{
    auto progress = std::make_shared<TlsHandshakes::Progress>();
    const quint64 id = _handshakes->start(handle, connection->user(), connection,
                                          [connection](QSslSocket *socket) { connection->encrypted(socket); }, progress);
    connection->awaitTls(std::move(progress), [this, id] { _handshakes->cancel(id); });
}

QString RelayServer::userOf(qintptr handle)
{
    sockaddr_storage peer{};
    sockaddr_storage local{};
    socklen_t peerSize = sizeof peer;
    socklen_t localSize = sizeof local;
    if (::getpeername(int(handle), reinterpret_cast<sockaddr *>(&peer), &peerSize) != 0
        || ::getsockname(int(handle), reinterpret_cast<sockaddr *>(&local), &localSize) != 0)
        return QStringLiteral("unknown");
    const auto portOf = [](const sockaddr_storage &address) {
        return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port)
                                             : ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
    };
    return PeerUser::source(QHostAddress(reinterpret_cast<const sockaddr *>(&peer)), portOf(peer),
                            QHostAddress(reinterpret_cast<const sockaddr *>(&local)), portOf(local));
}

// Every connection that has said nothing yet, by its user.
std::map<QString, int> RelayServer::silentByUser() const
{
    std::map<QString, int> held;
    for (const HttpConnection *connection : _connections) {
        if (connection->silent())
            ++held[connection->user()];
    }
    for (const auto &[port, upgraded] : _upgradedUsers)
        ++held[upgraded.user];
    for (const auto &each : _bridges) {
        if (each->isValid() && !each->property("relayAuthorized").toBool())
            ++held[each->property("relayUser").toString()];
    }
    return held;
}

// Bodies of sign-in's size are always read (the connection bound holds their sum) and take
// no room, so none is given back for them; a larger one needs room in the user's, the
// account's and the whole share of bodies held, so that the bodies one user trickles in or
// sends faster than they are read never keep another's out.
std::optional<HttpConnection::Reservation> RelayServer::reserveBody(const RelayRequest &head, qint64 bytes)
{
    if (bytes <= kSmallBody)
        return HttpConnection::Reservation();
    const std::optional<Caller> from = caller(head.bearer());
    const QString account = from ? from->network : QString();
    if (!_bodies.take(head.user, account, bytes))
        return std::nullopt;
    const QString user = head.user;
    return HttpConnection::Reservation(nullptr, [this, user, account, bytes](void *) {
        _bodies.give(user, account, bytes);
    });
}

int RelayServer::connectionsOf(bool owners) const
{
    const auto found = _connectionsByUser.find(_owner);
    const int own = found == _connectionsByUser.end() ? 0 : found->second;
    return owners ? own : int(_connections.size()) - own;
}

// A new connection needs room: the connection that waits for nothing gives it first, then
// the one that has said least for longest, among the connections of the user that holds
// most of them (of the owner's own, or of the others'). A request being answered is never
// cut; one that is sent or being sent and not yet answered is answered that the relay is
// busy, never left without a word.
void RelayServer::makeRoom(bool forOwner)
{
    QString crowded;
    int most = 0;
    for (const auto &[user, count] : _connectionsByUser) {
        if ((user == _owner) == forOwner && count > most) {
            crowded = user;
            most = count;
        }
    }
    const auto rank = [](HttpConnection::Phase phase) {
        switch (phase) {
        case HttpConnection::Phase::Closing: return 0;
        case HttpConnection::Phase::Idle: return 1;
        case HttpConnection::Phase::Handshake:
        case HttpConnection::Phase::Head: return 2;
        case HttpConnection::Phase::Body:
        case HttpConnection::Phase::Queued: return 3;
        case HttpConnection::Phase::Stalled:
        case HttpConnection::Phase::Waiting: return 4;
        }
        return 4;
    };
    // Each connection's quiet is read once, and only against one of the same rank: with
    // thousands open and a crowd reconnecting, reading the clock twice for each of them on
    // every connection taken was a tenth of the relay's thread.
    const auto pick = [&](bool crowdedOnly) {
        HttpConnection *chosen = nullptr;
        int chosenRank = 0;
        qint64 chosenQuiet = -1;
        for (HttpConnection *connection : _connections) {
            const int each = rank(connection->phase());
            if (each > 3 || (chosen && each > chosenRank) || (crowdedOnly && connection->user() != crowded)
                || (connection->user() == _owner) != forOwner)
                continue;
            if (chosen && each == chosenRank) {
                const qint64 quiet = connection->quietFor();
                if (chosenQuiet < 0)
                    chosenQuiet = chosen->quietFor();
                if (quiet <= chosenQuiet)
                    continue;
                chosenQuiet = quiet;
            } else {
                chosenQuiet = -1;
            }
            chosen = connection;
            chosenRank = each;
        }
        return chosen;
    };
    HttpConnection *chosen = pick(true);
    if (!chosen)
        chosen = pick(false);
    if (chosen)
        chosen->giveWay();
}

void RelayServer::connectionEnded(HttpConnection *connection)
{
    if (std::erase(_connections, connection) > 0) {
        const auto found = _connectionsByUser.find(connection->user());
        if (found != _connectionsByUser.end() && --found->second <= 0)
            _connectionsByUser.erase(found);
    }
    connection->deleteLater();
    queueAdmission();
}

void RelayServer::sweep()
{
    const auto over = [](qint64 elapsed, std::chrono::milliseconds limit) {
        return limit.count() > 0 && elapsed > limit.count();
    };
    const std::vector<HttpConnection *> open = _connections;
    for (HttpConnection *connection : open) {
        bool expired = false;
        switch (connection->phase()) {
        case HttpConnection::Phase::Handshake: expired = over(connection->quietFor(), _limits.handshake); break;
        case HttpConnection::Phase::Head: expired = over(connection->requestAge(), _limits.head); break;
        case HttpConnection::Phase::Idle:
        case HttpConnection::Phase::Body: expired = over(connection->quietFor(), _limits.idle); break;
        case HttpConnection::Phase::Closing: expired = connection->quietFor() > 5000; break;
        case HttpConnection::Phase::Queued:
        case HttpConnection::Phase::Stalled:
        case HttpConnection::Phase::Waiting: break;
        }
        if (expired)
            connection->drop();
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (auto &socket : _bridges) {
        if (!socket->isValid())
            continue;
        const bool authorized = socket->property("relayAuthorized").toBool();
        const std::chrono::milliseconds opening = _limits.opening.count() > 0 ? _limits.opening : _limits.handshake;
        if (!authorized && over(now - socket->property("relayOpened").toLongLong(), opening))
            socket->close(QWebSocketProtocol::CloseCode(4001), QStringLiteral("timeout"));
        // A channel lives no longer than the session it opened with: the host opens it
        // again with the session it renewed.
        else if (authorized && !acceptsToken(socket->property("relayToken").toString()))
            socket->close(QWebSocketProtocol::CloseCode(4001), QStringLiteral("session ended"));
    }
    forgetClosedBridges();
    forgetReadContents();
    pruneTransfers();
    admitWaiting();
    letNewestIn();
    _heap.observe(connectionCount() + int(_bridges.size()));
}

} // namespace tessary::localrelay
