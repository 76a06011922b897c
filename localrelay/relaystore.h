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
// records in memory as they always did and say at each change which record changed
// (RelayServer::changed); the store then writes those rows, and only those, in one
// transaction, before the answer of the request that changed them goes out (and, for a
// change no request made, such as a host's frame, at the next turn of the event loop). A
// change so costs the rows it touched, whatever the relay holds.
class RelayStore : public QObject
{
    Q_OBJECT
public:
    // A record's current row by its id, as it is to be written; none: it is gone.
    using Row = std::function<std::optional<QByteArray>(const QString &id)>;

    RelayStore(const QString &folder, RelayServer &relay, QObject *parent = nullptr);

    RelayDatabase &database() { return _database; }
    // How the table's rows are read from the families.
    void define(const QString &table, Row row);
    // The record changed (or went); written with the next flush.
    void changed(const QString &table, const QString &id);
    // Writes what changed since the last flush in one transaction. A failure is said on
    // the standard error (false) and its rows are tried again with the next flush.
    bool flush();
    std::size_t waiting() const { return _changed.size(); }

private:
    RelayDatabase _database;
    std::map<QString, Row> _rows;
    std::vector<std::pair<QString, QString>> _changed;   // in the order they changed
    std::set<std::pair<QString, QString>> _seen;
    bool _scheduled = false;
};

} // namespace tessary::localrelay
