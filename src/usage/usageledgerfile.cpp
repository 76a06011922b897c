// The ledger's file: read once at start, written whole 400 ms after the last change. The
// reading, the encoding and the writing run on worker threads over copies, and only the
// results come back to the event loop; one save at a time.
#include "usage/usageaccounting.h"

#include "common/failure.h"
#include "common/statefile.h"
#include "relay/networklink.h"
#include "usage/usageledgerstore.h"

#include <QCoroFuture>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>
#include <memory>

namespace tessary {
namespace {

// Rows of accounts other than the current one are dropped before the file grows this
// close to its limit, so the limit is never reached by rows that cannot be uploaded.
constexpr qint64 roomyFile = UsageAccounting::fileLimit - UsageAccounting::fileLimit / 8;

QString temporaryOf(const QString &path)
{
    return path + QStringLiteral(".tmp");
}

std::shared_ptr<UsageLedgerLoad> readLedger(QString path)
{
    return std::make_shared<UsageLedgerLoad>(UsageLedgerStore::read(path, UsageAccounting::fileLimit));
}

std::shared_ptr<UsageLedgerEncoding> encodeLedger(std::shared_ptr<const UsageLedgerSnapshot> snapshot)
{
    return std::make_shared<UsageLedgerEncoding>(
        UsageLedgerStore::encode(*snapshot, roomyFile, UsageAccounting::fileLimit));
}

// Empty when it went well, else what failed.
QString keepDamagedCopy(QString path, QString damaged)
{
    try {
        UsageLedgerStore::keepDamaged(path, damaged, UsageAccounting::fileLimit);
    } catch (const std::exception &) {
        return UsageLedgerStore::queueRights();
    }
    return {};
}

QString writeLedger(QString path, QByteArray bytes)
{
    try {
        UsageLedgerStore::replace(path, temporaryOf(path), bytes);
    } catch (const Failure &failure) {
        return failure.message();
    } catch (const std::exception &) {
        return UsageLedgerStore::queueRights();
    }
    return {};
}

} // namespace

void UsageAccounting::load()
{
    doLoad();
}

QCoro::Task<> UsageAccounting::doLoad()
{
    if (_loaded || _loading)
        co_return;
    _loading = true;
    QPointer<UsageAccounting> self(this);
    QFuture<std::shared_ptr<UsageLedgerLoad>> reading = QtConcurrent::run(readLedger, file());
    const std::shared_ptr<UsageLedgerLoad> content = co_await reading;
    if (!self)
        co_return;
    applyLoad(*content);
    _loading = false;
    _loaded = true;
    if (_dirty)
        scheduleSave();
    Q_EMIT loadFinished();
    _linkChanged();
}

// The rows read join those agent events made meanwhile; a row an event made before the
// file was read wins over its older copy. Without such rows the indexes made on the worker
// are taken over as they are.
void UsageAccounting::applyLoad(UsageLedgerLoad &content)
{
    _keepDamaged = content.keepDamaged;
    if (!content.ledger)
        return;
    _fileScope = content.scope;
    _fileDevice = content.device;
    _dirty = _dirty || !content.reopened.isEmpty();
    if (_rows.isEmpty() && _threadRows.isEmpty() && _partRows.isEmpty()) {
        _order = std::move(content.order);
        _rows = std::move(content.rows);
        _threadRows = std::move(content.threadRows);
        _partRows = std::move(content.partRows);
        return;
    }
    QSet<QString> older;
    for (const QString &key : content.order) {
        if (_rows.contains(key)) {
            older.insert(key);
            continue;
        }
        _order.push_back(key);
        _rows.insert(key, content.rows.value(key));
    }
    for (auto it = content.threadRows.cbegin(); it != content.threadRows.cend(); ++it) {
        if (!older.contains(it.value()))
            _threadRows.insert(it.key(), it.value());
    }
    for (auto it = content.partRows.cbegin(); it != content.partRows.cend(); ++it) {
        if (!older.contains(it.value()))
            _partRows.insert(it.key(), it.value());
    }
}

std::optional<QString> UsageAccounting::keptScope() const
{
    return scope() ? scope() : _fileScope;
}

QCoro::Task<> UsageAccounting::save()
{
    if (!_loaded || _saving || !_dirty)
        co_return;
    const QString directory = _link ? _link->profileDirectory() : QString();
    if (directory.isEmpty() || !QDir(directory).exists())
        co_return;
    QPointer<UsageAccounting> self(this);
    _saving = true;
    const QString path = file();
    QString failure;
    if (StateFile::isSymlink(path) || StateFile::isSymlink(temporaryOf(path)))
        failure = UsageLedgerStore::linkRefused();
    if (failure.isEmpty()) {
        // From here on a change is the next save's: this one writes the rows as they are now.
        _dirty = false;
        auto snapshot = std::make_shared<const UsageLedgerSnapshot>(
            UsageLedgerSnapshot{_order, _rows, _fileScope, _fileDevice, keptScope(), keptRows});
        QFuture<std::shared_ptr<UsageLedgerEncoding>> encoding = QtConcurrent::run(encodeLedger, snapshot);
        _fileWork = encoding;
        snapshot.reset();
        const std::shared_ptr<UsageLedgerEncoding> encoded = co_await encoding;
        if (!self || _ended)
            co_return;
        letGo(encoded->removed);
        failure = encoded->failure;
        if (failure.isEmpty())
            failure = co_await write(path, encoded->bytes);
        if (!self || _ended)
            co_return;
    }
    _fileWork = QFuture<void>();
    if (!failure.isEmpty()) {
        _dirty = true;
        ++_failedSaves;
        notify();
    } else {
        _failedSaves = 0;
    }
    _saving = false;
    Q_EMIT saveFinished();
    if (_dirty && !_disposed)
        scheduleSave();
}

// Keeps what a damaged file held, then writes the text through the temporary sibling,
// made owner-only by "chmod" before a byte goes in. Gives what failed, or nothing.
QCoro::Task<QString> UsageAccounting::write(QString path, QByteArray bytes)
{
    QPointer<UsageAccounting> self(this);
    if (_keepDamaged) {
        const QString damaged = QDir(QFileInfo(path).absolutePath()).filePath(damagedName());
        QFuture<QString> keeping = QtConcurrent::run(keepDamagedCopy, path, damaged);
        _fileWork = keeping;
        const QString kept = co_await keeping;
        if (!self || _ended)
            co_return QString();
        if (!kept.isEmpty())
            co_return kept;
        _keepDamaged = false;
    }
    const QString temporary = temporaryOf(path);
    try {
        UsageLedgerStore::prepareTemporary(path, temporary);
    } catch (const Failure &failure) {
        co_return failure.message();
    }
    const int changed = co_await StateFile::chmod(QStringLiteral("600"), temporary);
    if (!self || _ended)
        co_return QString();
    if (changed != 0)
        co_return UsageLedgerStore::queueRights();
    QFuture<QString> writing = QtConcurrent::run(writeLedger, path, std::move(bytes));
    _fileWork = writing;
    co_return co_await writing;
}

// The program ends and no event loop runs any more: what is not on disk yet is written
// at once, owner-only from its first byte, without a child process. A write still on
// its worker is waited for first; the one made here follows it.
void UsageAccounting::saveAtExit()
{
    _saveTimer.stop();
    _fileWork.waitForFinished();
    _ended = true;
    if (!_loaded || !(_dirty || _saving))
        return;
    const QString directory = _link ? _link->profileDirectory() : QString();
    if (directory.isEmpty() || !QDir(directory).exists())
        return;
    try {
        const QString path = file();
        const UsageLedgerEncoding encoded = UsageLedgerStore::encode(
            UsageLedgerSnapshot{_order, _rows, _fileScope, _fileDevice, keptScope(), keptRows}, roomyFile, fileLimit);
        letGo(encoded.removed);
        if (!encoded.failure.isEmpty())
            return;
        if (_keepDamaged) {
            UsageLedgerStore::keepDamaged(path, QDir(QFileInfo(path).absolutePath()).filePath(damagedName()), fileLimit);
            _keepDamaged = false;
        }
        UsageLedgerStore::prepareTemporary(path, temporaryOf(path));
        UsageLedgerStore::replace(path, temporaryOf(path), encoded.bytes);
        _dirty = false;
    } catch (const std::exception &) {
        // Nothing more can be done while the program ends; the rows stay as the file has them.
    }
}

// Rows the save pruned or left out to stay within the file's limit leave the ledger too,
// unless they changed since: a changed row is written by the next save.
void UsageAccounting::letGo(const std::vector<std::pair<QString, UsageRow>> &removed)
{
    QHash<QString, bool> gone;
    for (const auto &[key, saved] : removed) {
        const Json *current = row(key);
        if (current && current == &saved.get())
            gone.insert(key, true);
    }
    removeRows(gone);
}

void UsageAccounting::removeRows(const QHash<QString, bool> &gone)
{
    if (gone.isEmpty())
        return;
    std::vector<QString> kept;
    kept.reserve(_order.size());
    for (const QString &key : _order) {
        if (gone.contains(key))
            _rows.remove(key);
        else
            kept.push_back(key);
    }
    _order = std::move(kept);
    for (auto it = _threadRows.begin(); it != _threadRows.end();)
        it = gone.contains(it.value()) ? _threadRows.erase(it) : std::next(it);
    for (auto it = _partRows.begin(); it != _partRows.end();)
        it = gone.contains(it.value()) ? _partRows.erase(it) : std::next(it);
    for (auto it = _childRows.begin(); it != _childRows.end();)
        it = gone.contains(it.value()) ? _childRows.erase(it) : std::next(it);
}

} // namespace tessary
