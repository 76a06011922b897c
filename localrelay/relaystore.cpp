#include "localrelay/relaystore.h"

#include "common/failure.h"
#include "localrelay/relaylog.h"
#include "localrelay/relayserver.h"

#include <QTimer>
#include <algorithm>
#include <memory>

namespace tessary::localrelay {

RelayStore::RelayStore(const QString &folder, RelayServer &relay, QObject *parent)
    : QObject(parent)
    , _relay(relay)
    , _database(folder)
    , _contents(folder, RelayDatabase::Role::ContentKeeper)
    , _writer(folder)
    , _reader(folder)
{
    moveContents();
    relay.setChangeListener([this](const QString &table, const QString &id) { changed(table, id); });
    // Asked once the route has acted: its answer goes out when `done` is told.
    relay.setCommit([this](const QString &who, bool first, Done done) { keep(who, first, std::move(done)); });
    connect(&_writer, &RelayWriter::done, this, &RelayStore::settle);
}

// A database of the first version holds transfers' contents itself: each is kept in the
// contents' file first, then the table is emptied, with the version, in one transaction.
// A start that stops half-way copies them again.
void RelayStore::moveContents()
{
    if (_database.version() >= RelayDatabase::kSchema)
        return;
    const QString &table = RelayWriter::contentsTable();
    for (const auto &[id, length] : _database.lengths(table)) {
        if (std::optional<QByteArray> body = _database.row(table, id))
            _contents.write({RelayDatabase::Change{table, id, std::move(body)}});
    }
    _database.contentsMoved();
}

RelayStore::~RelayStore()
{
    flush();
}

void RelayStore::define(const QString &table, Row row, Restore restore, Held held)
{
    _tables[table] = Table{std::move(row), std::move(restore), std::move(held)};
}

bool RelayStore::held(const std::pair<QString, QString> &record) const
{
    const Table &table = _tables.at(record.first);
    return !table.held || table.held(record.second);
}

void RelayStore::changed(const QString &table, const QString &id)
{
    if (_restoring || !_tables.count(table))
        return;
    if (_seen.emplace(table, id).second)
        _changed.emplace_back(table, id);
    const QString &who = _relay.acting();
    if (who.isEmpty())
        _byNoOne = true;
    else
        _names.insert(who);
    if (_scheduled)
        return;
    _scheduled = true;
    QTimer::singleShot(0, this, [this] {
        if (_scheduled)
            hand(QString());
    });
}

// The rows are read now, on the relay's thread, from memory (a row's bytes are shared, not
// copied); the writer writes them after the batches handed before. A record whose row is
// not held is left out: reading it back from the database here (a content of megabytes)
// would keep every request waiting, only to write it again as it is.
void RelayStore::hand(const QString &who, bool first)
{
    _scheduled = false;
    std::erase_if(_changed, [this](const std::pair<QString, QString> &record) { return !held(record); });
    if (_changed.empty()) {
        _seen.clear();
        _names.clear();
        _byNoOne = false;
        return;
    }
    Batch batch;
    batch.records = std::exchange(_changed, {});
    _seen.clear();
    batch.names = std::exchange(_names, {});
    if (_byNoOne && who.isEmpty())
        batch.everyone = true;
    else if (!who.isEmpty())
        batch.names.insert(who);
    _byNoOne = false;
    RelayWriter::Changes changes;
    changes.reserve(batch.records.size());
    bool writable = true;
    try {
        for (const auto &[table, id] : batch.records)
            changes.push_back(RelayDatabase::Change{table, id, _tables.at(table).row(id)});
    } catch (const std::exception &failure) {
        // A row that cannot be made is not written: the batch fails as a refused one
        // does, after those before it.
        relayLog(QStringLiteral("изменение не сохранено: ") + failureText(failure));
        changes.clear();
        writable = false;
    }
    batch.epoch = _epoch;
    batch.number = _writer.write(std::move(changes), _epoch, RelayWriter::Owners{batch.names, batch.everyone, first && !batch.everyone},
                                 writable);
    _pending.push_back(std::move(batch));
}

// A batch no one made may be written before batches of others made before it (see
// RelayWriter): what `who` waits for is its own newest batch and the newest no one made,
// each of which is written after the earlier ones of its kind. Without `who`, the newest.
std::vector<RelayStore::Batch *> RelayStore::newestOf(const QString &who)
{
    std::vector<Batch *> found;
    Batch *own = nullptr;
    Batch *noOnes = nullptr;
    for (auto batch = _pending.rbegin(); batch != _pending.rend(); ++batch) {
        if (who.isEmpty()) {
            found.push_back(&*batch);
            return found;
        }
        if (!own && batch->names.count(who))
            own = &*batch;
        if (!noOnes && batch->everyone)
            noOnes = &*batch;
    }
    for (Batch *each : {own, noOnes}) {
        if (each && std::find(found.begin(), found.end(), each) == found.end())
            found.push_back(each);
    }
    return found;
}

// `done` is told once every batch waited for is kept, or as soon as one of them fails.
void RelayStore::keep(const QString &who, bool first, Done done)
{
    hand(who, first);
    if (!done)
        return;
    const std::vector<Batch *> waited = newestOf(who);
    if (waited.empty()) {
        done(true);
        return;
    }
    if (waited.size() == 1) {
        waited.front()->waiting.push_back(std::move(done));
        return;
    }
    auto left = std::make_shared<std::pair<std::size_t, Done>>(waited.size(), std::move(done));
    for (Batch *batch : waited) {
        batch->waiting.push_back([left](bool kept) {
            if (!left->second)
                return;
            if (!kept || --left->first == 0)
                std::exchange(left->second, nullptr)(kept);
        });
    }
}

bool RelayStore::flush()
{
    hand(QString());
    _writer.finish();
    return settle();
}

bool RelayStore::settle()
{
    bool kept = true;
    for (const RelayWriter::Result &result : _writer.take()) {
        const auto found = std::find_if(_pending.begin(), _pending.end(),
                                        [&](const Batch &batch) { return batch.number == result.number; });
        // Failed already, with the first failure of its epoch.
        if (found == _pending.end()) {
            kept = kept && result.kept;
            continue;
        }
        if (!result.kept) {
            kept = false;
            fail();
            continue;
        }
        std::vector<Done> waiting = std::move(found->waiting);
        _pending.erase(found);
        for (Done &each : waiting)
            each(true);
    }
    return kept;
}

// Every batch still waiting was made from memory that held the failed one's changes (or
// was handed before it and left for after it): the writer refuses them all, and their
// records are read back now, as the database holds them (every batch it kept was said
// before this failure). What changed meanwhile and was not handed yet is handed on as it
// is.
void RelayStore::fail()
{
    ++_epoch;
    std::vector<std::pair<QString, QString>> records;
    std::set<std::pair<QString, QString>> seen;
    std::vector<Done> waiting;
    for (auto batch = _pending.begin(); batch != _pending.end(); ++batch) {
        for (const auto &record : batch->records) {
            if (seen.insert(record).second)
                records.push_back(record);
        }
        for (Done &each : batch->waiting)
            waiting.push_back(std::move(each));
    }
    _pending.clear();
    restore(records);
    for (Done &each : waiting)
        each(false);
}

void RelayStore::restore(const std::vector<std::pair<QString, QString>> &records)
{
    _restoring = true;
    std::vector<std::pair<QString, QString>> unread;
    for (const auto &[table, id] : records) {
        if (!_tables.count(table))
            continue;
        try {
            _tables.at(table).restore(id, _database.row(table, id));
        } catch (const std::exception &failure) {
            relayLog(QStringLiteral("запись %1 «%2» не прочитана заново: %3").arg(table, id, failureText(failure)));
            unread.emplace_back(table, id);
        }
    }
    _restoring = false;
    // Written again with the next batch, not at once: a database that reads nothing would
    // otherwise be asked in a loop.
    for (const auto &each : unread) {
        if (_seen.insert(each).second)
            _changed.push_back(each);
    }
    if (!unread.empty())
        _byNoOne = true;
}

} // namespace tessary::localrelay
