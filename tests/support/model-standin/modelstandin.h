#pragma once

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>

class QTcpServer;
class QTcpSocket;

namespace tessary::test {

// A stand-in for the model endpoint the Codex agent calls: HTTP/1.1 on 127.0.0.1 that
// answers "POST /v1/responses" with a Responses-API event stream (server-sent events).
// Each request takes the next scripted reply; when none is left it gets a short text
// answer. Every other path is answered 404. One request per connection.
class ModelStandin : public QObject
{
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;

    // One scripted answer: the HTTP status and, for 200, the events to stream before the
    // connection is closed.
    struct Reply
    {
        int status = 200;
        Json events = Json::array();
        // The stream is left open after the events: the answer never completes.
        bool stall = false;
    };

    explicit ModelStandin(QObject *parent = nullptr);
    ~ModelStandin() override;

    // Port 0 picks a free one.
    bool listen(quint16 port = 0);
    quint16 port() const;
    // The provider's "base_url": "http://127.0.0.1:<port>/v1".
    QString baseUrl() const;

    void enqueue(Reply reply);
    // The request bodies received so far, parsed.
    const QList<Json> &requests() const { return _requests; }
    // Called with each request's body before it is answered, while the agent waits.
    std::function<void(const Json &body)> onRequest;

    // A streamed assistant message: "output_item.added", one "output_text.delta" per piece,
    // "output_item.done" with the whole text, "response.completed" with usage.
    static Reply streamedText(const QStringList &pieces, const QString &phase = QStringLiteral("final_answer"));
    // A shell command the model asks to run outside the sandbox, which makes the agent ask
    // the client for approval under "on-request".
    // With a note, the model first says in a progress message what it is about to do.
    static Reply shellCommand(const QString &command, const QString &justification, const QString &note = QString());
    // An answer that starts streaming and then hangs, as a long piece of work does.
    static Reply stalledText(const QStringList &pieces);
    static Reply httpError(int status);
    // A stream that ends before "response.completed".
    static Reply cutStream();

private:
    void onConnection();
    void onReadable(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const QByteArray &head, const QByteArray &body);
    void stream(QTcpSocket *socket, const Reply &reply);
    static QString uniqueId(const char *prefix);

    QTcpServer *_server;
    QHash<QTcpSocket *, QByteArray> _buffers;
    std::deque<Reply> _replies;
    QList<Json> _requests;
};

} // namespace tessary::test
