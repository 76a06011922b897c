// The ledger's file: read once at start, written whole 400 ms after the last change.
#include "usage/usageaccounting.h"

#include "common/exactpattern.h"
#include "common/failure.h"
#include "common/failurekinds.h"
#include "common/statefile.h"
#include "relay/networklink.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <cstdio>

namespace tessary {
namespace {

const QString linkRefused = QStringLiteral("Файл учёта не должен быть ссылкой");
const QString queueFull = QStringLiteral("Очередь учёта заполнена");
const QString queueRights = QStringLiteral("Права очереди");

// Rows of accounts other than the current one are dropped before the file grows this
// close to its limit, so the limit is never reached by rows that cannot be uploaded.
constexpr qint64 roomyFile = UsageAccounting::fileLimit - UsageAccounting::fileLimit / 8;

Json present(const Json &map, const char *key)
{
    if (!map.is_object())
        return nullptr;
    const auto found = map.find(key);
    return found == map.end() ? Json(nullptr) : *found;
}

std::optional<QString> textOrNone(const Json &value)
{
    if (!value.is_string())
        return std::nullopt;
    return fromStd(value.get<std::string>());
}

qint64 integerOr(const Json &value, qint64 fallback)
{
    return value.is_number_integer() ? value.get<qint64>() : fallback;
}

bool validRow(const Json &row)
{
    static const QRegularExpression requestId = exactPattern(QStringLiteral("[a-f0-9]{64}"));
    const Json id = present(row, "request_id");
    return id.is_string() && requestId.match(fromStd(id.get<std::string>())).hasMatch()
           && present(row, "_scope").is_string() && present(row, "_thread").is_string()
           && present(row, "_turn").is_string();
}

// The bytes a row adds to the file: its key, its value and the punctuation around them.
qint64 rowSize(const QString &key, const Json &row)
{
    return qint64(key.toUtf8().size()) + qint64(compactJson(row).size()) + 4;
}

} // namespace

void UsageAccounting::load()
{
    if (_loaded)
        return;
    try {
        const QString path = file();
        if (StateFile::exists(path)) {
            // A link is never read or written through; every save will refuse it.
            if (StateFile::isSymlink(path))
                throw Failure(linkRefused);
            _keepDamaged = true;
            if (QFileInfo(path).size() > fileLimit)
                throw Failure(queueFull);
            const std::optional<QByteArray> bytes = StateFile::read(path, linkRefused, fileLimit);
            const Json content = bytes ? parseJson(*bytes) : Json::object();
            if (present(content, "schema") != Json(1) || !present(content, "rows").is_object())
                throw Failure(QStringLiteral("Неизвестный формат учёта"));
            _fileScope = textOrNone(present(content, "scope"));
            _fileDevice = textOrNone(present(content, "device"));
            readRows(content["rows"]);
        }
    } catch (const std::exception &) {
        // The rows read so far stay; the file itself is kept aside before it is replaced.
    }
    _loaded = true;
    if (_dirty)
        scheduleSave();
    Q_EMIT loadFinished();
    _linkChanged();
}

void UsageAccounting::readRows(const Json &rows)
{
    bool whole = true;
    for (const auto &[rawKey, value] : rows.items()) {
        const QString key = fromStd(rawKey);
        // A row made by an agent event before the file was read wins over its older copy.
        if (_rows.contains(key))
            continue;
        if (!value.is_object() || !validRow(value)) {
            whole = false;
            continue;
        }
        Json row = value;
        const Json status = row["status"];
        if (status == Json("running")) {
            const Json revision = present(row, "revision");
            if (!revision.is_number_integer())
                throw Failure(QStringLiteral("Неверная версия строки учёта"));
            row["status"] = "unknown";
            row["quality"] = present(row, "counts").is_null() ? "missing" : "partial";
            row["revision"] = revision.get<qint64>() + 1;
            _dirty = true;
        } else if ((status == Json("completed") || status == Json("failed") || status == Json("interrupted"))
                   && present(row, "_category_version") != Json(2)) {
            row["_reclassify"] = true;
        }
        putRow(key, row);
        if (row["status"] == Json("unknown"))
            _threadRows.insert(fromStd(row["_thread"].get<std::string>()), key);
        const Json parts = present(row, "_parts");
        if (!parts.is_object())
            continue;
        for (const auto &[partKey, part] : parts.items()) {
            const Json thread = present(part, "thread");
            const Json turn = present(part, "turn");
            if (part.is_object() && thread.is_string() && turn.is_string())
                _partRows.insert(fromStd(thread.get<std::string>() + ":" + turn.get<std::string>()), key);
        }
    }
    // Only rows that do not belong here were skipped: nothing of the file needs keeping.
    _keepDamaged = !whole;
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
    bool failed = false;
    try {
        prune();
        const QString path = file();
        StateFile::refuseSymlink(path, linkRefused);
        StateFile::refuseSymlink(path + QStringLiteral(".tmp"), linkRefused);
        const QByteArray bytes = encodeFile();
        if (_keepDamaged) {
            co_await keepDamagedCopy();
            if (!self)
                co_return;
            _keepDamaged = false;
        }
        _dirty = false;
        co_await StateFile::replacePrivate(path, bytes, linkRefused, queueRights);
    } catch (const std::exception &) {
        failed = true;
    }
    if (!self)
        co_return;
    if (failed) {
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

// The program ends and no event loop runs any more: what is not on disk yet is written
// at once, owner-only from its first byte, without a child process. A save that was
// waiting for one is overtaken; its temporary file is the one written here.
void UsageAccounting::saveAtExit()
{
    _saveTimer.stop();
    if (!_loaded || !(_dirty || _saving))
        return;
    const QString directory = _link ? _link->profileDirectory() : QString();
    if (directory.isEmpty() || !QDir(directory).exists())
        return;
    try {
        prune();
        const QString path = file();
        if (_keepDamaged) {
            const QString damaged = QDir(QFileInfo(path).absolutePath()).filePath(damagedName());
            StateFile::refuseSymlink(damaged, linkRefused);
            if (QFileInfo(path).size() > fileLimit) {
                if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(damaged).constData()) != 0)
                    throw Failure(queueRights);
            } else if (const std::optional<QByteArray> bytes = StateFile::read(path, linkRefused, fileLimit)) {
                StateFile::replaceOwnerOnly(damaged, *bytes, linkRefused);
            }
            _keepDamaged = false;
        }
        StateFile::replaceOwnerOnly(path, encodeFile(), linkRefused);
        _dirty = false;
    } catch (const std::exception &) {
        // Nothing more can be done while the program ends; the rows stay as the file has them.
    }
}

QCoro::Task<> UsageAccounting::keepDamagedCopy()
{
    const QString path = file();
    const QString damaged = QDir(QFileInfo(path).absolutePath()).filePath(damagedName());
    // A file past the cap is not read into memory: the save replaces it anyway, so it is
    // moved aside whole (it is owner-only already).
    if (QFileInfo(path).size() > fileLimit) {
        StateFile::refuseSymlink(damaged, linkRefused);
        if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(damaged).constData()) != 0)
            throw Failure(queueRights);
        co_return;
    }
    const std::optional<QByteArray> bytes = StateFile::read(path, linkRefused, fileLimit);
    if (!bytes)
        co_return;
    co_await StateFile::replacePrivate(damaged, *bytes, linkRefused, queueRights);
}

