#include "agent/projectpreviewserver.h"

#include "agent/previewconnection.h"
#include "common/failure.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary {

namespace {

// How long accepting rests when no connection may give way to a waiting one.
constexpr int kAcceptPauseMs = 50;
constexpr int kAcceptBatch = 4;

PreviewAnswer status(int code)
{
    PreviewAnswer answer;
    answer.status = code;
    return answer;
}

// Only the names this server is reached by on this computer. A page of another site
// that points its own name at 127.0.0.1 (DNS rebinding) sends that name and is refused,
// so it cannot read the project's files.
bool hostAllowed(const std::optional<QByteArray> &host, quint16 port)
{
    if (!host)
        return false;
    const QByteArray value = host->toLower();
    const QByteArray suffix = ':' + QByteArray::number(port);
    return value == "127.0.0.1" + suffix || value == "localhost" + suffix;
}

// The path part of the request target, still percent-encoded; none for a target this
// server does not answer. An absolute target names its host itself, which must pass the
// same test as the Host header.
std::optional<QByteArray> targetPath(const QByteArray &target, quint16 port, bool *foreign)
{
    QByteArray path = target;
    if (path.toLower().startsWith("http://")) {
        const qsizetype slash = path.indexOf('/', 7);
        const QByteArray authority = path.mid(7, slash < 0 ? -1 : slash - 7);
        if (!hostAllowed(authority, port)) {
            *foreign = true;
            return std::nullopt;
        }
        path = slash < 0 ? QByteArray() : path.mid(slash);
    } else if (!path.startsWith('/')) {
        return std::nullopt;
    }
    const qsizetype cut = path.indexOf('?');
    if (cut >= 0)
        path.truncate(cut);
    const qsizetype fragment = path.indexOf('#');
    if (fragment >= 0)
        path.truncate(fragment);
    return path;
}

// The relative file path as file-system bytes: "index.html" without segments, else the
// decoded segments joined with "/". Hidden names, a decoded ".." and a segment that
// decodes to a "/", "\" or NUL give none.
std::optional<QByteArray> relativePath(const QByteArray &path)
{
    const QByteArray rest = path.startsWith('/') ? path.mid(1) : path;
    if (rest.isEmpty())
        return QByteArray("index.html");
    QList<QByteArray> segments;
    for (const QByteArray &raw : rest.split('/')) {
        const QByteArray segment = QByteArray::fromPercentEncoding(raw);
        if (segment.startsWith('.') || segment.contains('/') || segment.contains('\\') || segment.contains('\0'))
            return std::nullopt;
        segments.append(segment);
    }
    return segments.join('/');
}

std::optional<QByteArray> realPath(const QByteArray &path)
{
    char buffer[PATH_MAX];
    if (!::realpath(path.constData(), buffer))
        return std::nullopt;
    return QByteArray(buffer);
}

// Opens the file first and then asks the system where the opened file really lies, so a
// link swapped between a check and the read cannot lead outside the project folder.
// Only a regular file inside the resolved folder is given back.
PreviewAnswer openContained(const QString &folder, const QByteArray &relative, bool head)
{
    const QByteArray folderBytes = QFile::encodeName(folder);
    const auto realFolder = realPath(folderBytes);
    if (!realFolder)
        return status(404);
    const QByteArray full = folderBytes + '/' + relative;
    // Non-blocking, so that a named pipe in the folder cannot stall the open.
    const int fd = ::open(full.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        PreviewAnswer missing = status(404);
        missing.outOfDescriptors = errno == EMFILE || errno == ENFILE;
        return missing;
    }
    struct stat info;
    const auto real = realPath("/proc/self/fd/" + QByteArray::number(fd));
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !real
        || !real->startsWith(*realFolder + '/')) {
        ::close(fd);
        return status(404);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    auto file = std::make_shared<QFile>();
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return status(404);
    }
    PreviewAnswer answer;
    answer.status = 200;
    answer.contentType = ProjectPreviewServer::contentType(QFile::decodeName(*real));
    answer.length = info.st_size;
    answer.sendBody = !head;
    if (!head)
        answer.file = std::move(file);
    return answer;
}

} // namespace

