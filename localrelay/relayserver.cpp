#include "localrelay/relayserver.h"

#include "localrelay/localauthority.h"

#include <QHttpServerRequest>
#include <QSslConfiguration>
#include <QTcpSocket>

namespace tessary::localrelay {
namespace {

const QString prefix = QStringLiteral("/tessary");

QByteArray methodName(QHttpServerRequest::Method method)
{
    switch (method) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Head: return "HEAD";
    case QHttpServerRequest::Method::Patch: return "PATCH";
    default: return "OTHER";
    }
}

QRegularExpression fullMatch(const QString &pattern)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern));
}

} // namespace

RelayServer::RelayServer(QObject *parent)
    : QAbstractHttpServer(parent)
{
    addTransferRoutes();
    addDictationRoutes();
    addCommandRoutes();
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &RelayServer::acceptBridge);
}

RelayServer::~RelayServer()
{
    for (auto &socket : _bridges)
        socket->abort();
}

quint16 RelayServer::start(const LocalAuthority *certificates, quint16 port)
{
    if (certificates) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(certificates->serverCertificate);
        configuration.setPrivateKey(certificates->serverKey);
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        sslSetup(configuration);
        _tls = true;
    }
    _port = listen(QHostAddress(QHostAddress::LocalHost), port);
    return _port;
}

QUrl RelayServer::base() const
{
    return QUrl(QStringLiteral("%1://127.0.0.1:%2/tessary/")
                    .arg(_tls ? QStringLiteral("https") : QStringLiteral("http"))
                    .arg(_port));
}

void RelayServer::route(const QByteArray &method, const QString &pattern, Handler handler)
{
    _routes.push_back(Rule{method, fullMatch(pattern), std::move(handler), -1});
}

void RelayServer::override(const QByteArray &method, const QString &pattern, Handler handler, int times)
{
    _overrides.insert(_overrides.begin(), Rule{method, fullMatch(pattern), std::move(handler), times});
}

void RelayServer::override(const QByteArray &method, const QString &pattern, RelayReply reply, int times)
{
    override(method, pattern, [reply](const RelayRequest &) { return reply; }, times);
}

bool RelayServer::acceptsToken(const QString &token) const
{
    if (!_token.isEmpty() && token != _token)
        return false;
    return !_sessionCheck || _sessionCheck(token);
}

std::vector<RelayRequest> RelayServer::requestsTo(const QByteArray &method, const QString &path) const
{
    std::vector<RelayRequest> found;
    for (const RelayRequest &request : _requests) {
        if (request.method == method && request.path == path)
            found.push_back(request);
    }
    return found;
}

std::optional<RelayReply> RelayServer::dispatch(RelayRequest &request)
{
    for (auto it = _overrides.begin(); it != _overrides.end(); ++it) {
        if (it->method != request.method || it->times == 0)
            continue;
        const auto match = it->pattern.match(request.path);
        if (!match.hasMatch())
            continue;
        request.match = match;
        if (it->times > 0)
            --it->times;
        return it->handler(request);
    }
    if (request.path.startsWith(QLatin1String("/api/")) && !_token.isEmpty() && request.bearer() != _token)
        return RelayReply::error(401, QStringLiteral("Войдите снова"));
    const bool signIn = request.path.startsWith(QLatin1String("/api/auth/")) || request.path == QLatin1String("/api/register");
    if (_sessionCheck && request.path.startsWith(QLatin1String("/api/")) && !signIn && !_sessionCheck(request.bearer()))
        return RelayReply::error(401, QStringLiteral("Войдите снова"));
    for (const Rule &rule : _routes) {
        if (rule.method != request.method)
            continue;
        const auto match = rule.pattern.match(request.path);
        if (match.hasMatch()) {
            request.match = match;
            return rule.handler(request);
        }
    }
    return std::nullopt;
}

bool RelayServer::handleRequest(const QHttpServerRequest &incoming, QTcpSocket *socket)
{
    // Qt asks about a WebSocket upgrade here first: taking it without an answer hands the
    // connection to the bridge, declining it gets the missing-handler answer.
    if (incoming.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0)
        return incoming.url().path() == prefix + QStringLiteral("/bridge");
    RelayRequest request;
    request.method = methodName(incoming.method());
    request.path = incoming.url().path();
    if (request.path.startsWith(prefix + QLatin1Char('/')))
        request.path = request.path.mid(prefix.size());
    request.rawPath = incoming.url().path(QUrl::FullyEncoded);
    if (request.rawPath.startsWith(prefix + QLatin1Char('/')))
        request.rawPath = request.rawPath.mid(prefix.size());
    request.query = incoming.query();
    request.headers = incoming.headers();
    request.body = incoming.body();
    std::optional<RelayReply> reply = dispatch(request);
    if (_recording)
        _requests.push_back(request);
    Q_EMIT requestReceived(request.path);
    if (!reply)
        reply = RelayReply::error(404, QStringLiteral("Не найдено"));
    answer(makeResponder(incoming, socket), socket, *reply);
    return true;
}

void RelayServer::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    answer(makeResponder(request, socket), socket, RelayReply::error(404, QStringLiteral("Не найдено")));
}

void RelayServer::answer(QHttpServerResponder &&responder, QTcpSocket *socket, const RelayReply &reply)
{
    if (reply.stall) {
        _stalled.push_back(std::make_unique<QHttpServerResponder>(std::move(responder)));
        return;
    }
    if (reply.drop) {
        socket->abort();
        return;
    }
    responder.writeStatusLine(QHttpServerResponder::StatusCode(reply.status));
    responder.writeHeader("Content-Type", reply.contentType);
    for (const auto &[key, value] : reply.headers)
        responder.writeHeader(key, value);
    const qint64 length = reply.contentLength >= 0 ? reply.contentLength : reply.body.size();
    responder.writeHeader("Content-Length", QByteArray::number(length));
    responder.writeBody(reply.body);
    if (reply.hold)
        _stalled.push_back(std::make_unique<QHttpServerResponder>(std::move(responder)));
    else if (reply.contentLength >= 0)
        socket->disconnectFromHost();
}

} // namespace tessary::localrelay
