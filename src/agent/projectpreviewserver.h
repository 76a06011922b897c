#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QFile;
class QSocketNotifier;
class QTcpServer;

namespace tessary {

class PreviewConnection;

// One request head as it arrived: method, request target (still percent-encoded) and Host.
struct PreviewRequest
{
    QByteArray method;
    QByteArray target;
    std::optional<QByteArray> host;
};

// What to send back: a status, the file's media type and the opened file for a 200.
struct PreviewAnswer
{
    int status = 404;
    QByteArray contentType;
    qint64 length = 0;
    std::shared_ptr<QFile> file;  // open for reading; null for every status but 200
    bool sendBody = false;
    bool outOfDescriptors = false; // a 404 only because no descriptor was left for the file
};

// How long and how many: neither a client that never finishes its request or stops
// reading its answer, nor a crowd of them, holds the server's sockets and files for good.
struct PreviewLimits
{
    int maxConnections = 64;   // open at once; beyond, the one idle longest gives way...
    int yieldAfterIdleMs = 250; // ...once idle this long, so a newcomer has time to ask
    int headTimeoutMs = 30000; // for the whole request head
    int drainBaseMs = 30000;   // for an answer to be taken by the client...
    int drainMsPerMiB = 1000;  // ...and this much more per MiB of its body
    int lingerMs = 2000;       // after the answer, for the client to close

    // The defaults, with at most a quarter of this process's descriptors for connections
    // and their files, so the server never starves the rest of the program of them.
    static PreviewLimits forThisProcess();
    // Milliseconds an answer with a body of `length` bytes may take to be sent.
    int drainMs(qint64 length) const;
};

// The selected project's web page on the loopback address, read-only. Built on a plain
// QTcpServer rather than QHttpServer: a project change must drop every open connection at
// once (QHttpServer 6.4 gives no hold on its sockets), files are streamed in pieces, and
// the same code answers HEAD, refuses foreign Host names and checks the opened file.
class ProjectPreviewServer : public QObject
{
    Q_OBJECT
public:
    // Gives the selected project's folder at the time of each request, or none.
    using FolderSource = std::function<std::optional<QString>()>;

    explicit ProjectPreviewServer(FolderSource folder, QObject *parent = nullptr);
    ~ProjectPreviewServer() override;

    // Tests shorten the limits; the server starts with PreviewLimits::forThisProcess().
    void setLimits(const PreviewLimits &limits) { _limits = limits; }
    const PreviewLimits &limits() const { return _limits; }

    // Binds 127.0.0.1 on `port` (0: a port the system chooses). Never tries another port:
    // the browser keeps the page's data per origin. Throws Failure(busyText()).
    void listen(quint16 port);
    // Starts answering requests; connections that arrived before wait until then.
    void attach();
    // Stops listening and drops every open connection at once.
    void close();

    bool isListening() const;
    bool isAttached() const { return _attached; }
    quint16 port() const;
    QString url() const;
    int openConnections() const;

    static QString busyText();
    static QString noProjectText();
    static QString noIndexText();
    // Throws noIndexText() when the folder has no "index.html".
    static void requireIndex(const QString &projectFolder);
    // Media type header value for a resolved file path; the ending is compared exactly.
    static QByteArray contentType(const QString &resolvedPath);
    // The whole decision for one request against the given folder.
    static PreviewAnswer answer(const PreviewRequest &request, quint16 port,
                                const std::optional<QString> &folder);

private:
    void takePending();
    void admit(qintptr descriptor);
    void pauseAccepting();
    bool dropIdlest(const PreviewConnection *keep, bool patient);
    static bool connectionWaiting(int listener);
    void forget(PreviewConnection *connection);

    FolderSource _folder;
    PreviewLimits _limits;
    QTcpServer *_server = nullptr;
    // Connections are taken off the listening socket here rather than by the server, so
    // that running out of descriptors pauses accepting instead of spinning on it.
    QSocketNotifier *_incoming = nullptr;
    bool _attached = false;
    QList<QPointer<PreviewConnection>> _connections;
};

} // namespace tessary
