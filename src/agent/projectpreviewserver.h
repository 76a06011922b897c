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
    void forget(PreviewConnection *connection);

    FolderSource _folder;
    QTcpServer *_server = nullptr;
    bool _attached = false;
    QList<QPointer<PreviewConnection>> _connections;
};

} // namespace tessary
