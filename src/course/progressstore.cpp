#include "course/progressstore.h"

#include "common/regularfile.h"
#include "common/statefile.h"

#include <QCoroFuture>
#include <QFile>
#include <QtConcurrent/QtConcurrentRun>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary {

namespace {

const QString kLinkText = QStringLiteral("Файл прогресса не должен быть ссылкой");
// Ticks, notes and answers of every lesson; far below this even with long notes.
constexpr qint64 kMaxBytes = 4 * StateFile::MiB;

// The store's paths, copied for a write on a worker thread.
struct ProgressFiles
{
    QString directory;
    QString file;
    QString backup;
    QString damaged;
    QString temporary;
};

ProgressFiles filesOf(const ProgressStore &store)
{
    return {store.directory(), store.filePath(), store.backupPath(), store.damagedPath(), store.temporaryPath()};
}

QString systemFailure(const QString &what, const QString &path, int error)
{
    return QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(error)));
}

// Moves a file the store will not read to `target` without reading it: every byte is
// kept, by its owner only, and the save that follows can replace it.
void moveAside(const QString &path, const QString &target)
{
    StateFile::refuseSymlink(target, kLinkText);
    const QByteArray from = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(from.constData(), &info) == 0 && S_ISREG(info.st_mode)) {
        const int fd = ::open(from.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            ::fchmod(fd, 0600);
            ::close(fd);
        }
    }
    if (::rename(from.constData(), QFile::encodeName(target).constData()) != 0)
        throw Failure(systemFailure(QStringLiteral("Не удалось сохранить файл"), target, errno));
}

// Before a write: a file that parses goes to the backup; one that does not, or that no
// load would read (too large, not a regular file), goes to the damaged copy.
void keepPrevious(const ProgressFiles &files)
{
    const RegularFileRead previous = readRegularFile(QFile::encodeName(files.file).toStdString(), kMaxBytes);
    switch (previous.outcome) {
    case RegularFileRead::Outcome::Missing:
        return;
    case RegularFileRead::Outcome::Link:
        throw Failure(kLinkText);
    case RegularFileRead::Outcome::Failed:
        throw Failure(systemFailure(QStringLiteral("Не удалось прочитать файл"), files.file, previous.error));
    case RegularFileRead::Outcome::TooLarge:
    case RegularFileRead::Outcome::NotRegular:
        moveAside(files.file, files.damaged);
        return;
    case RegularFileRead::Outcome::Read:
        break;
    }
    const QByteArray text = QByteArray::fromStdString(previous.bytes);
    bool parses = true;
    try {
        Progress::parse(text);
    } catch (const ProgressFormatFailure &) {
        parses = false;
    }
    StateFile::replaceOwnerOnly(parses ? files.backup : files.damaged, text, kLinkText);
}

// Runs on a worker thread; gives the failure's text, or nothing once written.
std::optional<QString> writeProgress(const ProgressFiles &files, const QByteArray &bytes)
{
    try {
        StateFile::ensurePrivateDir(files.directory);
        keepPrevious(files);
        StateFile::rewriteOwnerOnly(files.temporary, bytes, kLinkText);
        if (::rename(QFile::encodeName(files.temporary).constData(), QFile::encodeName(files.file).constData()) != 0)
            throw Failure(systemFailure(QStringLiteral("Не удалось сохранить файл"), files.file, errno));
        return std::nullopt;
    } catch (const std::exception &error) {
        return failureText(error);
    }
}

} // namespace

ProgressStore::ProgressStore(QString directory, QObject *parent)
    : QObject(parent)
    , _directory(std::move(directory))
    , _queue(new SaveChain(this))
{
}

ProgressStore::~ProgressStore()
{
    _running.waitForFinished();
    // Nobody is left to hear of a failure here; the next start reads what was written.
    if (_begun != _asked)
        writeProgress(filesOf(*this), _newest);
}

std::optional<Progress> ProgressStore::loadFile(const QString &path) const
{
    try {
        const auto bytes = StateFile::read(path, kLinkText, kMaxBytes);
        if (bytes)
            return Progress::parse(*bytes);
    } catch (const std::exception &) {
        // Damaged or unreadable: the caller falls back; the next save moves it aside.
    }
    return std::nullopt;
}

Progress ProgressStore::load() const
{
    if (auto progress = loadFile(filePath()))
        return *progress;
    if (auto progress = loadFile(backupPath()))
        return *progress;
    return Progress();
}

QCoro::Task<> ProgressStore::save(Progress progress)
{
    // Encoded now, so later changes to the caller's progress do not reach this save.
    const QByteArray bytes = progress.toCompactJson();
    const quint64 number = ++_asked;
    _newest = bytes;
    // Built in locals first: GCC 12 mishandles such temporaries inside a co_await.
    SaveChain::Job job = [this, bytes, number] { return write(bytes, number); };
    QCoro::Task<> saved = _queue->run(std::move(job));
    co_await saved;
}

QCoro::Task<> ProgressStore::write(QByteArray bytes, quint64 number)
{
    // The chain runs this only while the store lives; after the wait below it may be gone.
    _begun = number;
    QFuture<std::optional<QString>> writing = QtConcurrent::run(writeProgress, filesOf(*this), bytes);
    _running = writing;
    const std::optional<QString> failure = co_await writing;
    if (failure)
        throw Failure(*failure);
}

} // namespace tessary
