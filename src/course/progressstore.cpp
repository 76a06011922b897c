#include "course/progressstore.h"

#include "common/statefile.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <cstdio>

namespace tessary {

namespace {
const QString kLinkText = QStringLiteral("Файл прогресса не должен быть ссылкой");
// Ticks, notes and answers of every lesson; far below this even with long notes.
constexpr qint64 kMaxBytes = 4 * StateFile::MiB;
}

ProgressStore::ProgressStore(QString directory, QObject *parent)
    : QObject(parent)
    , _directory(std::move(directory))
    , _queue(new SaveChain(this))
{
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
    // Built in a local first: GCC 12 mishandles such temporaries inside a co_await.
    SaveChain::Job job = [this, bytes] { return write(bytes); };
    co_await _queue->run(job);
}

QCoro::Task<> ProgressStore::write(QByteArray bytes)
{
    writeNow(bytes);
    co_return;
}

void ProgressStore::keepPreviousFile() const
{
    const auto previous = StateFile::read(filePath(), kLinkText, kMaxBytes);
    if (!previous)
        return;
    bool parses = true;
    try {
        Progress::parse(*previous);
    } catch (const ProgressFormatFailure &) {
        parses = false;
    }
    StateFile::replace(parses ? backupPath() : damagedPath(), *previous, kLinkText);
}

void ProgressStore::writeNow(const QByteArray &bytes) const
{
    if (!QDir().mkpath(_directory))
        throw Failure(QStringLiteral("Не удалось создать папку %1").arg(_directory));
    keepPreviousFile();
    StateFile::rewriteInPlace(temporaryPath(), bytes, kLinkText);
    if (std::rename(QFile::encodeName(temporaryPath()).constData(), QFile::encodeName(filePath()).constData()) != 0)
        throw Failure(QStringLiteral("Не удалось сохранить файл %1: %2")
                          .arg(filePath(), QString::fromLocal8Bit(std::strerror(errno))));
}

} // namespace tessary