PreviewLimits PreviewLimits::forThisProcess()
{
    PreviewLimits limits;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        // Each connection holds its socket and, while answering, its file.
        const rlim_t share = files.rlim_cur / 8;
        limits.maxConnections = int(std::clamp<rlim_t>(share, 4, rlim_t(limits.maxConnections)));
    }
    return limits;
}

int PreviewLimits::drainMs(qint64 length) const
{
    const qint64 mebibytes = (length + (1 << 20) - 1) >> 20;
    return int(std::min<qint64>(INT_MAX, drainBaseMs + mebibytes * drainMsPerMiB));
}

ProjectPreviewServer::ProjectPreviewServer(FolderSource folder, QObject *parent)
    : QObject(parent)
    , _folder(std::move(folder))
    , _limits(PreviewLimits::forThisProcess())
    , _server(new QTcpServer(this))
{
}

ProjectPreviewServer::~ProjectPreviewServer()
{
    close();
}

void ProjectPreviewServer::listen(quint16 port)
{
    if (_server->isListening())
        return;
    if (!_server->listen(QHostAddress(QHostAddress::LocalHost), port))
        throw Failure(busyText());
    _server->pauseAccepting();
    _incoming = new QSocketNotifier(_server->socketDescriptor(), QSocketNotifier::Read, this);
    _incoming->setEnabled(_attached);
    connect(_incoming, &QSocketNotifier::activated, this, &ProjectPreviewServer::takePending);
}

void ProjectPreviewServer::attach()
{
    _attached = true;
    if (_incoming)
        _incoming->setEnabled(true);
    takePending();
}

void ProjectPreviewServer::close()
{
    _attached = false;
    if (QSocketNotifier *incoming = std::exchange(_incoming, nullptr)) {
        incoming->setEnabled(false);
        incoming->deleteLater();
    }
    _server->close();
    const auto connections = _connections;
    _connections.clear();
    for (const auto &connection : connections) {
        if (connection)
            connection->abort();
    }
}

bool ProjectPreviewServer::connectionWaiting(int listener)
{
    pollfd waiter{listener, POLLIN, 0};
    return ::poll(&waiter, 1, 0) > 0;
}

bool ProjectPreviewServer::isListening() const
{
    return _server->isListening();
}

quint16 ProjectPreviewServer::port() const
{
    return _server->isListening() ? _server->serverPort() : 0;
}

QString ProjectPreviewServer::url() const
{
    if (!isListening())
        return {};
    return QStringLiteral("http://127.0.0.1:%1/").arg(port());
}

int ProjectPreviewServer::openConnections() const
{
    int count = 0;
    for (const auto &connection : _connections)
        count += connection ? 1 : 0;
    return count;
}

QString ProjectPreviewServer::busyText()
{
    return QStringLiteral("Адрес проекта занят. Закройте другую копию Тессари и повторите. "
                          "Адрес не меняем, чтобы сохранить доступ к данным браузера.");
}

QString ProjectPreviewServer::noProjectText()
{
    return QStringLiteral("Сначала создайте проект");
}

QString ProjectPreviewServer::noIndexText()
{
    return QStringLiteral("В проекте ещё нет index.html. Попросите Codex создать веб-приложение.");
}

void ProjectPreviewServer::requireIndex(const QString &projectFolder)
{
    if (!QFileInfo::exists(projectFolder + QStringLiteral("/index.html")))
        throw Failure(noIndexText());
}

QByteArray ProjectPreviewServer::contentType(const QString &resolvedPath)
{
    if (resolvedPath.endsWith(QLatin1String(".html")))
        return "text/html; charset=utf-8";
    if (resolvedPath.endsWith(QLatin1String(".js")))
        return "application/javascript; charset=utf-8";
    if (resolvedPath.endsWith(QLatin1String(".css")))
        return "text/css; charset=utf-8";
    if (resolvedPath.endsWith(QLatin1String(".json")))
        return "application/json; charset=utf-8";
    return "application/octet-stream";
}

