/*
 * Holds a profile directory for one owner at a time through an exclusive flock on a lock file
 * inside it. acquire() creates and resolves the directory, opens the lock file, checks its type
 * and takes the lock without waiting; a failure at these steps throws and gives no object. The
 * lock then lasts until close() or the destructor, and the file itself stays on disk.
 */
#include "agent/profileownership.h"

#include "common/filepath.h"
#include "common/failure.h"
#include "common/statefile.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

namespace tessary {

namespace {

// Reads errno, so nothing that may change it can run between the failed call and this one.
QString systemFailure(const QString &what, const QString &path)
{
    return QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(errno)));
}

QString resolvedDirectory(const QString &directory)
{
    if (!QDir().mkpath(directory))
        throw Failure(QStringLiteral("Не удалось создать папку %1").arg(directory));
    const std::optional<QString> resolved = filepath::real(directory);
    if (!resolved)
        throw Failure(systemFailure(QStringLiteral("Не удалось открыть папку"), directory));
    return *resolved;
}

} // namespace

QString ProfileOwnership::busyText()
{
    return QStringLiteral("Этот профиль уже открыт другим окном или фоновым узлом. Используйте пульт; второй агент не запущен.");
}

QString ProfileOwnership::linkText()
{
    return QStringLiteral("Небезопасный файл блокировки профиля");
}

ProfileOwnership::ProfileOwnership(int fd, QString directory)
    : _fd(fd)
    , _directory(std::move(directory))
{
}

ProfileOwnership::~ProfileOwnership()
{
    close();
}

std::unique_ptr<ProfileOwnership> ProfileOwnership::acquire(const QString &directory)
{
    const QString resolved = resolvedDirectory(directory);
    const QString lockPath = resolved + QLatin1Char('/') + lockFileName();
    StateFile::refuseSymlink(lockPath, linkText());
    // O_NOFOLLOW: a link planted after the check above is refused by the open itself.
    // O_NONBLOCK: a FIFO in its place fails the open (or the type check) instead of
    // holding the start until something reads from it.
    const int fd = ::open(QFile::encodeName(lockPath).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    const QString notRegular = QStringLiteral("Не удалось открыть файл %1: это не обычный файл").arg(lockPath);
    if (fd < 0) {
        if (errno == ELOOP)
            throw Failure(linkText());
        // A write-only, non-blocking open gives ENXIO for a FIFO without a reader and EISDIR for a
        // directory; a FIFO with a reader does open and is stopped by S_ISREG below.
        if (errno == ENXIO || errno == EISDIR)
            throw Failure(notRegular);
        throw Failure(systemFailure(QStringLiteral("Не удалось открыть файл"), lockPath));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw Failure(notRegular);
    }
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        // close() may overwrite errno, so it is saved here and put back for systemFailure().
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            throw Failure(busyText());
        errno = error;
        throw Failure(systemFailure(QStringLiteral("Не удалось заблокировать файл"), lockPath));
    }
    // From here the object owns fd; the failure branches above close it themselves.
    return std::unique_ptr<ProfileOwnership>(new ProfileOwnership(fd, resolved));
}

// LOCK_UN frees the lock even while a forked child keeps a duplicate descriptor.
void ProfileOwnership::close()
{
    if (_fd < 0)
        return;
    ::flock(_fd, LOCK_UN);
    ::close(_fd);
    // Makes the destructor's call after an explicit close() do nothing, rather than close a reused
    // descriptor number.
    _fd = -1;
}

} // namespace tessary
