#pragma once

#include "localrelay/workershares.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tessary::localrelay {

class RelayDatabase;

// Reads transfers' contents from the contents' file (see RelayDatabase) off the relay's
// thread, each worker thread with a connection of its own: a content of megabytes asked
// for after a restart keeps no other request waiting. The threads take the users' queued
// reads in turn (WorkerShares), one always left to the user kept apart (the relay's owner),
// so that a user who asks for many contents waits behind its own reads only. What one user
// may have queued or being read is bounded, and so is what all the others may together
// (the user kept apart is bounded by its own share only): a read past that is refused,
// since a client that asks and leaves at once would otherwise queue reads without end.
class ContentReader : public QObject
{
    Q_OBJECT
public:
    struct Bounds
    {
        int perUser = 8;
        int others = 64;   // of all users but the one kept apart
        int threads = 2;
    };
    // The content's bytes, or none when it is not kept; `read` is false when the file
    // could not be read (said on the log).
    using Done = std::function<void(std::optional<QByteArray> content, bool read)>;

    // Opens the readers' connections (the contents' keeper must be open); throws Failure.
    ContentReader(const QString &folder, Bounds bounds, QObject *parent = nullptr);
    explicit ContentReader(const QString &folder, QObject *parent = nullptr)
        : ContentReader(folder, Bounds{}, parent)
    {
    }
    // Drops what is queued; waits for the reads under way.
    ~ContentReader() override;

    // The user whose reads keep a thread of their own; set before the first read.
    void setApart(const QString &user);
    // Queues the read of the content `id` for `user`; `done` is called on this object's
    // thread. False (and `done` never called) when the user's share or the others' is full.
    bool read(const QString &user, const QString &id, Done done);

private:
    struct Job
    {
        QString id;
        Done done;
    };
    void work(RelayDatabase &database);
    bool next(QString &user, Job &job);
    void finished(const QString &user);

    Bounds _bounds;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::map<QString, std::deque<Job>> _queued;
    std::map<QString, int> _held;   // queued and being read, by user
    int _others = 0;                // of them, of the users not kept apart
    QString _apart;
    WorkerShares _shares;
    bool _stopping = false;
    std::vector<std::unique_ptr<RelayDatabase>> _databases;   // one a thread, that thread's alone
    std::vector<std::thread> _threads;
};

} // namespace tessary::localrelay
