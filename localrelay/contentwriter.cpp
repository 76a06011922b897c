/*
 * Runs a single thread that takes jobs off a queue and writes each through its own database
 * connection. write() only queues, under the mutex that run() shares with it; the database work is
 * done with that mutex released. A failed write is logged and reported through the callback, and
 * the thread goes on to the next job.
 */
#include "localrelay/contentwriter.h"

#include "common/failure.h"
#include "localrelay/relaylog.h"

namespace tessary::localrelay {

ContentWriter::ContentWriter(const QString &folder, Written written)
    : _database(std::make_unique<RelayDatabase>(folder, RelayDatabase::Role::ContentWriter))
    , _written(std::move(written))
{
    _thread = std::thread([this] { run(); });
}

ContentWriter::~ContentWriter()
{
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    _thread.join();
}

void ContentWriter::write(quint64 number, std::vector<RelayDatabase::Change> changes)
{
    {
        std::lock_guard lock(_mutex);
        _queue.push_back(Job{number, std::move(changes)});
    }
    _wake.notify_all();
}

void ContentWriter::run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(_mutex);
            _wake.wait(lock, [this] { return !_queue.empty() || _stopping; });
            // Tests the queue and not the flag, so that jobs still waiting at shutdown are written
            // before the thread ends.
            if (_queue.empty())
                return;
            job = std::move(_queue.front());
            _queue.pop_front();
        }
        bool kept = true;
        try {
            _database->write(job.changes);
        } catch (const std::exception &failure) {
            relayLog(QStringLiteral("содержимое передачи не сохранено: ") + failureText(failure));
            kept = false;
        }
        // The bytes go as soon as they are kept, not when the next job comes.
        job.changes.clear();
        // The mutex is not held here, so a callback that queues another job through write() does
        // not deadlock.
        _written(job.number, kept);
        bool waits = false;
        {
            std::lock_guard lock(_mutex);
            waits = !_queue.empty();
        }
        if (!waits)
            _database->checkpoint();
    }
}

} // namespace tessary::localrelay
