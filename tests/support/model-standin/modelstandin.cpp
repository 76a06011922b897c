/*
 * Answers HTTP requests on the loopback address with canned model replies, streamed as server-sent
 * events. The static builders turn text or a command into a complete list of events beforehand,
 * and enqueue puts it in one queue shared by every connection. Bytes from a socket gather in its
 * own buffer until the head and the announced body are there; then the request is recorded and the
 * front reply is taken and written out. Replies therefore go out in the order requests are
 * completed, whichever connection brings them. Everything after listen is driven by socket
 * signals, so an event loop must be running.
 */
#include "modelstandin.h"

#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>

namespace tessary::test {

namespace {

using Json = ModelStandin::Json;

// A request larger than this is refused rather than buffered without end.
constexpr qsizetype kMaxRequest = 8 * 1024 * 1024;

// The type set here is used twice: it stays in the JSON, and stream copies it to the "event:"
// line.
Json sseEvent(const char *type)
{
    Json value = Json::object();
    value["type"] = type;
    return value;
}

Json messageItem(const QString &id, const char *status, const Json &content, const QString &phase)
{
    Json item = Json::object();
    item["type"] = "message";
    item["role"] = "assistant";
    item["id"] = id.toStdString();
    item["status"] = status;
    item["content"] = content;
    // An empty phase leaves the key out altogether instead of sending an empty string.
    if (!phase.isEmpty())
        item["phase"] = phase.toStdString();
    return item;
}

// Builds the event that ends a reply in full; stalledText and cutStream rely on it being the last
// one in the list.
Json completed(const QString &responseId, bool withUsage)
{
    Json response = Json::object();
    response["id"] = responseId.toStdString();
    response["status"] = "completed";
    if (withUsage) {
        response["usage"] = Json::parse(R"({"input_tokens":10,"input_tokens_details":{"cached_tokens":0},)"
                                        R"("output_tokens":5,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":15})");
    }
    Json done = sseEvent("response.completed");
    done["response"] = response;
    return done;
}

QByteArray statusLine(int status)
{
    switch (status) {
    case 200:
        return "HTTP/1.1 200 OK\r\n";
    case 404:
        return "HTTP/1.1 404 Not Found\r\n";
    case 413:
        return "HTTP/1.1 413 Payload Too Large\r\n";
    default:
        return "HTTP/1.1 " + QByteArray::number(status) + " Error\r\n";
    }
}

// Sends a whole answer with its length and closes. disconnectFromHost lets the bytes already
// written go out before the connection ends.
void plainAnswer(QTcpSocket *socket, int status, const QByteArray &body)
{
    socket->write(statusLine(status) + "Content-Type: application/json\r\nContent-Length: "
                  + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    socket->disconnectFromHost();
}

// Finds the body's length whatever the case of the header's name: "Content-Length: 42" gives 42,
// the 15 skipped characters being the name and its colon. Without the header the result is 0 and
// the request counts as complete once its head has ended.
qsizetype contentLength(const QByteArray &head)
{
    for (const QByteArray &line : head.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.toLower().startsWith("content-length:"))
            return trimmed.mid(15).trimmed().toLongLong();
    }
    return 0;
}

} // namespace

ModelStandin::ModelStandin(QObject *parent)
    : QObject(parent)
    , _server(new QTcpServer(this))
{
    connect(_server, &QTcpServer::newConnection, this, &ModelStandin::onConnection);
}

ModelStandin::~ModelStandin() = default;

// Port 0 lets the system pick a free one, which port() and baseUrl() then report.
bool ModelStandin::listen(quint16 port)
{
    return _server->listen(QHostAddress::LocalHost, port);
}

quint16 ModelStandin::port() const
{
    return _server->serverPort();
}

QString ModelStandin::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1/v1").arg(port());
}

void ModelStandin::enqueue(Reply reply)
{
    _replies.push_back(std::move(reply));
}

QString ModelStandin::uniqueId(const char *prefix)
{
    // Message ids become the agent's item ids, which must differ across runs too.
    return QString::fromLatin1(prefix) + QString::number(QRandomGenerator::global()->generate64(), 16);
}

// One message id links the added item, its deltas and the finished item. The pieces are joined
// with nothing between them, so they must carry their own spaces: "a " and "b" finish as "a b".
// Two pieces make six events: created, added, two deltas, item done, completed.
ModelStandin::Reply ModelStandin::streamedText(const QStringList &pieces, const QString &phase)
{
    const QString id = uniqueId("msg_");
    Reply reply;
    Json created = sseEvent("response.created");
    created["response"] = Json::parse(R"({"status":"in_progress"})");
    created["response"]["id"] = uniqueId("resp_").toStdString();
    reply.events.push_back(created);
    Json added = sseEvent("response.output_item.added");
    added["output_index"] = 0;
    added["item"] = messageItem(id, "in_progress", Json::array(), phase);
    reply.events.push_back(added);
    for (const QString &piece : pieces) {
        Json delta = sseEvent("response.output_text.delta");
        delta["item_id"] = id.toStdString();
        delta["output_index"] = 0;
        delta["content_index"] = 0;
        delta["delta"] = piece.toStdString();
        reply.events.push_back(delta);
    }
    Json text = Json::object();
    text["type"] = "output_text";
    text["text"] = pieces.join(QString()).toStdString();
    text["annotations"] = Json::array();
    Json done = sseEvent("response.output_item.done");
    done["output_index"] = 0;
    done["item"] = messageItem(id, "completed", Json::array({text}), phase);
    reply.events.push_back(done);
    reply.events.push_back(completed(uniqueId("resp_"), true));
    return reply;
}

