#include "usage/usagejournal.h"

#include "common/failure.h"
#include "usage/usageauditscan.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary::UsageJournal {
namespace {

const QString readFailed = QStringLiteral("Не удалось прочитать журнал сессии");

// Closes the descriptor on every way out.
struct Descriptor
{
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Where the open descriptor really leads, whatever links the path went through.
QString openedPath(int fd)
{
    char target[PATH_MAX + 1];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t length = ::readlink(link.constData(), target, PATH_MAX);
    if (length <= 0)
        return {};
    return QFile::decodeName(QByteArray(target, length));
}

bool insideSessions(const QString &resolved, const QString &home)
{
    for (const char *folder : {"/sessions/", "/archived_sessions/"}) {
        if (resolved.startsWith(home + QLatin1String(folder)))
            return true;
    }
    return false;
}

QByteArray readTail(int fd, qint64 offset, qint64 length)
{
    QByteArray bytes(length, Qt::Uninitialized);
    qint64 done = 0;
    while (done < length) {
        const ssize_t got = ::pread(fd, bytes.data() + done, std::size_t(length - done), off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw Failure(readFailed);
        if (got == 0)
            break;   // the file shrank meanwhile: what is there is read
        done += got;
    }
    bytes.truncate(done);
    return bytes;
}

} // namespace

QString agentHome()
{
    const QString configured = qEnvironmentVariable("CODEX_HOME");
    if (!configured.isEmpty())
        return configured;
    return qEnvironmentVariable("HOME") + QStringLiteral("/.codex");
}

std::optional<Json> audit(const QString &path, const QString &home, const QString &turn)
{
    if (!path.endsWith(QLatin1String(".jsonl")) || QFileInfo(path).isSymLink())
        return std::nullopt;
    const QString resolvedHome = QFileInfo(home).canonicalFilePath();
    if (resolvedHome.isEmpty())
        return std::nullopt;
    Descriptor file;
    file.fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (file.fd < 0) {
        // Not written yet, or a link put in its place since the test above.
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR)
            return std::nullopt;
        throw Failure(readFailed);
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0)
        throw Failure(readFailed);
    // The descriptor is what is read, so it is the descriptor's place that must be inside
    // the agent's session folders, not only the name that led there.
    if (!S_ISREG(info.st_mode) || !insideSessions(openedPath(file.fd), resolvedHome))
        return std::nullopt;
    const qint64 size = info.st_size;
    const qint64 offset = size > window ? size - window : 0;
    const QByteArray text = readTail(file.fd, offset, size - offset);
    return parseUsageAudit(text, turn, offset != 0);
}

} // namespace tessary::UsageJournal
