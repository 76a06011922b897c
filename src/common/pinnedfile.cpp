/*
 * Checks a file either by its recorded digest or by who can write to it. Both matches and
 * isUsersOwn require a canonical path and then open it through openRegular, whose descriptor they
 * must close. matches hashes through that descriptor, while isUsersOwn judges the opened file's
 * status and then climbs the folders.
 */
#include "common/pinnedfile.h"

#include "common/exactpattern.h"
#include "common/filedigest.h"
#include "common/filepath.h"

#include <QFile>
#include <QRegularExpression>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary {

bool PinnedFile::isHexDigest(const Json &value)
{
    static const QRegularExpression pattern = exactPattern(QStringLiteral("[a-f0-9]{64}"));
    return value.is_string() && pattern.match(fromStd(value.get<std::string>())).hasMatch();
}

int PinnedFile::openRegular(const QString &path, struct stat *info)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat seen {};
    // lstat looks at the name itself, so a link fails S_ISREG here instead of being judged by its
    // target.
    if (::lstat(name.constData(), &seen) != 0 || !S_ISREG(seen.st_mode))
        return -1;
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    // The name may pass to another file between lstat and open; equal device and inode numbers
    // show that both calls saw the same one.
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != seen.st_dev
        || opened.st_ino != seen.st_ino) {
        ::close(fd);
        return -1;
    }
    if (info)
        *info = opened;
    return fd;
}

QCoro::Task<bool> PinnedFile::matches(QString path, Json expected, QString readMessage)
{
    // The form is checked first, so the get<std::string>() at the end is sure to meet a string.
    if (!isHexDigest(expected) || !filepath::isCanonical(path))
        co_return false;
    const int fd = openRegular(path);
    if (fd < 0)
        co_return false;
    // The descriptor must stay open until hashing ends, also when it throws.
    const std::shared_ptr<void> closer(nullptr, [fd](void *) { ::close(fd); });
    // GCC 12 destroys temporaries inside a co_await expression twice: the task is a local.
    QCoro::Task<QString> hashing = FileDigest::sha256Hex(fd, std::move(readMessage));
    const QString digest = co_await std::move(hashing);
    co_return digest == fromStd(expected.get<std::string>());
}

namespace {

bool onlyTheUserWrites(const struct stat &info)
{
    // Mode 0644 passes and 0664 fails on the group's write bit.
    return info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

bool PinnedFile::isUsersOwn(const QString &path, const QString &top)
{
    if (!filepath::isCanonical(path))
        return false;
    struct stat info {};
    const int fd = openRegular(path, &info);
    if (fd < 0)
        return false;
    ::close(fd);
    if (!onlyTheUserWrites(info))
        return false;
    const QString last = filepath::normalisedAbsolute(top);
    QString folder = filepath::normalisedAbsolute(path);
    // For /a/b/c with `top` /a this checks /a/b and then /a, so `top` itself is held to the same
    // rule.
    do {
        const QString parent = filepath::lexicalParent(folder);
        // `top` must lie on the way up; reaching the root without it is a wrong call.
        if (parent == folder)
            return false;
        folder = parent;
        struct stat seen {};
        if (::lstat(QFile::encodeName(folder).constData(), &seen) != 0 || !S_ISDIR(seen.st_mode) || !onlyTheUserWrites(seen))
            return false;
    } while (folder != last);
    return true;
}

} // namespace tessary
