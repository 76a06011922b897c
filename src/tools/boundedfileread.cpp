#include "tools/boundedfileread.h"

#include "common/failure.h"
#include "common/filepath.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary {

namespace {

// What a read on the worker thread hands back: no exception crosses the thread.
struct Outcome
{
    QByteArray bytes;
    QImage image;
    QString failure;
};

class Descriptor
{
public:
    explicit Descriptor(int fd)
        : _fd(fd)
    {
    }
    ~Descriptor()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return _fd; }
    void reset(int fd)
    {
        if (_fd >= 0)
            ::close(_fd);
        _fd = fd;
    }

private:
    int _fd;
};

// At most `limit` + 1 bytes of an open regular file; a larger size, seen before or while
// reading, is `tooLarge`.
Outcome readOpen(int fd, qint64 limit, const BoundedFileRead::Texts &texts)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return {{}, {}, texts.unreadable};
    if (info.st_size > limit)
        return {{}, {}, texts.tooLarge};
    QByteArray bytes;
    bytes.reserve(qsizetype(info.st_size));
    char buffer[65536];
    // Never more than one byte past the limit, whatever the file has become meanwhile.
    while (bytes.size() <= limit) {
        const size_t wanted = size_t(std::min<qint64>(sizeof buffer, limit + 1 - bytes.size()));
        const ssize_t count = ::read(fd, buffer, wanted);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return {{}, {}, texts.unreadable};
        if (count == 0)
            break;
        bytes.append(buffer, count);
    }
    if (bytes.size() > limit)
        return {{}, {}, texts.tooLarge};
    return {bytes, {}, {}};
}

Outcome readChosen(const QString &path, qint64 limit, const BoundedFileRead::Texts &texts)
{
    // O_NONBLOCK: a FIFO chosen by mistake must not hold the worker for ever.
    Descriptor fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0)
        return {{}, {}, texts.unreadable};
    return readOpen(fd.get(), limit, texts);
}

// The part of `path` below `root`, when it lies there (compared without looking at the
// disk); empty when it does not, or names the folder itself.
QString below(const QString &path, const QString &root)
{
    const QString base = filepath::normalisedAbsolute(root);
    const QString candidate = filepath::normalisedAbsolute(QDir(base).filePath(path));
    const QString prefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    return candidate.startsWith(prefix) ? candidate.mid(prefix.size()) : QString();
}

Outcome readConfined(const QString &root, const QString &path, qint64 limit, const BoundedFileRead::Texts &texts)
{
    // The service may name the file under the folder as given or as resolved.
    const std::optional<QString> resolved = filepath::real(root);
    if (!resolved)
        return {{}, {}, texts.unreadable};
    QString relative = below(path, root);
    if (relative.isEmpty())
        relative = below(path, *resolved);
    if (relative.isEmpty())
        return {{}, {}, texts.outside};
    Descriptor fd(::open(QFile::encodeName(*resolved).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return {{}, {}, texts.unreadable};
    const QStringList parts = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (int index = 0; index < parts.size(); ++index) {
        const bool last = index + 1 == parts.size();
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK | O_NOCTTY : O_DIRECTORY);
        const int next = ::openat(fd.get(), QFile::encodeName(parts[index]).constData(), flags);
        if (next < 0)
            return {{}, {}, errno == ELOOP || errno == ENOTDIR ? texts.outside : texts.unreadable};
        fd.reset(next);
    }
    Outcome outcome = readOpen(fd.get(), limit, texts);
    if (outcome.failure.isEmpty()) {
        outcome.image = QImage::fromData(outcome.bytes);
        outcome.bytes.clear();
        if (outcome.image.isNull())
            outcome.failure = texts.unreadable;
    }
    return outcome;
}

Outcome settled(Outcome outcome)
{
    if (!outcome.failure.isEmpty())
        throw Failure(outcome.failure);
    return outcome;
}

} // namespace

QCoro::Task<QByteArray> BoundedFileRead::read(QString path, qint64 limit, Texts texts)
{
    // GCC 12 destroys temporaries inside a co_await expression twice: the future is a local.
    QFuture<Outcome> reading = QtConcurrent::run(readChosen, path, limit, texts);
    Outcome outcome = co_await reading;
    co_return settled(std::move(outcome)).bytes;
}

QCoro::Task<QImage> BoundedFileRead::confinedImage(QString root, QString path, qint64 limit, Texts texts)
{
    QFuture<Outcome> reading = QtConcurrent::run(readConfined, root, path, limit, texts);
    Outcome outcome = co_await reading;
    co_return settled(std::move(outcome)).image;
}

} // namespace tessary
