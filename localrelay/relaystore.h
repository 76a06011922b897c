#pragma once

#include "localrelay/contentreader.h"
#include "localrelay/relaydatabase.h"
#include "localrelay/relaywriter.h"

#include <QObject>
#include <QString>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace tessary::localrelay {

class RelayServer;

// What the relay keeps, written through to its database: the route families keep their
// records in memory and say at each change which record changed (RelayServer::changed);
// the store then reads those rows, and only those, at the end of the request's turn and
// hands them to the writer (RelayWriter), which writes them in one transaction on its own
// thread; the request is answered once they are kept (and, for a change no request made,
// such as a host's frame, they are handed at the next turn of the event loop). A change
// so costs the relay's thread the rows it touched, whatever the relay holds, and never a
// commit.
//
// Each batch carries whose requests made it: the account ("network:<id>") of a request
// with a session or of a host's channel, else the user of the computer ("user:<uid>");
// a change no one made (a timer's) is everyone's. A request waits for the newest batches
// not yet kept that carry its own name and everyone's, whether it changed anything or
// not: it never answers from memory that holds a change of its own that may still be
// lost, while another's pending write keeps it waiting for nothing. Everyone's batches are
// written before other owners' held ones (a transfer's content being written): they keep
// no request waiting behind another's content.
//
// A transaction the database refuses (its write lock held by another program, a full
// disk) keeps nothing, and neither does the relay: that batch and every batch not yet
// written fail, each record they touched is read back as the database still holds it,
// so that memory never answers for what was not kept, and their requests are answered as
// failures.
class RelayStore : public QObject
{
    Q_OBJECT
public:
    // A record's current row by its id, as it is to be written; none: it is gone.
    using Row = std::function<std::optional<QByteArray>(const QString &id)>;
    // Puts a record back as the database holds it (none: it has no row).
    using Restore = std::function<void(const QString &id, const std::optional<QByteArray> &kept)>;
    // Told whether what a request waited for was kept.
    using Done = std::function<void(bool kept)>;
    // Whether a record's row is held in memory. One that is not is as the database holds
    // it already (a transfer's content kept before a restart, or put back after a refused
    // write): a change of it writes nothing, and its row is not asked for.
    using Held = std::function<bool(const QString &id)>;

    RelayStore(const QString &folder, RelayServer &relay, QObject *parent = nullptr);
    // Writes what waits before it ends.
    ~RelayStore() override;

    // The connections of the relay's thread: for reading.
    RelayDatabase &database() { return _database; }
    RelayDatabase &contents() { return _contents; }
    // Reads contents off the relay's thread: those asked for after a restart.
    ContentReader &reader() { return _reader; }
    // How the table's rows are read from the families and put back into them; without
    // `held`, every row is.
    void define(const QString &table, Row row, Restore restore, Held held = {});
    // The record changed (or went), by whoever the relay says acts now; handed with the
    // next batch.
    void changed(const QString &table, const QString &id);
    // Hands what changed as `who`'s batch (changes no one made are `who`'s too; empty:
    // everyone's), and calls `done` once the newest batches of `who` and of everyone are
    // kept, or one failed: at once when none waits.
    // `first`: the batch goes before the others' that wait with it (see RelayWriter).
    void keep(const QString &who, bool first, Done done);
    // Hands what changed and waits until everything handed is written; false when any of
    // it was refused (then said on the log, and the records are as the database holds
    // them). For the start and the end of the relay.
    bool flush();
    std::size_t waiting() const { return _changed.size(); }

private:
    struct Batch
    {
        quint64 number = 0;
        quint64 epoch = 0;
        std::vector<std::pair<QString, QString>> records;
        std::set<QString> names;
        bool everyone = false;
        std::vector<Done> waiting;
    };
    void hand(const QString &who, bool first = false);
    bool held(const std::pair<QString, QString> &record) const;
    std::vector<Batch *> newestOf(const QString &who);
    // Takes the writer's results: returns whether all were kept.
    bool settle();
    void fail();
    void restore(const std::vector<std::pair<QString, QString>> &records);
    void moveContents();

    struct Table
    {
        Row row;
        Restore restore;
        Held held;
    };
    RelayServer &_relay;
    RelayDatabase _database;
    RelayDatabase _contents;
    RelayWriter _writer;
    ContentReader _reader;
    std::map<QString, Table> _tables;
    std::vector<std::pair<QString, QString>> _changed;   // in the order they changed
    std::set<std::pair<QString, QString>> _seen;
    std::set<QString> _names;   // who made the changes not yet handed
    bool _byNoOne = false;      // some of them were made by no one
    std::deque<Batch> _pending; // handed, not yet written, in order
    quint64 _epoch = 0;
    bool _scheduled = false;
    bool _restoring = false;
};

} // namespace tessary::localrelay
