#pragma once

#include "localrelay/relaydatabase.h"

#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace tessary::localrelay {

class RelayServer;

// What the relay keeps, written through to its database: the route families keep their
// records in memory and say at each change which record changed (RelayServer::changed);
// the store then writes those rows, and only those, in one transaction, before the answer
// of the request that changed them goes out (and, for a change no request made, such as a
// host's frame, at the next turn of the event loop). A change so costs the rows it
// touched, whatever the relay holds.
//
// A transaction the database refuses (its write lock held by another program, a full
// disk) keeps nothing, and neither does the relay: each record it touched is read back as
// the database still holds it, so that memory never answers for what was not kept, and
// the request is answered as a failure.
class RelayStore : public QObject
{
    Q_OBJECT
public:
    // A record's current row by its id, as it is to be written; none: it is gone.
    using Row = std::function<std::optional<QByteArray>(const QString &id)>;
    // Puts a record back as the database holds it (none: it has no row).
    using Restore = std::function<void(const QString &id, const std::optional<QByteArray> &kept)>;

    RelayStore(const QString &folder, RelayServer &relay, QObject *parent = nullptr);

    RelayDatabase &database() { return _database; }
    // How the table's rows are read from the families and put back into them.
    void define(const QString &table, Row row, Restore restore);
    // The record changed (or went); written with the next flush.
    void changed(const QString &table, const QString &id);
    // Writes what changed since the last flush in one transaction; false when the
    // database refused it (then said on the log, and the records are as the database
    // holds them).
    bool flush();
    std::size_t waiting() const { return _changed.size(); }

private:
    void restore(const std::vector<std::pair<QString, QString>> &records);

    struct Table
    {
        Row row;
        Restore restore;
    };
    RelayDatabase _database;
    std::map<QString, Table> _tables;
    std::vector<std::pair<QString, QString>> _changed;   // in the order they changed
    std::set<std::pair<QString, QString>> _seen;
    bool _scheduled = false;
    bool _restoring = false;
};

} // namespace tessary::localrelay
