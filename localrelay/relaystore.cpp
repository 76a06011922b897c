#include "localrelay/relaystore.h"

#include "common/failure.h"
#include "localrelay/relayserver.h"

#include <QTimer>
#include <cstdio>

namespace tessary::localrelay {

RelayStore::RelayStore(const QString &folder, RelayServer &relay, QObject *parent)
    : QObject(parent)
    , _database(folder)
{
    relay.setChangeListener([this](const QString &table, const QString &id) { changed(table, id); });
    // Emitted once the route has acted and before its answer is sent.
    connect(&relay, &RelayServer::requestReceived, this, &RelayStore::flush);
}

void RelayStore::define(const QString &table, Row row)
{
    _rows[table] = std::move(row);
}

void RelayStore::changed(const QString &table, const QString &id)
{
    if (!_rows.count(table))
        return;
    if (_seen.emplace(table, id).second)
        _changed.emplace_back(table, id);
    if (_scheduled)
        return;
    _scheduled = true;
    QTimer::singleShot(0, this, &RelayStore::flush);
}

bool RelayStore::flush()
{
    _scheduled = false;
    if (_changed.empty())
        return true;
    std::vector<RelayDatabase::Change> changes;
    changes.reserve(_changed.size());
    for (const auto &[table, id] : _changed)
        changes.push_back(RelayDatabase::Change{table, id, _rows.at(table)(id)});
    try {
        _database.write(changes);
        _changed.clear();
        _seen.clear();
        return true;
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "tessary-relay: %s\n", failureText(failure).toUtf8().constData());
        return false;
    }
}

} // namespace tessary::localrelay
