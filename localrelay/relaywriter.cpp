#include "localrelay/relaywriter.h"

#include "common/failure.h"
#include "localrelay/relaylog.h"

#include <algorithm>
#include <iterator>

namespace tessary::localrelay {

RelayWriter::RelayWriter(const QString &folder, QObject *parent)
    : QObject(parent)
    , _database(std::make_unique<RelayDatabase>(folder, RelayDatabase::Role::Writer))
    , _contents(folder, [this](quint64 number, bool kept) { contentWritten(number, kept); })
{
    _thread = std::thread([this] { run(); });
}

RelayWriter::~RelayWriter()
{
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    _thread.join();
}

const QString &RelayWriter::contentsTable()
{
    static const QString table = QStringLiteral("transfer_contents");
    return table;
}

// A content is handed to its writer at once: it is written while the batches before it
// are.
quint64 RelayWriter::write(Changes changes, quint64 epoch, Owners owners, bool writable)
{
    Batch batch;
    batch.epoch = epoch;
    batch.owners = std::move(owners);
    batch.writable = writable;
    Changes contents;
    for (RelayDatabase::Change &change : changes) {
        if (change.table != contentsTable()) {
            batch.bytes += change.body ? qint64(change.body->size()) : 0;
            batch.changes.push_back(std::move(change));
        } else if (change.body) {
            batch.contents.push_back(change.id);
            contents.push_back(std::move(change));
        } else {
            batch.removals.push_back(std::move(change));
        }
    }
    if (!contents.empty())
        batch.content = Content::Waiting;
    quint64 number = 0;
    {
        std::lock_guard lock(_mutex);
        number = ++_next;
        batch.number = number;
        _queue.push_back(std::move(batch));
    }
    if (!contents.empty())
        _contents.write(number, std::move(contents));
    _wake.notify_all();
    return number;
}

void RelayWriter::contentWritten(quint64 number, bool kept)
{
    // Removals are told too, under no batch's number.
    if (number == 0)
        return;
    {
        std::lock_guard lock(_mutex);
        _contentsDone[number] = kept;
        _opened = true;
    }
    _wake.notify_all();
}

void RelayWriter::finish()
{
    std::unique_lock lock(_mutex);
    _idle.wait(lock, [this] { return _queue.empty() && !_writing; });
}

std::vector<RelayWriter::Result> RelayWriter::take()
{
    std::lock_guard lock(_mutex);
    return std::exchange(_results, {});
}

// A batch no one made (a timer's expiries and clean-ups) may concern any account, so every
// batch made after it waits for it; it waits itself only for the batches that name one of
// its names or touch one of its records, not for every other owner's: held behind a
// transfer's content being written, it would keep every request waiting (each waits for
// the newest batch no one made, see RelayStore).
bool RelayWriter::dependsOn(const Batch &later, const Batch &earlier)
{
    if (earlier.owners.everyone)
        return true;
    for (const QString &name : later.owners.names) {
        if (earlier.owners.names.count(name))
            return true;
    }
    return sameRecord(later, earlier);
}

bool RelayWriter::sameRecord(const Batch &one, const Batch &other)
{
    std::set<std::pair<QString, QString>> records;
    for (const Changes *changes : {&other.changes, &other.removals}) {
        for (const RelayDatabase::Change &change : *changes)
            records.emplace(change.table, change.id);
    }
    for (const QString &id : other.contents)
        records.emplace(contentsTable(), id);
    const auto touched = [&](const QString &table, const QString &id) { return records.count({table, id}) > 0; };
    for (const Changes *changes : {&one.changes, &one.removals}) {
        for (const RelayDatabase::Change &change : *changes) {
            if (touched(change.table, change.id))
                return true;
        }
    }
    return std::any_of(one.contents.begin(), one.contents.end(),
                       [&](const QString &id) { return touched(contentsTable(), id); });
}

// Each round takes what was queued into the held batches, in order, and writes those of
// them that wait for no content and depend on no batch that stays: first the owner's small
// ones, in a transaction of their own (the owner's command then waits for the others' rows
// being written at most, never for those that came with it), then the other small ones
// together, then the first large one (or one whose content failed) alone. A large batch so
// holds back only what came before the round that writes it, and each round writes one; a
// batch whose content is being written holds back only what depends on it. A stop writes
// everything queued first.
void RelayWriter::run()
{
    for (;;) {
        {
            std::unique_lock lock(_mutex);
            _writing = !_held.empty();
            if (!_writing)
                _idle.notify_all();
            _wake.wait(lock, [this] {
                return !_queue.empty() || _opened || _again || (_stopping && _held.empty());
            });
            if (_stopping && _queue.empty() && _held.empty())
                return;
            _writing = true;
            _opened = false;
            while (!_queue.empty()) {
                _held.push_back(std::move(_queue.front()));
                _queue.pop_front();
            }
            for (Batch &batch : _held) {
                const auto done = _contentsDone.find(batch.number);
                if (batch.content != Content::Waiting || done == _contentsDone.end())
                    continue;
                batch.content = done->second ? Content::Kept : Content::Failed;
                _contentsDone.erase(done);
            }
        }
        std::vector<Batch> first = ready(Pick::First);
        writeGroup(first);
        std::vector<Batch> small = ready(Pick::Small);
        writeGroup(small);
        std::vector<Batch> large = ready(Pick::Large);
        // What waited behind it may go next.
        _again = !large.empty();
        writeGroup(large);
        bool waits = false;
        {
            std::lock_guard lock(_mutex);
            waits = !_queue.empty() || !_held.empty();
        }
        if (!waits || _database->logPages() >= kLogPages)
            _database->checkpoint();
    }
}

std::vector<RelayWriter::Batch> RelayWriter::ready(Pick pick)
{
    const bool large = pick == Pick::Large;
    std::vector<Batch> group;
    std::deque<Batch> staying;
    for (Batch &batch : _held) {
        const bool chosen = pick != Pick::First || batch.owners.first;
        const bool goes = chosen && batch.content != Content::Waiting && batch.alone() == large && (!large || group.empty())
            && std::none_of(staying.begin(), staying.end(), [&](const Batch &each) { return dependsOn(batch, each); });
        if (goes)
            group.push_back(std::move(batch));
        else
            staying.push_back(std::move(batch));
    }
    _held = std::move(staying);
    return group;
}

void RelayWriter::writeGroup(std::vector<Batch> &group)
{
    // Made from memory that held a failed change: never written.
    std::vector<Batch> doomed;
    std::erase_if(group, [&](Batch &batch) {
        if (!_failed || batch.epoch > _failedEpoch)
            return false;
        doomed.push_back(std::move(batch));
        return true;
    });
    removeContents(doomed, false);
    report(doomed, false);
    if (group.empty())
        return;
    // A batch whose rows could not be read (or whose content was not kept) fails, and so
    // do those after it; those before it are written.
    const auto unwritable = std::find_if(group.begin(), group.end(), [](const Batch &batch) {
        return !batch.writable || batch.content == Content::Failed;
    });
    std::vector<Batch> refused(std::make_move_iterator(unwritable), std::make_move_iterator(group.end()));
    group.erase(unwritable, group.end());
    Changes all;
    for (const Batch &batch : group)
        all.insert(all.end(), batch.changes.begin(), batch.changes.end());
    bool kept = true;
    if (!group.empty()) {
        try {
            _database->write(all);
        } catch (const std::exception &failure) {
            relayLog(QStringLiteral("изменение не сохранено: ") + failureText(failure));
            kept = false;
        }
    }
    if (!kept)
        refused.insert(refused.begin(), std::make_move_iterator(group.begin()), std::make_move_iterator(group.end()));
    else
        removeContents(group, true);
    if (kept)
        report(group, true);
    if (refused.empty())
        return;
    _failed = true;
    _failedEpoch = std::max(_failedEpoch, refused.back().epoch);
    removeContents(refused, false);
    report(refused, false);
}

// The contents that written batches removed, or that failed ones wrote: no row names them.
void RelayWriter::removeContents(const std::vector<Batch> &group, bool kept)
{
    Changes removals;
    for (const Batch &batch : group) {
        if (kept) {
            removals.insert(removals.end(), batch.removals.begin(), batch.removals.end());
            continue;
        }
        for (const QString &id : batch.contents)
            removals.push_back(RelayDatabase::Change{contentsTable(), id, std::nullopt});
    }
    if (!removals.empty())
        _contents.write(0, std::move(removals));
}

void RelayWriter::report(const std::vector<Batch> &group, bool kept)
{
    if (group.empty())
        return;
    bool first = false;
    {
        std::lock_guard lock(_mutex);
        first = _results.empty();
        for (const Batch &batch : group)
            _results.push_back(Result{batch.number, kept});
    }
    // One call for all the results that gather before the relay's thread takes them.
    if (first)
        QMetaObject::invokeMethod(this, &RelayWriter::done, Qt::QueuedConnection);
}

} // namespace tessary::localrelay
