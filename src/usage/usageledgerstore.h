#pragma once

#include "common/json.h"
#include "usage/usagerow.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <optional>
#include <vector>

namespace tessary {

// What one read of the ledger's file gives: the rows as the ledger keeps them, indexed
// on the worker that read them.
struct UsageLedgerLoad
{
    // The file is a symbolic link: it is neither read nor ever written through.
    bool link = false;
    // What was at the path could not be read whole: it is kept aside before it is replaced.
    bool keepDamaged = false;
    // The text is a ledger of this version ("schema" 1 and "rows" an object).
    bool ledger = false;
    std::optional<QString> scope;
    std::optional<QString> device;
    // The keys of the rows in file order, and the rows checked and made ready.
    std::vector<QString> order;
    QHash<QString, UsageRow> rows;
    // Root thread of a row whose status is "unknown" → its key; part ("thread:turn") → the
    // key of the row that owns it.
    QHash<QString, QString> threadRows;
    QHash<QString, QString> partRows;
    // Rows that were still running when the file was written: they are "unknown" now,
    // with a new revision to be saved.
    QSet<QString> reopened;
};

// What the ledger hands a save: the rows in ledger order, shared with the ledger until
// either side changes them, and the file's account and device.
struct UsageLedgerSnapshot
{
    std::vector<QString> order;
    QHash<QString, UsageRow> rows;
    std::optional<QString> scope;
    std::optional<QString> device;
    // Rows of other accounts than this give way first when the file nears its limit.
    std::optional<QString> keptScope;
    // Beyond this many rows, the oldest settled and acknowledged ones are pruned; 0 keeps
    // every row.
    int keptRows = 0;
};

struct UsageLedgerEncoding
{
    QByteArray bytes;
    // Rows left out of the text, pruned or giving way to the limit, each as the snapshot
    // held it: the ledger lets go of those it has not changed since.
    std::vector<std::pair<QString, UsageRow>> removed;
    // Empty unless the rows could not be written within the limit at all.
    QString failure;
};

// The ledger's file "token-usage-v1.json" on disk: its read, its text and its
// replacement. Everything here may run on a worker thread: it touches nothing but its
// arguments and the file, and it takes time linear in the file's size.
class UsageLedgerStore
{
public:
    static QString linkRefused() { return QStringLiteral("Файл учёта не должен быть ссылкой"); }
    static QString queueFull() { return QStringLiteral("Очередь учёта заполнена"); }
    static QString queueRights() { return QStringLiteral("Права очереди"); }

    // Reads the file without ever waiting on what is at its path (a FIFO gives nothing).
    static UsageLedgerLoad read(const QString &path, qint64 limit);
    // The rows of a file's text, checked as a load checks them.
    static UsageLedgerLoad parse(const QByteArray &text);

    // The file's text, byte for byte what one compact encoding of the whole file object
    // gives, built row by row. Beyond `keptRows` rows the oldest settled, acknowledged
    // ones are pruned (status other than "running", "_ack" at least "revision"; the others
    // are never pruned). Rows of other accounts go first, oldest first, when the text
    // would be longer than `roomy`; longer than `limit` it is refused.
    static UsageLedgerEncoding encode(const UsageLedgerSnapshot &snapshot, qint64 roomy, qint64 limit);

    // Before the first save after an incomplete read: the bytes at the path go to
    // `damaged` (copied, or moved when they are too many to copy); what is no regular
    // file (a FIFO) holds no bytes and is simply replaced by the save.
    static void keepDamaged(const QString &path, const QString &damaged, qint64 limit);
    // Clears the temporary sibling of whatever a crash or anyone left there and makes it
    // anew, empty and owner-only. Throws when either path is a symbolic link.
    static void prepareTemporary(const QString &path, const QString &temporary);
    // Writes the bytes to the prepared temporary sibling, flushes them and renames it over
    // the path, whatever is there (a FIFO too).
    static void replace(const QString &path, const QString &temporary, const QByteArray &bytes);
};

} // namespace tessary