ModelStandin::Reply ModelStandin::stalledText(const QStringList &pieces)
{
    Reply reply = streamedText(pieces, QStringLiteral("commentary"));
    // Without "output_item.done" and "response.completed" the answer stays open.
    reply.events.erase(reply.events.end() - 2, reply.events.end());
    reply.stall = true;
    return reply;
}

ModelStandin::Reply ModelStandin::shellCommand(const QString &command, const QString &justification, const QString &note)
{
    Json arguments = Json::object();
    arguments["cmd"] = command.toStdString();
    arguments["yield_time_ms"] = 10000;
    arguments["sandbox_permissions"] = "require_escalated";
    arguments["justification"] = justification.toStdString();
    Json call = Json::object();
    call["type"] = "function_call";
    call["call_id"] = uniqueId("call_").toStdString();
    call["name"] = "exec_command";
    // The arguments travel as a string holding JSON, not as a nested object.
    call["arguments"] = arguments.dump();
    Reply reply;
    int index = 0;
    if (!note.isEmpty()) {
        Json text = Json::object();
        text["type"] = "output_text";
        text["text"] = note.toStdString();
        text["annotations"] = Json::array();
        Json said = sseEvent("response.output_item.done");
        // With a note the message takes index 0 and the call 1; without one the call is 0.
        said["output_index"] = index++;
        said["item"] = messageItem(uniqueId("msg_"), "completed", Json::array({text}), QStringLiteral("commentary"));
        reply.events.push_back(said);
    }
    Json done = sseEvent("response.output_item.done");
    done["output_index"] = index;
    done["item"] = call;
    reply.events.push_back(done);
    reply.events.push_back(completed(uniqueId("resp_"), false));
    return reply;
}

// Carries no events: any status but 200 makes answer send a plain JSON error in place of a stream.
ModelStandin::Reply ModelStandin::httpError(int status)
{
    Reply reply;
    reply.status = status;
    return reply;
}

// Drops only the final "response.completed", and since stall stays unset the connection closes
// after the finished item.
ModelStandin::Reply ModelStandin::cutStream()
{
    Reply reply = streamedText(QStringList{QStringLiteral("обрыв")});
    reply.events.erase(reply.events.end() - 1);
    return reply;
}

void ModelStandin::onConnection()
{
    // One signal can stand for several waiting connections, so all of them are taken.
    while (QTcpSocket *socket = _server->nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            _buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void ModelStandin::onReadable(QTcpSocket *socket)
{
    QByteArray &buffer = _buffers[socket];
    buffer += socket->readAll();
    // Counts head and body together; exactly 8 MiB still passes.
    if (buffer.size() > kMaxRequest) {
        plainAnswer(socket, 413, "{}");
        return;
    }
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    const QByteArray head = buffer.left(end);
    const qsizetype length = contentLength(head);
    // The 4 is the blank line's "\r\n\r\n". A body that is still arriving waits for the next
    // readyRead.
    if (buffer.size() - end - 4 < length)
        return;
    const QByteArray body = buffer.mid(end + 4, length);
    // Emptied before answering, because a closing socket removes its entry from _buffers; head and
    // body are copies and outlive it.
    buffer.clear();
    answer(socket, head, body);
}

void ModelStandin::answer(QTcpSocket *socket, const QByteArray &head, const QByteArray &body)
{
    const QByteArray requestLine = head.left(head.indexOf("\r\n"));
    // The space after the path makes the match exact. Other requests get 404, are not recorded and
    // use up no reply.
    if (!requestLine.startsWith("POST /v1/responses ")) {
        plainAnswer(socket, 404, R"({"error":{"message":"not found"}})");
        return;
    }
    // Parsing without exceptions records a malformed body as a discarded value.
    _requests.append(Json::parse(body.toStdString(), nullptr, false));
    // Called before a reply is chosen, so with an empty queue a reply enqueued here answers this
    // very request.
    if (onRequest)
        onRequest(_requests.last());
    Reply reply = _replies.empty() ? streamedText(QStringList{QStringLiteral("Готово.")}) : _replies.front();
    if (!_replies.empty())
        _replies.pop_front();
    if (reply.status != 200) {
        plainAnswer(socket, reply.status, R"({"error":{"message":"stand-in failure","type":"server_error"}})");
        return;
    }
    stream(socket, reply);
}

void ModelStandin::stream(QTcpSocket *socket, const Reply &reply)
{
    QByteArray bytes = statusLine(200) + "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
    // dump() escapes line breaks inside strings, so each event fits on a single "data:" line.
    for (const Json &item : reply.events)
        bytes += "event: " + QByteArray::fromStdString(item.value("type", std::string())) + "\ndata: "
            + QByteArray::fromStdString(item.dump()) + "\n\n";
    socket->write(bytes);
    // No length was announced, so closing marks the end of the answer; a stalled one stays open
    // until the client leaves.
    if (!reply.stall)
        socket->disconnectFromHost();
}

} // namespace tessary::test
