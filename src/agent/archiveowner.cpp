/*
 * Claims a directory's owner file for a scope, or confirms that it already names that scope.
 * claimArchiveOwner() first refuses a symlink and lets checkExisting() settle the case of a filled
 * file; otherwise it writes and syncs a randomly named candidate, puts it in place and syncs the
 * directory. The file system arbitrates between processes, so the candidate has to be complete
 * before it gets its final name.
 */
#include "agent/archiveowner.h"

#include "common/crypto.h"
#include "common/exactpattern.h"
#include "common/failure.h"
#include "common/failurekinds.h"
#include "common/json.h"
#include "common/statefile.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary {

namespace {

const QString kLinked = QStringLiteral("Некорректная привязка истории");
const QString kOtherNetwork = QStringLiteral("История принадлежит другой сети");
constexpr qint64 kOwnerLimit = 64 * StateFile::KiB;

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

QByteArray nativePath(const QString &path)
{
    return QFile::encodeName(path);
}

// The file's scope check; false when the file is empty (a torn write of an older
// version, which holds no scope and may be claimed).
bool checkExisting(const QString &path, const QString &scope)
{
    const std::optional<QByteArray> bytes = StateFile::read(path, kLinked, kOwnerLimit);
    if (!bytes)
        return false;
    if (bytes->isEmpty())
        return false;
    const Json owner = parseJson(*bytes, QStringLiteral("Файл %1 повреждён").arg(path));
    if (!owner.is_object() || jsonString(owner, "scope") != scope || !owner["scope"].is_string())
        throw FormatFailure(kOtherNetwork);
    return true;
}

// A complete private copy under a name no other writer uses.
QString writeCandidate(const QString &path, const QByteArray &bytes)
{
    const QString candidate = path + QLatin1Char('.') + QString::fromLatin1(crypto::secureRandom(8).toHex())
                              + QStringLiteral(".tmp");
    const int fd = ::open(nativePath(candidate).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw Failure(QStringLiteral("Не удалось записать привязку истории: %1").arg(systemError()));
    bool written = ::fchmod(fd, 0600) == 0;
    for (qsizetype done = 0; written && done < bytes.size();) {
        const ssize_t count = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (count < 0 && errno == EINTR)
            continue;
        // A short write moves done on, so after 40 of 100 bytes the next call starts at byte 40; a
        // count of 0 ends the loop as a failure.
        written = count > 0;
        done += count > 0 ? count : 0;
    }
    written = written && ::fsync(fd) == 0;
    // Read before close() and unlink(), either of which may overwrite errno.
    const QString reason = systemError();
    ::close(fd);
    if (!written) {
        ::unlink(nativePath(candidate).constData());
        throw Failure(QStringLiteral("Не удалось записать привязку истории: %1").arg(reason));
    }
    return candidate;
}

void syncDirectory(const QString &directory)
{
    const int fd = ::open(nativePath(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

void removeArchiveOwnerLeftovers(const QString &directory)
{
    // Has to match the names writeCandidate() makes: 8 random bytes in hex are the 16 digits here.
    static const QRegularExpression candidate
        = exactPattern(QStringLiteral("conversation-source-owner\\.json\\.[0-9a-f]{16}\\.tmp"));
    StateFile::removeLeftovers(directory, candidate);
}

QString archiveOwnerFile(const QString &directory)
{
    return directory + QStringLiteral("/conversation-source-owner.json");
}

QCoro::Task<> ensureArchiveOwner(QString directory, QString scope)
{
    claimArchiveOwner(directory, scope);
    co_return;
}

void claimArchiveOwner(const QString &directory, const QString &scope)
{
    const QString path = archiveOwnerFile(directory);
    if (StateFile::isSymlink(path))
        throw FormatFailure(kLinked);
    // Means torn only once checkExisting() has returned false: a filled file has by then led to a
    // return or a throw, so a file that exists is an empty one.
    const bool torn = StateFile::exists(path);
    if (checkExisting(path, scope))
        return;
    if (!QDir().mkpath(directory))
        throw Failure(QStringLiteral("Не удалось создать папку %1").arg(directory));
    Json owner = Json::object();
    owner["schema"] = 1;
    owner["scope"] = toStd(scope);
    // Nothing here waits, so two passes of this program cannot interleave; another
    // process that writes at the same moment writes its own candidate, and only the first
    // link wins.
    const QString candidate = writeCandidate(path, compactJsonBytes(owner));
    // rename() replaces the empty file, which link() would refuse with EEXIST. With no file there,
    // link() is used because it fails rather than overwrite what another process placed meanwhile.
    int placed = 0;
    if (torn)
        placed = ::rename(nativePath(candidate).constData(), nativePath(path).constData());
    else
        placed = ::link(nativePath(candidate).constData(), nativePath(path).constData());
    const int placeError = errno;
    // After link() the candidate is a second name of the owner file, and after a failure it is a
    // leftover; a rename that worked has already used the name up.
    if (!torn || placed != 0)
        ::unlink(nativePath(candidate).constData());
    if (placed != 0 && placeError != EEXIST)
        throw Failure(QStringLiteral("Не удалось записать привязку истории: %1")
                          .arg(QString::fromLocal8Bit(std::strerror(placeError))));
    syncDirectory(directory);
    // EEXIST from link() means another process won: its file counts if it names the same scope,
    // makes the check throw for a different one, and fails here if it is empty.
    if (placed != 0 && !checkExisting(path, scope))
        throw Failure(QStringLiteral("Не удалось записать привязку истории"));
}

} // namespace tessary
