#pragma once

#include "localrelay/contentwriter.h"
#include "localrelay/relaydatabase.h"

#include <QObject>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tessary::localrelay {

// Writes the relay's changes on a thread of its own, with a connection of its own, so that
// no commit (a transfer's content of megabytes, the sync of the log, copying the log back)
// keeps the relay's thread from answering. Batches are written in the order they came;
// those that came while one was written go together into the next transaction. A batch
// carries the epoch it was made in: once one fails, every later batch of that epoch or an
// earlier one fails unwritten, since it was made from memory that held the failed changes
// (the store reads those records back and starts a new epoch). The log is copied back into
// the file when nothing waits to be written, or once it holds `kLogPages` whatever waits.
//
// A large batch (a transfer's content: on a busy disk, most of a second of writing and
// syncing) would keep every small one behind it waiting: the small batches that depend on
// no batch held back (none of the same account or user, none of the same record, none
// made by everyone) go before the large ones that wait, and the large ones are written
// one a transaction, so that a small one waits for at most the one being written. Each
// account's and user's batches stay in order. A batch made by everyone (a timer's) goes
// before the other owners' held batches too, unless it touches one of their records. The
// owner's small batches go before the others' small ones, on the same terms.
//
// A transfer's content (a row of "transfer_contents") goes to its own file, written by a
// ContentWriter: its batch waits, as a large one does, until the content is kept, and only
// then are the batch's rows (the transfer marked uploaded) written, so that the database
// never names a content that is not kept. A batch whose content failed fails. A content
// removed goes once the batch that removed it is written: until then the transfer that
// names it may still be put back. The content of a batch that failed is removed again.
class RelayWriter : public QObject
{
    Q_OBJECT
public:
    using Changes = std::vector<RelayDatabase::Change>;
    struct Result
    {
        quint64 number = 0;
        bool kept = false;
    };

    // Opens the writer's connection (the keeper's must be open); throws Failure.
    explicit RelayWriter(const QString &folder, QObject *parent = nullptr);
    // Writes everything queued, then stops.
    ~RelayWriter() override;

    // Whose a batch is: names of accounts or users, or everyone's.
    struct Owners
    {
        std::set<QString> names;
        bool everyone = true;
        // The owner's (the user who runs the relay): written before the small batches that
        // wait with it, in a transaction of its own, unless it depends on one of them.
        bool first = false;
    };
    // Queues a batch; its number comes back in `done` with whether it was kept. One that
    // is not `writable` (its rows could not be read) fails in its place, as a refused one.
    quint64 write(Changes changes, quint64 epoch, Owners owners, bool writable = true);
    // Waits until every queued batch was written or failed.
    void finish();
    // The results not yet taken, in the order the batches were queued.
    std::vector<Result> take();

    static constexpr int kLogPages = 16384;
    // The table whose rows are kept in the contents' file.
    static const QString &contentsTable();
    // A batch of this many bytes or more is large.
    static constexpr qint64 kLarge = 1024 * 1024;

Q_SIGNALS:
    // Results wait to be taken.
    void done();

private:
    // Whether a batch's content is kept yet.
    enum class Content
    {
        None,
        Waiting,
        Kept,
        Failed,
    };
    struct Batch
    {
        quint64 number = 0;
        quint64 epoch = 0;
        Changes changes;
        Owners owners;
        bool writable = true;
        qint64 bytes = 0;
        Content content = Content::None;
        std::vector<QString> contents;   // the ids of the contents it writes
        Changes removals;                 // contents it removes
        // Written in a transaction of its own.
        bool alone() const { return bytes >= kLarge || content == Content::Failed; }
    };
    static bool dependsOn(const Batch &later, const Batch &earlier);
    // Whether the two write or remove a row of the same record.
    static bool sameRecord(const Batch &one, const Batch &other);
    void run();
    enum class Pick
    {
        First,
        Small,
        Large,
    };
    // The held batches that may be written now: the owner's, the small ones, or the first
    // large one.
    std::vector<Batch> ready(Pick pick);
    void contentWritten(quint64 number, bool kept);
    void writeGroup(std::vector<Batch> &group);
    void removeContents(const std::vector<Batch> &group, bool kept);
    void report(const std::vector<Batch> &group, bool kept);

    std::unique_ptr<RelayDatabase> _database;   // the thread's alone once it runs
    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _idle;
    std::deque<Batch> _queue;
    std::deque<Batch> _held;   // waiting behind a large batch or a content
    std::vector<Result> _results;
    std::map<quint64, bool> _contentsDone;   // by batch: whether its content was kept
    bool _opened = false;   // a content was written since the writer last looked
    bool _again = false;    // the thread's: held batches may be written now
    bool _writing = false;
    bool _stopping = false;
    bool _failed = false;
    quint64 _failedEpoch = 0;
    quint64 _next = 0;
    std::thread _thread;
    // Last: it stops (writing what it was given) before anything it tells goes.
    ContentWriter _contents;
};

} // namespace tessary::localrelay
