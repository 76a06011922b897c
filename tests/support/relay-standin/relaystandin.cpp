#include "relay-standin/relaystandin.h"

#include "relay-standin/testcertificates.h"

#include <QHttpServerRequest>
#include <QSslConfiguration>
#include <QTcpSocket>

namespace tessary::test {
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

RelayStandin::RelayStandin(QObject *parent)
    : QAbstractHttpServer(parent)
{
    addTransferRoutes();
    addDictationRoutes();
    addCommandRoutes();
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &RelayStandin::acceptBridge);
}

RelayStandin::~RelayStandin()
{
    for (auto &socket : _bridges)
        socket->abort();
}

quint16 RelayStandin::start(const TestCertificates *certificates)
{
    if (certificates) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(certificates->serverCertificate);
        configuration.setPrivateKey(certificates->serverKey);
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        sslSetup(configuration);
        _tls = true;
    }
    _port = listen(QHostAddress(QHostAddress::LocalHost), 0);
    return _port;
}

QUrl RelayStandin::base() const
{
    return QUrl(QStringLiteral("%1://127.0.0.1:%2/tessary/")
                    .arg(_tls ? QStringLiteral("https") : QStringLiteral("http"))
                    .arg(_port));
}

void RelayStandin::route(const QByteArray &method, const QString &pattern, Handler handler)
{
    _routes.push_back(Rule{method, fullMatch(pattern), std::move(handler), -1});
}

void RelayStandin::override(const QByteArray &method, const QString &pattern, Handler handler, int times)
{
    _overrides.insert(_overrides.begin(), Rule{method, fullMatch(pattern), std::move(handler), times});
}

void RelayStandin::override(const QByteArray &method, const QString &pattern, StandinReply reply, int times)
{
    override(method, pattern, [reply](const StandinRequest &) { return reply; }, times);
}

std::vector<StandinRequest> RelayStandin::requestsTo(const QByteArray &method, const QString &path) const
{
    std::vector<StandinRequest> found;
    for (const StandinRequest &request : _requests) {
        if (request.method == method && request.path == path)
            found.push_back(request);
    }
    return found;
}

std::optional<StandinReply> RelayStandin::dispatch(StandinRequest &request)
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
        return StandinReply::error(401, QStringLiteral("Войдите снова"));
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

bool RelayStandin::handleRequest(const QHttpServerRequest &incoming, QTcpSocket *socket)
{
    // Qt asks about a WebSocket upgrade here first: taking it without an answer hands the
    // connection to the bridge, declining it gets the missing-handler answer.
    if (incoming.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0)
        return incoming.url().path() == prefix + QStringLiteral("/bridge");
    StandinRequest request;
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
    std::optional<StandinReply> reply = dispatch(request);
    _requests.push_back(request);
    Q_EMIT requestReceived(request.path);
    if (!reply)
        reply = StandinReply::error(404, QStringLiteral("Не найдено"));
    answer(makeResponder(incoming, socket), socket, *reply);
    return true;
}

void RelayStandin::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    answer(makeResponder(request, socket), socket, StandinReply::error(404, QStringLiteral("Не найдено")));
}

void RelayStandin::answer(QHttpServerResponder &&responder, QTcpSocket *socket, const StandinReply &reply)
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

} // namespace tessary::test
