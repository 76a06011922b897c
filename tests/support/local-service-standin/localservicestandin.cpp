/*
 * Answers HTTP/1.1 requests on the loopback address, one request per connection. start() opens the
 * port and writes the descriptor; from then on bytes flow from accept() to readFrom(), which
 * gathers them per socket in _buffers, and then to handle(), which records the request, checks the
 * token and looks for a scripted reply. send() puts that reply on the wire, or asks serve() for
 * the built-in answer, which works on the shared state. Scripts are looked up when a request
 * arrives, so they must be in place before it.
 */
#include "localservicestandin.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

namespace tessary::test {

namespace {

QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

// The length is a parameter of its own, not taken from a body, so that send() can announce more
// bytes than it delivers.
QByteArray head(int status, qint64 length)
{
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status)
           + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(length)
           + "\r\nConnection: close\r\n\r\n";
}

// The object padded with a "pad" member so that its compact text is exactly `size` bytes.
QByteArray filled(Json object, qint64 size)
{
    if (!object.is_object())
        object = Json::object();
    // Measuring with an empty pad counts the key and its quotes too, and each 'x' then adds one
    // byte because it needs no escaping. An empty object is {"pad":""}, 10 bytes, so a size of 50
    // takes 40 of them. A size below the bare length adds nothing and gives the bare text.
    object["pad"] = "";
    const qint64 bare = qint64(compactJson(object).size());
    object["pad"] = std::string(size_t(std::max<qint64>(0, size - bare)), 'x');
    return compactJsonBytes(object);
}

} // namespace

Json LocalServiceStandin::Request::json() const
{
    if (body.isEmpty())
        return Json();
    // With exceptions turned off, broken text comes back as a discarded value, which is neither
    // null nor an object.
    return Json::parse(body.constBegin(), body.constEnd(), nullptr, false);
}

QString LocalServiceStandin::Request::query(const QString &name) const
{
    const int mark = target.indexOf('?');
    if (mark < 0)
        return {};
    return QUrlQuery(QString::fromLatin1(target.mid(mark + 1))).queryItemValue(name, QUrl::FullyDecoded);
}

LocalServiceStandin::Reply LocalServiceStandin::Reply::fromJson(const Json &script)
{
    Reply reply;
    reply.status = script.value("status", 200);
    // A missing body leaves the optional empty, which is how send() knows to use the built-in
    // answer when there is no raw text or fill size either.
    if (script.contains("body"))
        reply.body = script["body"];
    if (script.contains("raw"))
        reply.raw = QByteArray::fromStdString(script["raw"].get<std::string>());
    reply.fillTo = script.value("fill_to", qint64(-1));
    reply.delayMs = script.value("delay_ms", 0);
    const std::string stall = script.value("stall", std::string());
    // A word other than "head" or "body" means no stall.
    reply.stall = stall == "head" ? Stall::BeforeHead : stall == "body" ? Stall::AfterHead : Stall::None;
    reply.drop = script.value("drop", false);
    const std::string endless = script.value("endless", std::string());
    if (endless == "flood")
        reply.endless = EndlessBody::Pace::Flood;
    else if (endless == "trickle")
        reply.endless = EndlessBody::Pace::Trickle;
    return reply;
}

LocalServiceStandin::Reply LocalServiceStandin::Reply::with(int status, Json body)
{
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

LocalServiceStandin::LocalServiceStandin(Kind kind, QString folder, QObject *parent)
    : QObject(parent)
    , _kind(kind)
    , _folder(std::move(folder))
{
    state = kind == Kind::Messaging ? messagingSeed() : browserSeed();
}

LocalServiceStandin::~LocalServiceStandin() = default;

bool LocalServiceStandin::start(const QString &token)
{
    _token = token.isEmpty() ? QString::number(QRandomGenerator::global()->generate64(), 36) : token;
    _server = new QTcpServer(this);
    if (!_server->listen(QHostAddress::LocalHost, 0))
        return false;
    connect(_server, &QTcpServer::newConnection, this, &LocalServiceStandin::accept);
    QDir().mkpath(_folder);
    // Must follow listen(), because the descriptor carries the port and port() has no real value
    // before that.
    writeDescriptor();
    return true;
}

quint16 LocalServiceStandin::port() const
{
    return _server ? _server->serverPort() : 0;
}

void LocalServiceStandin::writeDescriptor() const
{
    Json descriptor = Json::object();
    descriptor["port"] = port();
    descriptor["token"] = _token.toStdString();
    // QSaveFile replaces the target on commit, so a program waiting for the descriptor finds a
    // complete file and not half of one.
    QSaveFile file(QDir(_folder).filePath(QStringLiteral("local-connection.json")));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(compactJsonBytes(descriptor));
        file.commit();
    }
}

