/*
 * Turns the ledger file into rows in memory and back. `read` fetches the bytes and `parse` checks
 * each row and fills the indexes; `encode` prunes, measures and joins the text. For a save,
 * `prepareTemporary` makes the sibling file, then `replace` fills it and renames it over the path;
 * after a load with `keepDamaged` set, the function of that name has to put the old bytes aside
 * before that. The functions share no changing state, so this order is the caller's to keep. The
 * write side throws Failure, while `encode` returns its failure as text.
 */
#include "usage/usageledgerstore.h"

#include "common/failure.h"
#include "common/regularfile.h"
#include "common/statefile.h"
#include "usage/usageledgerreader.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary {

namespace {

QByteArray encodedName(const QString &path)
{
    return QFile::encodeName(path);
}

const Json &member(const Json &map, const char *key)
{
    // A shared null stands for a missing member, so lookups can be chained and compared without
    // checks. Otherwise the reference points into `map` and lives no longer than it.
    static const Json absent;
    if (!map.is_object())
        return absent;
    const auto found = map.find(key);
    return found == map.end() ? absent : *found;
}

std::optional<QString> textOrNone(const Json &value)
{
    if (!value.is_string())
        return std::nullopt;
    return fromStd(value.get<std::string>());
}

bool lowerHex64(const Json &value)
{
    if (!value.is_string())
        return false;
    const std::string &text = value.get_ref<const std::string &>();
    if (text.size() != 64)
        return false;
    for (const char digit : text) {
        if (!((digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f')))
            return false;
    }
    return true;
}

bool belongs(const Json &row)
{
    // `take` reads `_thread` as a string without a check and relies on this test.
    return row.is_object() && lowerHex64(member(row, "request_id")) && member(row, "_scope").is_string()
           && member(row, "_thread").is_string() && member(row, "_turn").is_string();
}

// A row as the ledger takes it from the file, entered in the load's indexes; false when
// its revision is no number, which ends the load there.
bool take(UsageLedgerLoad &load, const QString &key, Json row)
{
    const Json &status = member(row, "status");
    if (status == Json("running")) {
        const Json &revision = member(row, "revision");
        if (!revision.is_number_integer())
            return false;
        // Read before the writes below: adding "quality" can move the row's members and leave
        // `revision` dangling. A row saved as running at revision 4 comes back as unknown at 5.
        const qint64 next = revision.get<qint64>() + 1;
        row["status"] = "unknown";
        row["quality"] = member(row, "counts").is_null() ? "missing" : "partial";
        row["revision"] = next;
        load.reopened.insert(key);
    } else if ((status == Json("completed") || status == Json("failed") || status == Json("interrupted"))
               && member(row, "_category_version") != Json(2)) {
        // A missing version also differs from 2, so such a row is marked too.
        row["_reclassify"] = true;
    }
    // The status is looked up anew, so rows reopened above are entered along with those already
    // unknown. When two share a thread, the later one in the file wins.
    if (member(row, "status") == Json("unknown"))
        load.threadRows.insert(fromStd(member(row, "_thread").get<std::string>()), key);
    const Json &parts = member(row, "_parts");
    if (parts.is_object()) {
        for (const auto &[name, part] : parts.items()) {
            const Json &thread = member(part, "thread");
            const Json &turn = member(part, "turn");
            // Thread "a" and turn "b" give the key "a:b"; a part lacking either gets no entry.
            if (thread.is_string() && turn.is_string())
                load.partRows.insert(fromStd(thread.get<std::string>() + ":" + turn.get<std::string>()), key);
        }
    }
    // `order` and `rows` get the key together, and only past the revision check, so a refused row
    // leaves no trace in the load.
    load.order.push_back(key);
    load.rows.insert(key, UsageRow(std::move(row)));
    return true;
}

const Json &rowOf(const UsageLedgerSnapshot &snapshot, const QString &key)
{
    static const Json absent;
    const auto found = snapshot.rows.constFind(key);
    return found == snapshot.rows.constEnd() ? absent : found.value().get();
}

qint64 integerOr(const Json &value, qint64 fallback)
{
    return value.is_number_integer() ? value.get<qint64>() : fallback;
}

// Which rows stay once the oldest settled, acknowledged rows beyond the kept number are
// pruned; rows still running or not yet acknowledged always stay.
std::vector<bool> pruned(const UsageLedgerSnapshot &snapshot)
{
    std::vector<bool> kept(snapshot.order.size(), true);
    // With 5 rows and `keptRows` 3 the excess is 2, and the first two rows that qualify go. If
    // only one qualifies, 4 stay.
    qint64 excess = snapshot.keptRows > 0 ? qint64(snapshot.order.size()) - snapshot.keptRows : 0;
    for (std::size_t place = 0; place < kept.size() && excess > 0; ++place) {
        const Json &row = rowOf(snapshot, snapshot.order[place]);
        const bool settled = member(row, "status") != Json("running");
        // Missing or non-integer numbers count as 0, so a row with neither is taken as
        // acknowledged.
        const bool acknowledged = integerOr(member(row, "_ack"), 0) >= integerOr(member(row, "revision"), 0);
        if (settled && acknowledged) {
            kept[place] = false;
            --excess;
        }
    }
    return kept;
}

void renameOrThrow(const QString &from, const QString &to)
{
    if (::rename(encodedName(from).constData(), encodedName(to).constData()) != 0)
        throw Failure(UsageLedgerStore::queueRights());
}

} // namespace

UsageLedgerLoad UsageLedgerStore::read(const QString &path, qint64 limit)
{
    UsageLedgerLoad load;
    RegularFileRead file = readRegularFile(encodedName(path).toStdString(), limit);
    switch (file.outcome) {
    case RegularFileRead::Outcome::Read:
        break;
    case RegularFileRead::Outcome::Link:
        load.link = true;
        return load;
    case RegularFileRead::Outcome::Missing:
    case RegularFileRead::Outcome::NotRegular:
        return load;
    case RegularFileRead::Outcome::TooLarge:
    case RegularFileRead::Outcome::Failed:
        load.keepDamaged = true;
        return load;
    }
    const QByteArray text = QByteArray::fromStdString(file.bytes);
    // `text` is a copy, so the first buffer is let go before parsing adds the rows to memory.
    file.bytes.clear();
    file.bytes.shrink_to_fit();
    return parse(text);
}

UsageLedgerLoad UsageLedgerStore::parse(const QByteArray &text)
{
    UsageLedgerLoad load;
    // Set at the start so that the early return below reports the text as one to keep.
    load.keepDamaged = true;
    UsageLedgerReader::Content content = UsageLedgerReader::read(text);
    if (content.outcome == UsageLedgerReader::Outcome::NotLedger || content.schema != Json(1) || !content.rowsObject)
        return load;
    load.ledger = true;
    load.scope = textOrNone(content.scope);
    load.device = textOrNone(content.device);
    bool whole = content.outcome == UsageLedgerReader::Outcome::Read;
    load.order.reserve(content.rows.size());
    load.rows.reserve(qsizetype(content.rows.size()));
    for (auto &[key, value] : content.rows) {
        // A skipped row clears `whole`, which sets `keepDamaged` at the end although the other
        // rows are used.
        if (!belongs(value)) {
            whole = false;
            continue;
        }
        if (!take(load, fromStd(key), std::move(value))) {
            whole = false;
            // Rows after this one are not looked at; those before it stay in the load.
            break;
        }
    }
    // Only rows that do not belong here were skipped: nothing of the file needs keeping.
    load.keepDamaged = !whole;
    return load;
}

UsageLedgerEncoding UsageLedgerStore::encode(const UsageLedgerSnapshot &snapshot, qint64 roomy, qint64 limit)
{
    UsageLedgerEncoding result;
    try {
        const std::string head = "{\"schema\":1,\"scope\":"
                                 + compactJson(snapshot.scope ? Json(toStd(*snapshot.scope)) : Json(nullptr))
                                 + ",\"device\":"
                                 + compactJson(snapshot.device ? Json(toStd(*snapshot.device)) : Json(nullptr))
                                 + ",\"rows\":{";
        std::vector<bool> kept = pruned(snapshot);
        // Each row left out must pass through here, so that `removed` matches the text.
        const auto remove = [&](std::size_t place) {
            kept[place] = false;
            const QString &key = snapshot.order[place];
            result.removed.emplace_back(key, snapshot.rows.value(key));
        };
        for (std::size_t place = 0; place < kept.size(); ++place) {
            if (!kept[place])
                remove(place);
        }
        std::vector<std::string> pieces(snapshot.order.size());
        // The 2 is for the closing braces. A head of 50 bytes with pieces of 10 and 20 gives 50 +
        // 2 + 10 + 21 = 83, the second piece bringing a comma.
        qint64 size = qint64(head.size()) + 2;
        bool first = true;
        for (std::size_t place = 0; place < pieces.size(); ++place) {
            if (!kept[place])
                continue;
            const QString &key = snapshot.order[place];
            pieces[place] = compactJson(Json(toStd(key))) + ':' + compactJson(rowOf(snapshot, key));
            size += qint64(pieces[place].size()) + (first ? 0 : 1);
            first = false;
        }
        if (size > roomy && snapshot.keptScope) {
            const Json current(toStd(*snapshot.keptScope));
            for (std::size_t place = 0; place < pieces.size() && size > roomy; ++place) {
                // Rows of `keptScope` are never dropped here, but a running or unacknowledged row
                // of another scope can be.
                if (!kept[place] || member(rowOf(snapshot, snapshot.order[place]), "_scope") == current)
                    continue;
                // The comma goes with the row while others remain: 83 less a piece of 10 and its
                // comma is 72.
                size -= qint64(pieces[place].size()) + 1;
                remove(place);
            }
        }
        if (size > limit) {
            result.failure = queueFull();
            return result;
        }
        result.bytes.reserve(qsizetype(size));
        result.bytes.append(head.data(), qsizetype(head.size()));
        first = true;
        for (std::size_t place = 0; place < pieces.size(); ++place) {
            if (!kept[place])
                continue;
            if (!first)
                result.bytes.append(',');
            first = false;
            result.bytes.append(pieces[place].data(), qsizetype(pieces[place].size()));
            // Frees each piece once it is copied, so the pieces and the result do not both stand
            // in memory in full.
            std::string().swap(pieces[place]);
        }
        result.bytes.append("}}");
    } catch (const std::exception &) {
        // Text the encoder refuses (no valid UTF-8) never reaches the file.
        result.bytes.clear();
        result.failure = queueFull();
    }
    return result;
}

void UsageLedgerStore::keepDamaged(const QString &path, const QString &damaged, qint64 limit)
{
    struct stat info {};
    // `lstat` looks at the path itself, so a link is seen as a link and not as its target.
    if (::lstat(encodedName(path).constData(), &info) != 0)
        return;
    if (S_ISLNK(info.st_mode))
        throw Failure(linkRefused());
    if (!S_ISREG(info.st_mode))
        return;
    StateFile::refuseSymlink(damaged, linkRefused());
    // A file past the cap is not read into memory: the save replaces it anyway, so it is
    // moved aside whole (it is owner-only already). So is one that cannot be read.
    if (info.st_size > limit) {
        renameOrThrow(path, damaged);
        return;
    }
    std::optional<QByteArray> bytes;
    try {
        bytes = StateFile::read(path, linkRefused(), limit);
    } catch (const std::exception &) {
        renameOrThrow(path, damaged);
        return;
    }
    if (bytes)
        StateFile::replaceOwnerOnly(damaged, *bytes, linkRefused());
}

void UsageLedgerStore::prepareTemporary(const QString &path, const QString &temporary)
{
    StateFile::refuseSymlink(path, linkRefused());
    StateFile::refuseSymlink(temporary, linkRefused());
    const QByteArray name = encodedName(temporary);
    ::unlink(name.constData());
    // O_EXCL demands a new file, so if the unlink failed and the name is still there, this fails
    // too instead of reusing it. The descriptor is not kept, as `replace` works by name.
    const int created = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (created < 0)
        throw Failure(errno == ELOOP ? linkRefused() : queueRights());
    ::close(created);
}

void UsageLedgerStore::replace(const QString &path, const QString &temporary, const QByteArray &bytes)
{
    StateFile::rewriteOwnerOnly(temporary, bytes, linkRefused());
    // Looked at again because the path may have changed since `prepareTemporary`; a rename would
    // replace a link without reporting it. The bytes are complete by now, so the rename swaps in a
    // whole file at once.
    StateFile::refuseSymlink(path, linkRefused());
    renameOrThrow(temporary, path);
}

} // namespace tessary
