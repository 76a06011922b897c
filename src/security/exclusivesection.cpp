/*
 * Lets one holder at a time work on a profile. enter() puts its ticket at the tail of the
 * profile's queue, waits for the ticket before it, then locks the file; destroying the returned
 * Turn undoes both. A lock held by another process is not waited for but fails the call.
 */
#include "security/exclusivesection.h"

#include "common/failure.h"

#include <QCoroSignal>
#include <QDir>
#include <QHash>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary {

namespace {

QHash<QString, std::shared_ptr<ExclusiveSection>> &tails()
{
    static QHash<QString, std::shared_ptr<ExclusiveSection>> map;
    return map;
}

QCoro::Task<> waitFor(std::shared_ptr<ExclusiveSection> previous)
{
    // Re-checked every second, so a release between the check and the wait is not missed.
    while (previous && !previous->finished())
        co_await qCoro(previous.get(), &ExclusiveSection::released, std::chrono::seconds(1));
}

} // namespace

void ExclusiveSection::finish()
{
    _finished = true;
    Q_EMIT released();
}

ExclusiveSection::Turn::Turn(std::shared_ptr<ExclusiveSection> ticket)
    : _ticket(std::move(ticket))
{
}

ExclusiveSection::Turn::~Turn()
{
    // Closing drops the flock and must come before finish(): the next turn tries the lock without
    // waiting and would fail if it were still held.
    if (_fd >= 0)
        ::close(_fd);
    _ticket->finish();
}

QCoro::Task<std::unique_ptr<ExclusiveSection::Turn>> ExclusiveSection::enter(QString profileDirectory)
{
    const QString key = QDir(profileDirectory).absolutePath();
    auto ticket = std::make_shared<ExclusiveSection>();
    std::shared_ptr<ExclusiveSection> previous = tails().value(key);
    tails().insert(key, ticket);
    // Made before the wait, so an exception from here on destroys it and finishes the ticket;
    // otherwise everyone queued behind would wait forever.
    auto turn = std::make_unique<Turn>(ticket);
    co_await waitFor(previous);
    turn->lockFile(key);
    co_return turn;
}

void ExclusiveSection::Turn::lockFile(const QString &profileDirectory)
{
    const QByteArray path = QDir(profileDirectory).filePath(QStringLiteral(".remembered-session.lock")).toLocal8Bit();
    struct stat info {};
    if (::lstat(path.constData(), &info) == 0 && !S_ISREG(info.st_mode))
        throw Failure(QStringLiteral("Блокировка профиля требует проверки"));
    _fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (_fd < 0)
        throw Failure(QString::fromLocal8Bit(std::strerror(errno)));
    if (::flock(_fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(_fd);
        // Keeps the destructor from closing the descriptor a second time.
        _fd = -1;
        throw Failure(QString::fromLocal8Bit(std::strerror(error)));
    }
}

} // namespace tessary
