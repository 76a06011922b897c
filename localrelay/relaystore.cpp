#include "localrelay/relaystore.h"

#include "common/failure.h"
#include "localrelay/relaylog.h"
#include "localrelay/relayserver.h"

#include <QTimer>

namespace tessary::localrelay {

RelayStore::RelayStore(const QString &folder, RelayServer &relay, QObject *parent)
    : QObject(parent)
    , _database(folder)
{
    relay.setChangeListener([this](const QString &table, const QString &id) { changed(table, id); });
    // Asked once the route has acted and before its answer is sent.
    relay.setCommit([this] { return flush(); });
}

void RelayStore::define(const QString &table, Row row, Restore restore)
{
    _tables[table] = Table{std::move(row), std::move(restore)};
}

void RelayStore::changed(const QString &table, const QString &id)
{
    if (_restoring || !_tables.count(table))
        return;
    if (_seen.emplace(table, id).second)
        _changed.emplace_back(table, id);
    if (_scheduled)
        return;
    _scheduled = true;
    QTimer::singleShot(0, this, [this] {
        if (_scheduled)
            flush();
    });
}

bool RelayStore::flush()
{
    _scheduled = false;
    if (_changed.empty())
        return true;
    const std::vector<std::pair<QString, QString>> records = std::move(_changed);
    _changed.clear();
    _seen.clear();
    try {
        std::vector<RelayDatabase::Change> changes;
        changes.reserve(records.size());
        for (const auto &[table, id] : records)
            changes.push_back(RelayDatabase::Change{table, id, _tables.at(table).row(id)});
        _database.write(changes);
        return true;
    } catch (const std::exception &failure) {
        relayLog(QStringLiteral("изменение не сохранено: ") + failureText(failure));
    }
    restore(records);
    return false;
}

void RelayStore::restore(const std::vector<std::pair<QString, QString>> &records)
{
    _restoring = true;
    std::vector<std::pair<QString, QString>> unread;
    for (const auto &[table, id] : records) {
        try {
            _tables.at(table).restore(id, _database.row(table, id));
        } catch (const std::exception &failure) {
            relayLog(QStringLiteral("запись %1 «%2» не прочитана заново: %3").arg(table, id, failureText(failure)));
            unread.emplace_back(table, id);
        }
    }
    _restoring = false;
    // Written again with the next request's flush, not at once: a database that reads
    // nothing would otherwise be asked in a loop.
    for (const auto &each : unread) {
        if (_seen.insert(each).second)
            _changed.push_back(each);
    }
}

} // namespace tessary::localrelay
