#include "common/filelease.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary {
namespace {

// Open-file-description locks: unlike the classic record locks they are not lost when the
// process closes another descriptor of the same file, and unlike flock() a look at them
// takes nothing, so a watcher never makes a holder fail.
struct flock wholeFile(short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

int openLeaseFile(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                          0600);
    if (fd < 0)
        return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

FileLease::~FileLease()
{
    release();
}

bool FileLease::share(const QString &path)
{
    return take(path, F_RDLCK);
}

bool FileLease::takeAlone(const QString &path)
{
    return take(path, F_WRLCK);
}

bool FileLease::take(const QString &path, short type)
{
    release();
    const int fd = openLeaseFile(path);
    if (fd < 0)
        return false;
    struct flock lock = wholeFile(type);
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        ::close(fd);
        return false;
    }
    _fd = fd;
    return true;
}

void FileLease::release()
{
    if (_fd >= 0)
        ::close(_fd);
    _fd = -1;
}

bool FileLease::held(const QString &path)
{
    const int fd = openLeaseFile(path);
    if (fd < 0)
        return false;
    // Would a lock of our own alone conflict with anybody's? That is, does anybody hold one.
    struct flock lock = wholeFile(F_WRLCK);
    const bool asked = ::fcntl(fd, F_OFD_GETLK, &lock) == 0;
    ::close(fd);
    return asked && lock.l_type != F_UNLCK;
}

} // namespace tessary
