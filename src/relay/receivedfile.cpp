/*
 * Receives one file into a ".part" file and gives it the target name once its content is verified.
 * The order is prepare(), write() for each chunk, then finish(); when prepare() returns true no
 * descriptor is open and the other two must not be called. The destructor runs discard(), so
 * leaving early, also through an exception, cleans up.
 */
#include "common/filedigest.h"
#include "relay/receivedfile.h"

#include "common/failure.h"
#include "common/statefile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace tessary {
namespace {

const QString nameTaken = QStringLiteral("Файл с таким именем уже существует. Он не перезаписан.");

} // namespace

ReceivedFile::ReceivedFile(QString folder, QString name, qint64 expectedSize, QString expectedSha256)
    : _folder(std::move(folder))
    , _target(_folder + QLatin1Char('/') + name)
    , _part(_target + QStringLiteral(".part"))
    , _expectedSize(expectedSize)
    , _expectedSha256(std::move(expectedSha256))
{
}

ReceivedFile::~ReceivedFile()
{
    discard();
}

bool ReceivedFile::matches(const QString &path) const
{
    const QFileInfo info(path);
    return info.isFile() && info.size() == _expectedSize && FileDigest::sha256HexOfFile(path) == _expectedSha256;
}

bool ReceivedFile::prepare()
{
    QDir().mkpath(_folder);
    if (StateFile::isSymlink(_folder))
        throw Failure(QStringLiteral("Каталог не должен быть ссылкой"));
    if (StateFile::isSymlink(_target) || StateFile::isSymlink(_part))
        throw Failure(QStringLiteral("Файл не должен быть ссылкой"));
    if (StateFile::exists(_target)) {
        if (matches(_target))
            return true;
        throw Failure(nameTaken);
    }
    // O_TRUNC drops what an earlier attempt left, so a download starts from zero. O_NOFOLLOW
    // covers a link placed after the check above.
    _fd = ::open(QFile::encodeName(_part).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (_fd < 0)
        throw Failure(QStringLiteral("Не удалось сохранить файл"));
    _created = true;
    return false;
}

void ReceivedFile::write(const QByteArray &chunk)
{
    // Tested before any byte is written: with 100 expected and 90 written, a chunk of 10 passes
    // and one of 11 throws. Too few bytes are noticed only in finish().
    if (_written + chunk.size() > _expectedSize)
        throw Failure(QStringLiteral("Превышен размер файла"));
    qint64 done = 0;
    while (done < chunk.size()) {
        const ssize_t count = ::write(_fd, chunk.constData() + done, size_t(chunk.size() - done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            throw Failure(QStringLiteral("Не удалось сохранить файл"));
        done += count;
    }
    _written += chunk.size();
}

void ReceivedFile::finish()
{
    if (::fsync(_fd) != 0 || ::close(_fd) != 0) {
        _fd = -1;
        throw Failure(QStringLiteral("Не удалось сохранить файл"));
    }
    _fd = -1;
    if (!matches(_part))
        throw Failure(QStringLiteral("Проверка SHA-256 не пройдена"));
    // No replace: a file that took the name meanwhile stays as it is.
    const QByteArray from = QFile::encodeName(_part);
    const QByteArray to = QFile::encodeName(_target);
    // The check in prepare() may be out of date by now. The kernel tests and renames in one step,
    // and EEXIST tells a taken name from other errors.
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) != 0)
        throw Failure(errno == EEXIST ? nameTaken : QStringLiteral("Не удалось сохранить файл"));
}

void ReceivedFile::discard()
{
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
    // After a successful finish() the part has been renamed, so there is nothing left to unlink.
    if (_created && StateFile::exists(_part))
        ::unlink(QFile::encodeName(_part).constData());
}

} // namespace tessary
