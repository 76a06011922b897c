/*
 * Makes a private copy of a chosen file inside the profile and describes it as an attachment.
 * copy() checks the name and size, prepares the shared folder, makes a fresh folder for this one
 * file, then copies the bytes on a worker thread while the caller waits. The steps depend on that
 * order, since each path is built from the one before. A failed byte copy is removed together with
 * its folder, so a returned attachment names a complete copy.
 */
#include "studio/desktopattachments.h"

#include "common/childprocess.h"
#include "common/crypto.h"
#include "common/failure.h"
#include "common/filepath.h"
#include "common/statefile.h"
#include "relay/fileexchange.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary {

namespace {

// Modes are also set at creation, so a copy is private even when "chmod" fails.
QCoro::Task<> runChmod(QString mode, QStringList paths)
{
    QStringList arguments;
    arguments << mode << paths;
    // Tasks are made in locals first: GCC 12 mishandles temporaries inside a co_await.
    const QString program = QStringLiteral("chmod");
    auto changing = ChildProcess::run(program, arguments, 10000);
    co_await changing;
}

} // namespace

QString DesktopAttachments::folderPath(const QString &profileDirectory)
{
    return profileDirectory + QStringLiteral("/desktop_attachments");
}

QString DesktopAttachments::unusableFileText()
{
    return QStringLiteral("Выберите файл до 25 МиБ с обычным именем");
}

QString DesktopAttachments::preparedFolder(const QString &profileDirectory)
{
    const QString folder = folderPath(profileDirectory);
    // Tested before isDir(), which follows links and would accept a link that leads to a folder
    // elsewhere.
    if (StateFile::isSymlink(folder))
        throw Failure(QStringLiteral("Недопустимая папка вложений"));
    if (!QFileInfo(folder).isDir()) {
        QDir().mkpath(profileDirectory);
        // EEXIST is accepted because the folder may have appeared since the check above; the
        // resolved paths are compared below in either case.
        if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST)
            throw Failure(QStringLiteral("Не удалось создать папку вложений"));
    }
    const auto resolved = filepath::real(folder);
    const auto profile = filepath::real(profileDirectory);
    // The added slash keeps a sibling from matching: with the profile /a/p, the path
    // /a/p2/desktop_attachments starts with "/a/p" but not with "/a/p/".
    if (!resolved || !profile || !resolved->startsWith(*profile + QLatin1Char('/')))
        throw Failure(QStringLiteral("Вложение вне профиля"));
    return *resolved;
}

QString DesktopAttachments::newEntryFolder(const QString &folder)
{
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const QByteArray random = crypto::secureRandom(4);
    quint32 number = 0;
    for (const char byte : random)
        number = (number << 8) | quint8(byte);
    // Keeps 30 of the 32 random bits, so the number lies between 0 and 1073741823. Bytes FF 00 00
    // 01 make 0xFF000001, which becomes 0x3F000001, or 1056964609. An existing folder of that name
    // makes mkdir fail, so two attachments never share one.
    number &= (1u << 30) - 1;
    const QString entry = folder + QLatin1Char('/') + QString::number(micros) + QLatin1Char('-') + QString::number(number);
    if (::mkdir(QFile::encodeName(entry).constData(), 0700) != 0)
        throw Failure(QStringLiteral("Не удалось создать папку вложения: ") + QString::fromLocal8Bit(std::strerror(errno)));
    return entry;
}

void DesktopAttachments::copyBytes(const QString &source, const QString &target)
{
    QFile input(source);
    if (!input.open(QIODevice::ReadOnly))
        throw Failure(QStringLiteral("Не удалось прочитать файл: ") + input.errorString());
    // O_EXCL refuses a name that already exists, so nothing is overwritten, and removing the
    // target after a failure below removes only what this call created.
    const int fd = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw Failure(QStringLiteral("Не удалось создать копию: ") + QString::fromLocal8Bit(std::strerror(errno)));
    qint64 total = 0;
    bool failed = false;
    char buffer[65536];
    for (;;) {
        const qint64 count = input.read(buffer, sizeof buffer);
        if (count < 0) {
            failed = true;
            break;
        }
        if (count == 0)
            break;
        // Counted before writing, so the block that passes the limit is never written. The limit
        // is exactly 400 full buffers: a file of 26214401 bytes fills those, and the next read of
        // one byte ends the loop.
        total += count;
        // The file may have grown since it was checked: the copy keeps to the limit.
        if (total > maxSize)
            break;
        // write() may take only part of the buffer, so the loop goes on from the first unwritten
        // byte; an interrupted call is repeated.
        for (qint64 done = 0; done < count;) {
            const ssize_t written = ::write(fd, buffer + done, size_t(count - done));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                failed = true;
                break;
            }
            done += written;
        }
        if (failed)
            break;
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    // A file that became empty after the first check ends here with a total of 0 and is refused
    // like an oversized one.
    if (failed || !synced || total < 1 || total > maxSize) {
        QFile::remove(target);
        throw Failure(failed || !synced ? QStringLiteral("Не удалось записать копию файла") : unusableFileText());
    }
}

QCoro::Task<ChatAttachment> DesktopAttachments::copy(QString profileDirectory, QString path, QString name)
{
    const QFileInfo chosen(path);
    if (!FileExchange::safeTransferName(name) || !chosen.isFile() || chosen.size() < 1 || chosen.size() > maxSize)
        throw Failure(unusableFileText());
    const QString folder = preparedFolder(profileDirectory);
    const QString entry = newEntryFolder(folder);
    QStringList folders;
    folders << folder << entry;
    auto closingFolders = runChmod(QStringLiteral("700"), folders);
    co_await closingFolders;
    const QString target = entry + QLatin1Char('/') + name;
    // Up to 25 MiB read, written and flushed to the disk: not on the window's thread.
    QFuture<QString> copying = QtConcurrent::run([path, target]() -> QString {
        // The worker reports a failure as text, and an empty string means success; copy() throws
        // it again as a Failure for its own caller.
        try {
            copyBytes(path, target);
            return {};
        } catch (const std::exception &failure) {
            return failureText(failure);
        }
    });
    const QString problem = co_await copying;
    if (!problem.isEmpty()) {
        // rmdir() removes only an empty folder, which works because copyBytes() has already
        // deleted a partial target.
        QDir().rmdir(entry);
        throw Failure(problem);
    }
    QStringList copies;
    copies << target;
    auto closingCopies = runChmod(QStringLiteral("600"), copies);
    co_await closingCopies;
    ChatAttachment attachment;
    attachment.name = name;
    attachment.path = target;
    co_return attachment;
}

} // namespace tessary
