#include "asr-standin/asrstandin.h"

#include "common/crypto.h"

#include <QFile>
#include <QHttpServerRequest>
#include <QTcpSocket>
#include <QTimer>

namespace tessary::test {
namespace {

QByteArray methodName(QHttpServerRequest::Method method)
{
    switch (method) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Post: return "POST";
    default: return "OTHER";
    }
}

Json part(const Json &config, const char *name)
{
    return config.is_object() && config.contains(name) && config[name].is_object() ? config[name] : Json::object();
}

} // namespace

AsrStandin::AsrStandin(QObject *parent)
    : QAbstractHttpServer(parent)
{
}

AsrStandin::~AsrStandin() = default;

quint16 AsrStandin::start()
{
    _port = listen(QHostAddress(QHostAddress::LocalHost), 0);
    return _port;
}

QUrl AsrStandin::base() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(_port));
}

void AsrStandin::answerText(const QString &text)
{
    answer(200, Json::object({{"text", toStd(text)}}));
}

void AsrStandin::answer(int status, const Json &body)
{
    _config["transcribe"] = Json::object({{"status", status}, {"body", body}});
}

Json AsrStandin::config() const
{
    if (_configFile.isEmpty())
        return _config;
    QFile file(_configFile);
    if (!file.open(QIODevice::ReadOnly))
        return Json::object();
    const QByteArray text = file.readAll();
    return Json::parse(text.constBegin(), text.constEnd(), nullptr, false);
}

std::vector<StandinRequest> AsrStandin::transcribeRequests() const
{
    std::vector<StandinRequest> found;
    for (const StandinRequest &request : _requests) {
        if (request.path.endsWith(QLatin1String("/transcribe")))
            found.push_back(request);
    }
    return found;
}

Json AsrStandin::record(const StandinRequest &request)
{
    Json line = Json::object();
    line["method"] = request.method.toStdString();
    line["path"] = toStd(request.path);
    line["content_type"] = request.header("content-type").toStdString();
    line["authorization"] = request.header("authorization").toStdString();
    line["length"] = request.body.size();
    line["sha256"] = toStd(resourceHash(request.body));
    return line;
}

void AsrStandin::reply(QHttpServerResponder &responder, int status, const QByteArray &body)
{
    responder.writeStatusLine(QHttpServerResponder::StatusCode(status));
    responder.writeHeader("Content-Type", "application/json");
    responder.writeHeader("Content-Length", QByteArray::number(body.size()));
    responder.writeBody(body);
}

bool AsrStandin::handleRequest(const QHttpServerRequest &incoming, QTcpSocket *socket)
{
    StandinRequest request;
    request.method = methodName(incoming.method());
    request.path = incoming.url().path();
    request.headers = incoming.headers();
    request.body = incoming.body();
    _requests.push_back(request);
    if (!_logFile.isEmpty()) {
        QFile log(_logFile);
        if (log.open(QIODevice::Append))
            log.write(compactJsonBytes(record(request)) + '\n');
    }
    const Json settings = config();
    auto responder = std::make_unique<QHttpServerResponder>(makeResponder(incoming, socket));
    const Json token = settings.is_object() ? settings.value("token", Json()) : Json();
    if (token.is_string() && request.header("authorization") != "Bearer " + QByteArray::fromStdString(token.get<std::string>())) {
        reply(*responder, 401, R"({"detail":"Нет доступа"})");
        return true;
    }
    const bool health = request.method == "GET" && request.path.endsWith(QLatin1String("/health"));
    const bool transcribe = request.method == "POST" && request.path.endsWith(QLatin1String("/transcribe"));
    if (!health && !transcribe) {
        reply(*responder, 404, R"({"detail":"Не найдено"})");
        return true;
    }
    Json answer = part(settings, health ? "health" : "transcribe");
    const int status = answer.value("status", 200);
    QByteArray body;
    if (answer.contains("raw") && answer["raw"].is_string())
        body = QByteArray::fromStdString(answer["raw"].get<std::string>());
    else if (answer.contains("body"))
        body = compactJsonBytes(answer["body"]);
    else
        body = health ? QByteArray(R"({"ok":true,"local":true})") : QByteArray(R"({"text":"Привет"})");
    if (answer.value("stall", false)) {
        _held.push_back(std::move(responder));
        return true;
    }
    const int delay = answer.value("delay_ms", 0);
    if (delay <= 0) {
        reply(*responder, status, body);
        return true;
    }
    QHttpServerResponder *later = responder.get();
    _held.push_back(std::move(responder));
    QTimer::singleShot(delay, this, [this, later, status, body] { reply(*later, status, body); });
    return true;
}

void AsrStandin::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    QHttpServerResponder responder = makeResponder(request, socket);
    reply(responder, 404, R"({"detail":"Не найдено"})");
}

} // namespace tessary::test
