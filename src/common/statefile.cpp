/*
 * Reads, rewrites and replaces whole files while refusing links, and turns system errors into
 * Failure with Russian text. The replace calls fill a temporary file, sync it and rename it over
 * the target; the rewrite calls empty the target itself and write into it. Apart from
 * replacePrivate, which opens its own temporary file, they go through openForRewrite. The
 * descriptor then passes to writeAndSync, which closes it on success and on failure alike.
 */
#include "common/statefile.h"

#include "common/childprocess.h"
#include "common/failure.h"
#include "common/json.h"
#include "common/regularfile.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary {

namespace {

// Reads errno, so it must run before close or any other call that could change it.
QString writeFailure(const QString &path)
{
    return QStringLiteral("Не удалось записать файл %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
}

// A size as a person reads it: whole mebibytes or kibibytes where the limit is one.
QString sizeText(qint64 bytes)
{
    // One and a half mebibytes, 1572864, is no whole number of them and comes out as 1536
    // kibibytes; 1000 matches neither unit and is given in bytes.
    if (bytes >= StateFile::MiB && bytes % StateFile::MiB == 0)
        return QStringLiteral("%1 МБ").arg(bytes / StateFile::MiB);
    if (bytes >= StateFile::KiB && bytes % StateFile::KiB == 0)
        return QStringLiteral("%1 КБ").arg(bytes / StateFile::KiB);
    return QStringLiteral("%1 байт").arg(bytes);
}

QString notRegularReadText(const QString &path)
{
    return QStringLiteral("Не удалось прочитать файл %1: это не обычный файл").arg(path);
}

QString notRegularWriteText(const QString &path)
{
    return QStringLiteral("Не удалось записать файл %1: на его месте не обычный файл").arg(path);
}

QString tooLargeText(const QString &path, qint64 maxBytes)
{
    return QStringLiteral("Не удалось прочитать файл %1: он больше допустимых %2").arg(path, sizeText(maxBytes));
}

} // namespace

bool StateFile::exists(const QString &path)
{
    struct stat info {};
    // lstat does not follow links, so a link whose target is gone still counts as existing.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

bool StateFile::isSymlink(const QString &path)
{
    struct stat info {};
    // A path that cannot be looked at counts as no link, which lets refuseSymlink pass a file that
    // has yet to be created.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return S_ISLNK(info.st_mode);
}

void StateFile::refuseSymlink(const QString &path, const QString &message)
{
    if (isSymlink(path))
        throw Failure(message);
}

int StateFile::openNoFollow(const QString &path, int flags, int mode)
{
    // O_NOFOLLOW covers the last name of the path, not the folders before it. `mode` matters only
    // together with O_CREAT, and the umask can take bits off it.
    return ::open(QFile::encodeName(path).constData(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

std::optional<QByteArray> StateFile::read(const QString &path, const QString &linkMessage, qint64 maxBytes)
{
    RegularFileRead file = readRegularFile(QFile::encodeName(path).toStdString(), maxBytes);
    switch (file.outcome) {
    case RegularFileRead::Outcome::Read:
        return QByteArray::fromStdString(file.bytes);
    case RegularFileRead::Outcome::Missing:
        // A missing file gives none, while an empty one gives an empty array, so callers can tell
        // the two apart.
        return std::nullopt;
    case RegularFileRead::Outcome::Link:
        throw Failure(linkMessage);
    case RegularFileRead::Outcome::NotRegular:
        throw Failure(notRegularReadText(path));
    case RegularFileRead::Outcome::TooLarge:
        throw Failure(tooLargeText(path, maxBytes));
    case RegularFileRead::Outcome::Failed:
        // Goes on to the throw below, which uses the stored file.error because errno may have
        // changed since the read.
        break;
    }
    throw Failure(QStringLiteral("Не удалось прочитать файл %1: %2")
                      .arg(path, QString::fromLocal8Bit(std::strerror(file.error))));
}

QString StateFile::notJsonText(const QString &path)
{
    return QStringLiteral("Неверный JSON в файле %1").arg(path);
}

void StateFile::writeAndSync(int fd, const QByteArray &bytes, const QString &path)
{
    // write may take fewer bytes than offered: if 60 of 100 are taken, the next turn starts at
    // offset 60 with 40 left.
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            const QString message = writeFailure(path);
            ::close(fd);
            throw Failure(message);
        }
        written += count;
    }
    // The data must reach the disk before a caller renames the file; otherwise a crash could leave
    // the final name on incomplete contents.
    if (::fsync(fd) != 0) {
        const QString message = writeFailure(path);
        ::close(fd);
        throw Failure(message);
    }
    ::close(fd);
}

// Gives an empty regular file open for writing, which the caller must close. The open carries no
// O_TRUNC: old contents go only at ftruncate, once the type is checked and the mode narrowed.
int StateFile::openForRewrite(const QString &path, bool ownerOnly, const QString &linkMessage)
{
    // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a reader for ever;
    // without one the open fails with ENXIO, with one the type check below refuses it.
    const int fd = openNoFollow(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, ownerOnly ? 0600 : 0644);
    if (fd < 0) {
        if (errno == ELOOP)
            throw Failure(linkMessage);
        if (errno == ENXIO || errno == EISDIR)
            throw Failure(notRegularWriteText(path));
        throw Failure(writeFailure(path));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw Failure(notRegularWriteText(path));
    }
    // Owner-only before the first byte; a file left readable by an older version is
    // narrowed here too.
    if ((ownerOnly && ::fchmod(fd, 0600) != 0) || ::ftruncate(fd, 0) != 0) {
        const QString message = writeFailure(path);
        ::close(fd);
        throw Failure(message);
    }
    return fd;
}

void StateFile::replaceWith(const QString &path, const QByteArray &bytes, const QString &linkMessage,
                            const QString &tmpSuffix, bool ownerOnly)
{
    // `tmpSuffix` must not be empty, or the temporary file would be the target itself and be
    // emptied in place.
    const QString temporary = path + tmpSuffix;
    refuseSymlink(path, linkMessage);
    refuseSymlink(temporary, linkMessage);
    // A temporary file left by an earlier run is reused, since openForRewrite empties it. A
    // failure up to this point leaves `path` as it was.
    writeAndSync(openForRewrite(temporary, ownerOnly, linkMessage), bytes, temporary);
    // rename swaps the name in one step, so a reader finds either the old file or the complete new
    // one.
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) != 0)
        throw Failure(writeFailure(path));
}

void StateFile::replace(const QString &path, const QByteArray &bytes, const QString &linkMessage,
                        const QString &tmpSuffix)
{
    replaceWith(path, bytes, linkMessage, tmpSuffix, false);
}

void StateFile::replaceOwnerOnly(const QString &path, const QByteArray &bytes, const QString &linkMessage,
                                 const QString &tmpSuffix)
{
    replaceWith(path, bytes, linkMessage, tmpSuffix, true);
}

// The arguments are taken by value because they are still needed after the coroutine has been
// suspended, when a caller's references might be gone.
QCoro::Task<> StateFile::replacePrivate(QString path, QByteArray bytes, QString linkMessage, QString chmodMessage,
                                        QString tmpSuffix)
{
    const QString temporary = path + tmpSuffix;
    refuseSymlink(path, linkMessage);
    refuseSymlink(temporary, linkMessage);
    ::unlink(QFile::encodeName(temporary).constData());
    // O_EXCL insists on a new file: anything that took the name after the unlink gives EEXIST and
    // is refused.
    const int created = openNoFollow(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (created < 0)
        throw Failure(errno == EEXIST || errno == ELOOP ? linkMessage : writeFailure(temporary));
    ::close(created);
    // The file is still empty while chmod runs, so no content is stored before the mode is
    // confirmed.
    if (co_await chmod(QStringLiteral("600"), temporary) != 0)
        throw Failure(chmodMessage);
    // The name may have changed hands during the wait, so it is checked again.
    refuseSymlink(temporary, linkMessage);
    // Without O_CREAT, a temporary file that vanished meanwhile is an error, not a new file with
    // another mode.
    const int fd = openNoFollow(temporary, O_WRONLY | O_TRUNC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        throw Failure(errno == ELOOP ? linkMessage : writeFailure(temporary));
    writeAndSync(fd, bytes, temporary);
    // The first check of the target was made before the wait and may no longer hold.
    refuseSymlink(path, linkMessage);
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) != 0)
        throw Failure(writeFailure(path));
}

void StateFile::rewriteInPlace(const QString &path, const QByteArray &bytes, const QString &linkMessage)
{
    refuseSymlink(path, linkMessage);
    // The file keeps its inode, so hard links and descriptors already open see the new contents. A
    // reader can also meet it empty or half written, which the replace calls avoid.
    writeAndSync(openForRewrite(path, false, linkMessage), bytes, path);
}

void StateFile::rewriteOwnerOnly(const QString &path, const QByteArray &bytes, const QString &linkMessage)
{
    refuseSymlink(path, linkMessage);
    writeAndSync(openForRewrite(path, true, linkMessage), bytes, path);
}

// Sorts the present contents by whether they parse: valid JSON is copied to `backupPath`, anything
// else to `damagedPath`. A copy leaves `path` in place, whereas an oversized file is moved away
// from it.
void StateFile::keepBackup(const QString &path, const QString &backupPath, const QString &damagedPath,
                           qint64 maxBytes)
{
    const QString linkMessage = QStringLiteral("Файл не должен быть ссылкой");
    struct stat info {};
    // This must come before read, which throws for a file above the limit.
    if (::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > maxBytes) {
        // Too large to copy through memory; the rename keeps every byte of it.
        refuseSymlink(damagedPath, QStringLiteral("Файл копии не должен быть ссылкой"));
        if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(damagedPath).constData()) != 0)
            throw Failure(writeFailure(damagedPath));
        return;
    }
    const auto current = read(path, linkMessage, maxBytes);
    if (!current)
        return;
    // accept checks the syntax without building a value. An empty file does not parse, so it goes
    // to `damagedPath` and the last good backup stays untouched.
    const bool parses = Json::accept(current->constBegin(), current->constEnd());
    const QString target = parses ? backupPath : damagedPath;
    replaceOwnerOnly(target, *current, QStringLiteral("Файл копии не должен быть ссылкой"));
}

