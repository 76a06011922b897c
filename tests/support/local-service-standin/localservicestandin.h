#pragma once

#include "common/json.h"
#include "endlessbody.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace tessary::test {

// A stand-in for a local service of this computer, the messaging service or the browser
// service: HTTP/1.1 on 127.0.0.1 with a fresh port, its descriptor "local-connection.json"
// written into its folder, the bearer token checked on every request (401 otherwise), and
// a small service of its own behind it whose state a test seeds and reads. A test scripts
// answers by method and path (with or without the query) to make the service refuse,
// stall, drop the connection, answer too much or never end its answer, and reads back
// every request it got.
// The program around it takes its script from "standin-script.json" in the folder, read
// again for every request, and logs requests to "standin-requests.jsonl" there.
class LocalServiceStandin : public QObject
{
    Q_OBJECT
public:
    enum class Kind { Messaging, Browser };

    struct Request
    {
        QByteArray method;
        QByteArray target;   // as it came, query and encoding included
        QByteArray path;     // the target without its query
        QByteArray authorization;
        QByteArray contentType;
        bool bodyAnnounced = false;   // a Content-Length header was sent
        QByteArray body;
        Json json() const;   // the body as JSON, null when it is none
        QString query(const QString &name) const;   // a query value, decoded
    };

    // A scripted answer. Without `body` and `raw`, the service answers as it would, after
    // `delayMs`.
    struct Reply
    {
        int status = 200;
        std::optional<Json> body;
        std::optional<QByteArray> raw;   // sent as it is
        qint64 fillTo = -1;              // a JSON object padded to exactly this many bytes
        int delayMs = 0;
        enum class Stall { None, BeforeHead, AfterHead } stall = Stall::None;
        bool drop = false;               // close the connection without a word
        // A body that never ends, after a head that names no length.
        std::optional<EndlessBody::Pace> endless;
        int times = -1;                  // how many requests it answers (-1: all)

        static Reply fromJson(const Json &script);
        // An answer of this status with this body, for every request.
        static Reply with(int status, Json body);
    };

    LocalServiceStandin(Kind kind, QString folder, QObject *parent = nullptr);
    ~LocalServiceStandin() override;

    // Listens on a fresh port and writes the descriptor; an empty token is a random one.
    bool start(const QString &token = QString());
    quint16 port() const;
    QString token() const { return _token; }
    QString folder() const { return _folder; }
    // Rewrites the descriptor as it is now (a test may have spoilt it meanwhile).
    void writeDescriptor() const;

    // Answers for "METHOD /path" (the query is ignored) or "METHOD /path?query".
    void script(const QString &key, Reply reply);
    void clearScripts() { _scripts.clear(); }

    const QList<Request> &requests() const { return _requests; }
    // The bytes of never-ending bodies that the system took from the service's sockets:
    // no more than the reader let in, plus what the system buffers on the way.
    qint64 endlessBytes() const { return *_endlessTaken; }
    QList<Request> requestsTo(const QByteArray &method, const QByteArray &path) const;

    // The service's own state (see messagingstandin.cpp and browserstandin.cpp for its
    // shape); tests seed it and look into it.
    Json state;
    static Json messagingSeed();
    static Json browserSeed();
    // A QR code picture as the messaging service sends it: base64 PNG.
    static QString qrPng(const QString &text);

    // Called after every request was answered (or left stalled).
    std::function<void(const Request &)> onRequest;
    // The program's way of being told and of telling: the script file is read again for
    // every request, and every request is appended to the log file.
    bool scriptFromFile = false;
    bool logToFile = false;
    static inline const QString kScriptFile = QStringLiteral("standin-script.json");
    static inline const QString kLogFile = QStringLiteral("standin-requests.jsonl");
    // Where the program notes `endlessBytes()` each time a never-ending answer's
    // connection closes.
    static inline const QString kEndlessFile = QStringLiteral("standin-endless-bytes");

Q_SIGNALS:
    void requested();

private:
    void accept();
    void readFrom(QTcpSocket *socket);
    void handle(QTcpSocket *socket, Request request);
    std::optional<Reply> scripted(const Request &request);
    void send(QTcpSocket *socket, Reply reply, const Request &request);
    void log(const Request &request) const;
    // The built-in service: the answer's status and body.
    std::pair<int, Json> serve(const Request &request);
    std::pair<int, Json> serveMessaging(const Request &request);
    std::pair<int, Json> serveBrowser(const Request &request);

    Kind _kind;
    QString _folder;
    QString _token;
    QTcpServer *_server = nullptr;
    QHash<QTcpSocket *, QByteArray> _buffers;
    QHash<QString, QList<Reply>> _scripts;
    QList<Request> _requests;
    ByteCount _endlessTaken = std::make_shared<std::atomic<qint64>>(0);
};

} // namespace tessary::test