// Replies under one key form a queue. With a first reply of times 2 and a second of times -1, two
// requests get the first and all later ones the second; a reply that is not counted down blocks
// those behind it.
void LocalServiceStandin::script(const QString &key, Reply reply)
{
    _scripts[key].append(reply);
}

QList<LocalServiceStandin::Request> LocalServiceStandin::requestsTo(const QByteArray &method,
                                                                    const QByteArray &path) const
{
    QList<Request> found;
    for (const Request &request : _requests) {
        if (request.method == method && request.path == path)
            found.append(request);
    }
    return found;
}

void LocalServiceStandin::accept()
{
    // One newConnection signal can stand for several waiting connections, hence the loop.
    while (QTcpSocket *socket = _server->nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // The key is a bare pointer, so the entry has to go before the socket does; a later
            // socket at the same address would otherwise inherit its bytes.
            _buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void LocalServiceStandin::readFrom(QTcpSocket *socket)
{
    QByteArray &buffer = _buffers[socket];
    buffer += socket->readAll();
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    Request request;
    // Splitting at '\n' leaves a '\r' on the lines, which trimmed() takes off below.
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.target = first.value(1);
    request.path = request.target.left(request.target.indexOf('?') < 0 ? request.target.size()
                                                                       : request.target.indexOf('?'));
    qint64 length = 0;
    for (qsizetype index = 1; index < lines.size(); ++index) {
        const QByteArray line = lines[index].trimmed();
        const qsizetype colon = line.indexOf(':');
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "authorization")
            request.authorization = value;
        else if (name == "content-type")
            request.contentType = value;
        else if (name == "content-length") {
            request.bodyAnnounced = true;
            length = value.toLongLong();
        }
    }
    // The 4 is the blank line's "\r\n\r\n". With 60 bytes before it and a Content-Length of 10,
    // the request is complete at 74 bytes; until then the next chunk starts the parsing over.
    if (buffer.size() < end + 4 + length)
        return;   // the body is still coming
    request.body = buffer.mid(end + 4, length);
    buffer.clear();
    // Drops both connections made in accept(), so further bytes on this socket are not read as a
    // second request. The deletion on disconnect went with them and is set up again on the next
    // line.
    socket->disconnect(this);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    _buffers.remove(socket);
    handle(socket, std::move(request));
}

std::optional<LocalServiceStandin::Reply> LocalServiceStandin::scripted(const Request &request)
{
    // The full target comes first, so a script for one particular query wins over one for the bare
    // path.
    const QStringList keys = {QString::fromLatin1(request.method + ' ' + request.target),
                              QString::fromLatin1(request.method + ' ' + request.path)};
    for (const QString &key : keys) {
        auto found = _scripts.find(key);
        if (found == _scripts.end() || found->isEmpty())
            continue;
        // Copied before the count goes down, since removeFirst() destroys the stored reply. A
        // count of 2 drops to 1 and stays, then to 0 and leaves; a count of -1 or 0 is not
        // touched.
        Reply reply = found->first();
        if (found->first().times > 0 && --found->first().times == 0)
            found->removeFirst();
        return reply;
    }
    if (!scriptFromFile)
        return std::nullopt;
    QFile file(QDir(_folder).filePath(kScriptFile));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = file.readAll();
    // A file that does not parse gives no object, so the request falls through to the built-in
    // answer.
    const Json script = Json::parse(text.constBegin(), text.constEnd(), nullptr, false);
    for (const QString &key : keys) {
        if (script.is_object() && script.contains(key.toStdString()))
            return Reply::fromJson(script[key.toStdString()]);
    }
    return std::nullopt;
}

void LocalServiceStandin::handle(QTcpSocket *socket, Request request)
{
    // Recorded before the token check, so refused requests show up in requests() as well.
    _requests.append(request);
    log(request);
    Reply reply;
    // A wrong token skips scripted(), so it uses up none of a reply's count, and the 401 body
    // keeps send() from reaching the service's state.
    if (request.authorization != "Bearer " + _token.toUtf8()) {
        reply.status = 401;
        reply.body = Json{{"error", "unauthorized"}};
    } else if (const std::optional<Reply> script = scripted(request)) {
        reply = *script;
    }
    if (reply.delayMs > 0) {
        // The client may hang up during the wait and the socket be deleted; the QPointer then
        // turns null and nothing is sent.
        QPointer<QTcpSocket> alive(socket);
        QTimer::singleShot(reply.delayMs, this, [this, alive, reply, request] {
            if (alive)
                send(alive, reply, request);
        });
    } else {
        send(socket, reply, request);
    }
    // With a delay this runs before the answer has gone out, and before the built-in service has
    // changed its state.
    if (onRequest)
        onRequest(request);
    Q_EMIT requested();
}

void LocalServiceStandin::send(QTcpSocket *socket, Reply reply, const Request &request)
{
    if (reply.drop) {
        socket->abort();
        return;
    }
    // The socket is left open and silent until the other side closes it. As with a drop, serve()
    // is not reached and the state stays as it was.
    if (reply.stall == Reply::Stall::BeforeHead)
        return;
    if (reply.endless) {
        EndlessBody::start(socket, *reply.endless, _endlessTaken);
        if (logToFile) {
            connect(socket, &QTcpSocket::disconnected, this, [this] {
                QSaveFile file(QDir(_folder).filePath(kEndlessFile));
                if (file.open(QIODevice::WriteOnly)) {
                    file.write(QByteArray::number(endlessBytes()));
                    file.commit();
                }
            });
        }
        return;
    }
    int status = reply.status;
    QByteArray body;
    if (reply.raw) {
        body = *reply.raw;
    } else if (reply.body || reply.fillTo >= 0) {
        // A fill size takes the body as its base, or an empty object without one.
        body = reply.fillTo >= 0 ? filled(reply.body.value_or(Json::object()), reply.fillTo)
                                 : compactJsonBytes(*reply.body);
    } else {
        // The built-in answer brings its own status, so a script that sets nothing but a status
        // changes nothing here.
        const auto [served, answer] = serve(request);
        status = served;
        body = compactJsonBytes(answer);
    }
    // A body of 40 bytes is announced as 140 and 20 of them are sent, so the reader keeps waiting
    // in the middle of the JSON.
    if (reply.stall == Reply::Stall::AfterHead) {
        // The headers promise more than ever comes.
        socket->write(head(status, body.size() + 100) + body.left(body.size() / 2));
        socket->flush();
        return;
    }
    socket->write(head(status, body.size()) + body);
    // Closes once the pending bytes are written, unlike abort(), which discards them.
    socket->disconnectFromHost();
}

void LocalServiceStandin::log(const Request &request) const
{
    if (!logToFile)
        return;
    Json line = Json::object();
    line["method"] = request.method.toStdString();
    line["target"] = request.target.toStdString();
    line["authorization"] = request.authorization.toStdString();
    line["content_type"] = request.contentType.toStdString();
    line["length"] = request.body.size();
    line["body"] = request.json();
    // Opened anew for each request and closed on return, so the line is in the file before the
    // answer is sent.
    QFile file(QDir(_folder).filePath(kLogFile));
    if (file.open(QIODevice::Append))
        file.write(compactJsonBytes(line) + '\n');
}

std::pair<int, Json> LocalServiceStandin::serve(const Request &request)
{
    return _kind == Kind::Messaging ? serveMessaging(request) : serveBrowser(request);
}

} // namespace tessary::test
