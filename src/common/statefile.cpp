#include "common/statefile.h"

#include "common/childprocess.h"
#include "common/failure.h"
#include "common/json.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary {

namespace {

QString writeFailure(const QString &path)
{
    return QStringLiteral("Не удалось записать файл %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

bool StateFile::exists(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

bool StateFile::isSymlink(const QString &path)
{
    struct stat info {};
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
    return ::open(QFile::encodeName(path).constData(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

std::optional<QByteArray> StateFile::read(const QString &path, const QString &linkMessage)
{
    const int fd = openNoFollow(path, O_RDONLY);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        if (errno == ELOOP)
            throw Failure(linkMessage);
        throw Failure(QStringLiteral("Не удалось прочитать файл %1: %2")
                          .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    }
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            ::close(fd);
            throw Failure(QStringLiteral("Не удалось прочитать файл %1").arg(path));
        }
        if (count == 0)
            break;
        bytes.append(buffer, count);
    }
    ::close(fd);
    return bytes;
}

void StateFile::writeAndSync(int fd, const QByteArray &bytes, const QString &path)
{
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
    if (::fsync(fd) != 0) {
        const QString message = writeFailure(path);
        ::close(fd);
        throw Failure(message);
    }
    ::close(fd);
}

void StateFile::replace(const QString &path, const QByteArray &bytes, const QString &linkMessage,
                        const QString &tmpSuffix)
{
    const QString temporary = path + tmpSuffix;
    refuseSymlink(path, linkMessage);
    refuseSymlink(temporary, linkMessage);
    const int fd = openNoFollow(temporary, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0)
        throw Failure(errno == ELOOP ? linkMessage : writeFailure(temporary));
    writeAndSync(fd, bytes, temporary);
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) != 0)
        throw Failure(writeFailure(path));
}

QCoro::Task<> StateFile::replacePrivate(QString path, QByteArray bytes, QString linkMessage, QString chmodMessage,
                                        QString tmpSuffix)
{
    const QString temporary = path + tmpSuffix;
    refuseSymlink(path, linkMessage);
    refuseSymlink(temporary, linkMessage);
    ::unlink(QFile::encodeName(temporary).constData());
    const int created = openNoFollow(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (created < 0)
        throw Failure(errno == EEXIST || errno == ELOOP ? linkMessage : writeFailure(temporary));
    ::close(created);
    if (co_await chmod(QStringLiteral("600"), temporary) != 0)
        throw Failure(chmodMessage);
    refuseSymlink(temporary, linkMessage);
    const int fd = openNoFollow(temporary, O_WRONLY | O_TRUNC);
    if (fd < 0)
        throw Failure(errno == ELOOP ? linkMessage : writeFailure(temporary));
    writeAndSync(fd, bytes, temporary);
    refuseSymlink(path, linkMessage);
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) != 0)
        throw Failure(writeFailure(path));
}

void StateFile::rewriteInPlace(const QString &path, const QByteArray &bytes, const QString &linkMessage)
{
    refuseSymlink(path, linkMessage);
    const int fd = openNoFollow(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0)
        throw Failure(errno == ELOOP ? linkMessage : writeFailure(path));
    writeAndSync(fd, bytes, path);
}

void StateFile::keepBackup(const QString &path, const QString &backupPath, const QString &damagedPath)
{
    const auto current = read(path, QStringLiteral("Файл не должен быть ссылкой"));
    if (!current)
        return;
    const bool parses = Json::accept(current->constBegin(), current->constEnd());
    const QString target = parses ? backupPath : damagedPath;
    replace(target, *current, QStringLiteral("Файл копии не должен быть ссылкой"));
}

QCoro::Task<int> StateFile::chmod(QString mode, QString path)
{
    // GCC 12 miscompiles braced lists inside coroutines, so the list is built first.
    QStringList arguments;
    arguments << mode << path;
    const ProcessResult result = co_await ChildProcess::run(QStringLiteral("chmod"), arguments, 10000);
    co_return result.started && !result.timedOut ? result.exitCode : -1;
}

void StateFile::ensurePrivateDir(const QString &path)
{
    if (!QDir().mkpath(path))
        throw Failure(QStringLiteral("Не удалось создать папку %1").arg(path));
    if (::chmod(QFile::encodeName(path).constData(), 0700) != 0)
        throw Failure(QStringLiteral("Не удалось защитить папку %1").arg(path));
}

} // namespace tessary
