#include "localrelay/relaywriter.h"

#include "common/failure.h"
#include "localrelay/relaylog.h"

#include <algorithm>
#include <iterator>

namespace tessary::localrelay {

RelayWriter::RelayWriter(const QString &folder, QObject *parent)
    : QObject(parent)
    , _database(std::make_unique<RelayDatabase>(folder, RelayDatabase::Role::Writer))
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

quint64 RelayWriter::write(Changes changes, quint64 epoch, Owners owners, bool writable)
{
    qint64 bytes = 0;
    for (const RelayDatabase::Change &change : changes)
        bytes += change.body ? qint64(change.body->size()) : 0;
    quint64 number = 0;
    {
        std::lock_guard lock(_mutex);
        number = ++_next;
        _queue.push_back(Batch{number, epoch, std::move(changes), std::move(owners), writable, bytes});
    }
    _wake.notify_all();
    return number;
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

bool RelayWriter::dependsOn(const Batch &later, const Batch &earlier)
{
    if (later.owners.everyone || earlier.owners.everyone)
        return true;
    for (const QString &name : later.owners.names) {
        if (earlier.owners.names.count(name))
            return true;
    }
    for (const RelayDatabase::Change &change : later.changes) {
        for (const RelayDatabase::Change &before : earlier.changes) {
            if (change.id == before.id && change.table == before.table)
                return true;
        }
    }
    return false;
}

// Each round takes what was queued: the small batches that depend on nothing held back
// are written first, together; the rest is held back, in order, and of it the batches up
// to the first large one are written next. A large batch so holds back only what came
// before the round that writes it, and each round writes one. A stop writes everything
// queued first.
void RelayWriter::run()
{
    for (;;) {
        std::vector<Batch> small;
        {
            std::unique_lock lock(_mutex);
            _writing = !_held.empty();
            if (!_writing)
                _idle.notify_all();
            _wake.wait(lock, [this] { return !_queue.empty() || !_held.empty() || _stopping; });
            if (_queue.empty() && _held.empty())
                return;
            _writing = true;
            while (!_queue.empty()) {
                Batch batch = std::move(_queue.front());
                _queue.pop_front();
                const bool waits = batch.bytes >= kLarge || std::any_of(_held.begin(), _held.end(), [&](const Batch &each) {
                    return dependsOn(batch, each);
                });
                if (waits)
                    _held.push_back(std::move(batch));
                else
                    small.push_back(std::move(batch));
            }
        }
        writeGroup(small);
        std::vector<Batch> next;
        while (!_held.empty()) {
            const bool large = _held.front().bytes >= kLarge;
            next.push_back(std::move(_held.front()));
            _held.pop_front();
            if (large)
                break;
        }
        writeGroup(next);
        bool waits = false;
        {
            std::lock_guard lock(_mutex);
            waits = !_queue.empty() || !_held.empty();
        }
        if (!waits || _database->logPages() >= kLogPages)
            _database->checkpoint();
    }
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
    report(doomed, false);
    if (group.empty())
        return;
    // A batch whose rows could not be read fails, and so do those after it; those before it
    // are written.
    const auto unwritable = std::find_if(group.begin(), group.end(), [](const Batch &batch) { return !batch.writable; });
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
        report(group, true);
    if (refused.empty())
        return;
    _failed = true;
    _failedEpoch = std::max(_failedEpoch, refused.back().epoch);
    report(refused, false);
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
