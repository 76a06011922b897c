#pragma once

#include "localrelay/relaydatabase.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tessary::localrelay {

// Writes transfers' contents into the contents' file (see RelayDatabase) on a thread and a
// connection of its own: one job a transaction, in the order they were queued, so that a
// content of megabytes keeps no change of the relay's database waiting, nor the relay's
// thread. Each job's outcome is told to `written`, on this thread. The log is copied back
// into the file when nothing waits.
class ContentWriter
{
public:
    using Written = std::function<void(quint64 number, bool kept)>;

    // Opens the writer's connection (the contents' keeper must be open); throws Failure.
    ContentWriter(const QString &folder, Written written);
    // Writes every job queued, then stops.
    ~ContentWriter();
    ContentWriter(const ContentWriter &) = delete;
    ContentWriter &operator=(const ContentWriter &) = delete;

    void write(quint64 number, std::vector<RelayDatabase::Change> changes);

private:
    struct Job
    {
        quint64 number = 0;
        std::vector<RelayDatabase::Change> changes;
    };
    void run();

    std::unique_ptr<RelayDatabase> _database;   // the thread's alone once it runs
    Written _written;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<Job> _queue;
    bool _stopping = false;
    std::thread _thread;
};

} // namespace tessary::localrelay