QCoro::Task<int> StateFile::chmod(QString mode, QString path)
{
    // GCC 12 miscompiles braced lists inside coroutines, so the list is built first.
    QStringList arguments;
    arguments << mode << path;
    const ProcessResult result = co_await ChildProcess::run(QStringLiteral("chmod"), arguments, 10000);
    // -1 stands for a program that did not start or ran out of time; replacePrivate treats any
    // result but 0 as a failure.
    co_return result.started && !result.timedOut ? result.exitCode : -1;
}

int StateFile::removeLeftovers(const QString &folder, const QRegularExpression &name)
{
    int removed = 0;
    const QStringList entries = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        // hasMatch also accepts a match in the middle of a name, so the caller must anchor the
        // pattern to spare longer names.
        if (!name.match(entry).hasMatch())
            continue;
        const QByteArray path = QFile::encodeName(QDir(folder).filePath(entry));
        struct stat info {};
        // The listing can include links to files; lstat sees the link itself, so it is left alone.
        // Files that could not be removed are not counted.
        if (::lstat(path.constData(), &info) == 0 && S_ISREG(info.st_mode) && ::unlink(path.constData()) == 0)
            ++removed;
    }
    return removed;
}

void StateFile::ensurePrivateDir(const QString &path)
{
    // mkpath also succeeds for a folder that is already there, so an existing one is narrowed to
    // 0700 as well. Parents created on the way keep their default mode.
    if (!QDir().mkpath(path))
        throw Failure(QStringLiteral("Не удалось создать папку %1").arg(path));
    // The leading :: picks the system call; a plain chmod here would name the member coroutine.
    if (::chmod(QFile::encodeName(path).constData(), 0700) != 0)
        throw Failure(QStringLiteral("Не удалось защитить папку %1").arg(path));
}

} // namespace tessary