QByteArray UsageAccounting::encodeFile()
{
    const auto encode = [this] {
        Json rows = Json::object();
        for (const QString &key : _order)
            rows[toStd(key)] = _rows.value(key);
        Json content = Json::object();
        content["schema"] = 1;
        content["scope"] = _fileScope ? Json(toStd(*_fileScope)) : Json(nullptr);
        content["device"] = _fileDevice ? Json(toStd(*_fileDevice)) : Json(nullptr);
        content["rows"] = std::move(rows);
        return compactJsonBytes(content);
    };
    QByteArray bytes = encode();
    if (bytes.size() > roomyFile) {
        dropForeignRows(bytes.size());
        bytes = encode();
    }
    if (bytes.size() > fileLimit)
        throw FormatFailure(queueFull);
    return bytes;
}

void UsageAccounting::prune()
{
    qint64 excess = qint64(_order.size()) - keptRows;
    if (excess <= 0)
        return;
    QHash<QString, bool> gone;
    for (const QString &key : _order) {
        if (excess == 0)
            break;
        const Json &row = _rows[key];
        const bool settled = present(row, "status") != Json("running");
        const bool acknowledged = integerOr(present(row, "_ack"), 0) >= integerOr(present(row, "revision"), 0);
        if (settled && acknowledged) {
            gone.insert(key, true);
            --excess;
        }
    }
    removeRows(gone);
}

// Rows booked to another network account than the current one can never be uploaded from
// here; they go first, oldest first, when the file nears its limit.
void UsageAccounting::dropForeignRows(qint64 size)
{
    const std::optional<QString> current = scope() ? scope() : _fileScope;
    if (!current)
        return;
    QHash<QString, bool> gone;
    for (const QString &key : _order) {
        if (size <= roomyFile)
            break;
        const Json &row = _rows[key];
        if (present(row, "_scope") == Json(toStd(*current)))
            continue;
        gone.insert(key, true);
        size -= rowSize(key, row);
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
