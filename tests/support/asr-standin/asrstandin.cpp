/*
 * Serves canned speech-recognition answers over HTTP on the loopback address and keeps each
 * request that arrives. handleRequest() records and logs the request, reads the settings, checks
 * the token, picks status and body, and then answers at once, after a delay, when a gate opens, or
 * not at all. Late answers keep their responder in _held; those behind a gate also sit in
 * _waiting, which releaseHeld() works through when release(), a new waiting request or the
 * _gateWatch timer calls it. start() has to run before base() gives a usable address.
 */
#include "asr-standin/asrstandin.h"

#include "common/crypto.h"

#include <QFile>
#include <QFileInfo>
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
    // A missing or non-object section becomes an empty object, so the lookups in handleRequest()
    // fall back to their defaults.
    return config.is_object() && config.contains(name) && config[name].is_object() ? config[name] : Json::object();
}

} // namespace

AsrStandin::AsrStandin(QObject *parent)
    : QAbstractHttpServer(parent)
{
    // A gate can be a file made by another process, so it is polled, every 20 ms, and only while
    // something waits.
    _gateWatch.setInterval(20);
    connect(&_gateWatch, &QTimer::timeout, this, &AsrStandin::releaseHeld);
}

AsrStandin::~AsrStandin() = default;

quint16 AsrStandin::start()
{
    // Port 0 lets the system pick a free port; listen() gives 0 when it fails, which the caller
    // can test.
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
    // Replaces the whole "transcribe" object, so an earlier delay_ms, stall, raw or hold_until is
    // gone, while the token and "health" stay. With a config file set this has no effect, because
    // config() then reads the file instead.
    _config["transcribe"] = Json::object({{"status", status}, {"body", body}});
}

void AsrStandin::release()
{
    // Lifts the hold() gate only: an answer that also names a hold_until file waits on until that
    // file exists.
    _holding = false;
    releaseHeld();
}

// Sends every held answer whose gate is open, in the order they came.
void AsrStandin::releaseHeld()
{
    std::vector<Held> still;
    for (const Held &held : std::exchange(_waiting, {})) {
        if ((_holding && held.transcribe) || (!held.gate.isEmpty() && !QFileInfo::exists(held.gate)))
            still.push_back(held);
        else
            sendAnswer(held.responder, held.socket, held.status, held.body, held.transcribe);
    }
    _waiting = std::move(still);
    if (_waiting.empty())
        _gateWatch.stop();
}

// An answer to a caller that has hung up meanwhile is counted, but not written.
void AsrStandin::sendAnswer(QHttpServerResponder *responder, const QPointer<QTcpSocket> &socket, int status,
                            const QByteArray &body, bool transcribe)
{
    if (transcribe)
        ++_transcribeAnswers;
    if (socket && socket->state() == QAbstractSocket::ConnectedState)
        reply(*responder, status, body);
}

Json AsrStandin::config() const
{
    if (_configFile.isEmpty())
        return _config;
    QFile file(_configFile);
    // A file that cannot be opened counts as an empty configuration: no token is asked for and the
    // default answers go out.
    if (!file.open(QIODevice::ReadOnly))
        return Json::object();
    const QByteArray text = file.readAll();
    // With exceptions off, broken JSON comes back as a discarded value, which is no object, so the
    // same defaults apply.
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
    // Kept before the token and path are checked, so refused requests are recorded too.
    _requests.push_back(request);
    if (!_logFile.isEmpty()) {
        QFile log(_logFile);
        // The line is written and the file closed before any answer goes out, so a client that has
        // its answer can already find its request in the log.
        if (log.open(QIODevice::Append))
            log.write(compactJsonBytes(record(request)) + '\n');
    }
    const Json settings = config();
    auto responder = std::make_unique<QHttpServerResponder>(makeResponder(incoming, socket));
    const Json token = settings.is_object() ? settings.value("token", Json()) : Json();
    // A token that is absent or not a string turns the check off. A wrong token on an unknown path
    // gives 401, not 404.
    if (token.is_string() && request.header("authorization") != "Bearer " + QByteArray::fromStdString(token.get<std::string>())) {
        reply(*responder, 401, R"({"detail":"Нет доступа"})");
        return true;
    }
    const bool health = request.method == "GET" && request.path.endsWith(QLatin1String("/health"));
    // Only the end of the path counts: POST /v1/transcribe matches, while GET /v1/transcribe gets
    // 404.
    const bool transcribe = request.method == "POST" && request.path.endsWith(QLatin1String("/transcribe"));
    if (!health && !transcribe) {
        reply(*responder, 404, R"({"detail":"Не найдено"})");
        return true;
    }
    Json answer = part(settings, health ? "health" : "transcribe");
    const int status = answer.value("status", 200);
    QByteArray body;
    // A "raw" string wins over "body", and "body" over the built-in answer; {"status": 503} alone
    // sends 503 with the default body.
    if (answer.contains("raw") && answer["raw"].is_string())
        body = QByteArray::fromStdString(answer["raw"].get<std::string>());
    else if (answer.contains("body"))
        body = compactJsonBytes(answer["body"]);
    else
        body = health ? QByteArray(R"({"ok":true,"local":true})") : QByteArray(R"({"text":"Привет"})");
    const QString gate = answer.contains("hold_until") && answer["hold_until"].is_string()
                             ? fromStd(answer["hold_until"].get<std::string>())
                             : QString();
    const int delay = answer.value("delay_ms", 0);
    const bool stall = answer.value("stall", false);
    const bool waits = (_holding && transcribe) || !gate.isEmpty();
    if (!stall && !waits && delay <= 0) {
        reply(*responder, status, body);
        _transcribeAnswers += transcribe ? 1 : 0;
        return true;
    }
    QHttpServerResponder *later = responder.get();
    const QPointer<QTcpSocket> caller(socket);
    _held.push_back(std::move(responder));
    // A stalled request is neither answered nor counted.
    if (stall)
        return true;
    if (waits) {
        _waiting.push_back(Held{later, caller, status, body, gate, transcribe});
        // Checked at once, so a gate file that already exists costs no timer tick. delay_ms plays
        // no part for an answer that waits on a gate.
        releaseHeld();
        if (!_waiting.empty())
            _gateWatch.start();
        return true;
    }
    QTimer::singleShot(delay, this, [this, later, caller, status, body, transcribe] {
        sendAnswer(later, caller, status, body, transcribe);
    });
    return true;
}

// The base class demands this override; handleRequest() returns true on each path, so unknown
// paths get their 404 there.
void AsrStandin::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    QHttpServerResponder responder = makeResponder(request, socket);
    reply(responder, 404, R"({"detail":"Не найдено"})");
}

} // namespace tessary::test
