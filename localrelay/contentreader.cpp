/*
 * Runs queued reads of stored contents on worker threads and hands each result back on the
 * object's own thread. read() counts a request against its user and queues it; a worker picks it
 * up in next(), reads the row without the lock, gives the count back in finished() and posts the
 * callback. One mutex guards the queues, the counts and the shares, so the database reads
 * themselves can overlap.
 */
#include "localrelay/contentreader.h"

#include "common/failure.h"
#include "localrelay/relaydatabase.h"
#include "localrelay/relaylog.h"
#include "localrelay/relaywriter.h"

#include <algorithm>

namespace tessary::localrelay {

ContentReader::ContentReader(const QString &folder, Bounds bounds, QObject *parent)
    : QObject(parent)
    , _bounds(bounds)
    , _shares(bounds.threads)
{
    // Every connection is open before a thread starts, so a failure to open one throws while there
    // is no thread to join.
    for (int i = 0; i < _shares.threads(); ++i)
        _databases.push_back(std::make_unique<RelayDatabase>(folder, RelayDatabase::Role::ContentReader));
    for (const std::unique_ptr<RelayDatabase> &database : _databases)
        _threads.emplace_back([this, each = database.get()] { work(*each); });
}

ContentReader::~ContentReader()
{
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    for (std::thread &thread : _threads)
        thread.join();
}

void ContentReader::setApart(const QString &user)
{
    std::lock_guard lock(_mutex);
    _apart = user;
    _shares.setApart(user);
}

bool ContentReader::read(const QString &user, const QString &id, Done done)
{
    {
        std::lock_guard lock(_mutex);
        // The user kept apart skips the common limit but not its own. With the default bounds,
        // eight users holding 8 reads each reach 64 and a ninth is refused its first, while the
        // user kept apart can still hold 8.
        const bool apart = !_apart.isEmpty() && user == _apart;
        const auto held = _held.find(user);
        if ((held != _held.end() && held->second >= _bounds.perUser) || (!apart && _others >= _bounds.others))
            return false;
        ++_held[user];
        _others += apart ? 0 : 1;
        _queued[user].push_back(Job{id, std::move(done)});
    }
    _wake.notify_one();
    return true;
}

bool ContentReader::next(QString &user, Job &job)
{
    std::unique_lock lock(_mutex);
    auto chosen = _queued.end();
    // The lock stays held from the choice to take(), so the iterator found here is still valid
    // there.
    _wake.wait(lock, [&] {
        if (_stopping)
            return true;
        chosen = _shares.next(_queued);
        return chosen != _queued.end();
    });
    if (_stopping)
        return false;
    _shares.take(_queued, chosen, user, job);
    return true;
}

void ContentReader::finished(const QString &user)
{
    {
        std::lock_guard lock(_mutex);
        if (--_held[user] <= 0)
            _held.erase(user);
        // Undoes the sum made in read(), and matches it only while _apart stays the same between
        // the two.
        _others -= (!_apart.isEmpty() && user == _apart) ? 0 : 1;
        _shares.finished(user);
    }
    // A user that waited for its own read under way may go on now.
    _wake.notify_all();
}

void ContentReader::work(RelayDatabase &database)
{
    QString user;
    Job job;
    while (next(user, job)) {
        std::optional<QByteArray> content;
        bool read = true;
        try {
            content = database.row(RelayWriter::contentsTable(), job.id);
        } catch (const std::exception &failure) {
            relayLog(QStringLiteral("содержимое передачи «%1» не прочитано: %2").arg(job.id, failureText(failure)));
            read = false;
        }
        finished(user);
        QMetaObject::invokeMethod(this, [done = std::move(job.done), content = std::move(content), read]() mutable {
            done(std::move(content), read);
        }, Qt::QueuedConnection);
        job = Job();
    }
}

} // namespace tessary::localrelay