PreviewAnswer ProjectPreviewServer::answer(const PreviewRequest &request, quint16 port,
                                           const std::optional<QString> &folder)
{
    if (!hostAllowed(request.host, port))
        return status(403);
    if (request.method != "GET" && request.method != "HEAD")
        return status(405);
    bool foreign = false;
    const auto path = targetPath(request.target, port, &foreign);
    if (foreign)
        return status(403);
    if (!folder || !path)
        return status(404);
    const auto relative = relativePath(*path);
    if (!relative)
        return status(404);
    return openContained(*folder, *relative, request.method == "HEAD");
}

// At the limit, or out of descriptors, a connection that has been idle a while (a client
// that stopped reading, or never sent its request) gives way to the one waiting; when
// none has, the waiting one stays queued by the system for a moment. A crowd arriving at
// once thus cannot push out a client that has only just connected.
void ProjectPreviewServer::takePending()
{
    if (!_attached || !_incoming || !_incoming->isEnabled())
        return;
    const int listener = int(_server->socketDescriptor());
    // A few at a time, so the ones just taken read their requests in between.
    for (int taken = 0; taken < kAcceptBatch;) {
        if (openConnections() >= _limits.maxConnections) {
            if (!connectionWaiting(listener))
                return;
            if (!dropIdlest(nullptr, true))
                return pauseAccepting();
        }
        const int descriptor = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (descriptor >= 0) {
            admit(descriptor);
            ++taken;
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        if (!dropIdlest(nullptr, true))
            return pauseAccepting();
    }
}

void ProjectPreviewServer::admit(qintptr descriptor)
{
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        ::close(int(descriptor));
        delete socket;
        return;
    }
    const quint16 port = _server->serverPort();
    auto self = std::make_shared<QPointer<PreviewConnection>>();
    auto handler = [this, port, self](const PreviewRequest &request) {
        PreviewAnswer result = answer(request, port, _folder ? _folder() : std::nullopt);
        // No descriptor left for the file: another connection gives way, and one more try.
        if (result.outOfDescriptors && dropIdlest(*self, false))
            result = answer(request, port, _folder ? _folder() : std::nullopt);
        return result;
    };
    auto *connection = new PreviewConnection(socket, std::move(handler), _limits, this);
    *self = connection;
    connect(connection, &PreviewConnection::finished, this, &ProjectPreviewServer::forget);
    _connections.append(connection);
}

// The waiting connection stays queued and the listening socket stays readable, so
// accepting again at once would spin; accepting rests until a connection may give way or
// a descriptor is free again.
void ProjectPreviewServer::pauseAccepting()
{
    _incoming->setEnabled(false);
    QTimer::singleShot(kAcceptPauseMs, this, [this] {
        if (_attached && _incoming) {
            _incoming->setEnabled(true);
            takePending();
        }
    });
}

// One whose answer is already sent loses nothing; else the one idle longest. A patient
// choice, made for a connection that has not yet asked anything, passes over those that
// came only just now; an impatient one, made for a request that is being answered, not.
bool ProjectPreviewServer::dropIdlest(const PreviewConnection *keep, bool patient)
{
    auto rank = [](const PreviewConnection *connection) {
        return std::make_pair(connection->isDone(), connection->idleMs());
    };
    PreviewConnection *idlest = nullptr;
    for (const auto &connection : std::as_const(_connections)) {
        if (!connection || connection == keep)
            continue;
        if (patient && !connection->isDone() && connection->idleMs() < _limits.yieldAfterIdleMs)
            continue;
        if (!idlest || rank(connection) > rank(idlest))
            idlest = connection;
    }
    if (!idlest)
        return false;
    _connections.removeAll(idlest);
    idlest->abort();
    return true;
}

void ProjectPreviewServer::forget(PreviewConnection *connection)
{
    _connections.removeAll(connection);
}

} // namespace tessary
