#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <map>
#include <optional>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tessary::localrelay {

// The relay's SQLite database, "relay.sqlite" in the relay's folder: one table for each
// kind of record the relay keeps, a row for each record (its id and its JSON text; a
// transfer's content as its bytes), and the table "aside" for rows that could not be read
// back. The file is the owner's alone: the folder is made mode 700, the file is created
// mode 600 before it holds a byte (SQLite gives its log and index files the same mode),
// and no path of it may be a link. One relay at a time works on a folder: the database
// holds an exclusive lock on "relay.lock" there for as long as it is open, and a second
// one is refused. The schema's version is the file's "user_version"; a file of a newer
// version is refused, an older one brought up to date. The log is write-ahead where the
// file system allows it (said on the log otherwise) and every commit is on the disk
// before `write` returns ("synchronous=FULL": a change the relay answered for survives a
// crash of the computer too, for one short sync of the log's few new pages). While
// another program holds the database's write lock a write waits `kBusyMs` at most, then
// fails, and the writes of the next `kBusyQuietMs` fail without waiting.
//
// The relay holds two connections to the file: the keeper (made first; it holds the
// folder's lock, brings the schema up to date and reads) and the writer (RelayWriter's,
// on a thread of its own). Neither copies the log back into the file by itself after a
// commit: the writer does it (`checkpoint`) when it has nothing else to write, so that
// the copy never keeps the relay's thread, nor a waiting change, waiting.
//
// Transfers' contents are kept apart, in "contents.sqlite" beside it (its one table
// "transfer_contents", same rows), with a keeper and a writer of its own: a content of
// megabytes is written and synced in a log of its own, and no other change waits behind
// it; one asked for after a restart is read by readers of its own, off the relay's thread.
// Version 2 of the schema is the one whose contents were moved there; the move sets it, in
// the transaction that empties the table of the first version.
class RelayDatabase
{
public:
    enum class Role
    {
        Keeper,
        Writer,
        ContentKeeper,
        ContentWriter,
        ContentReader,   // reads only, off the relay's thread (ContentReader)
    };

    // A row to write, or to remove when `body` is none.
    struct Change
    {
        QString table;
        QString id;
        std::optional<QByteArray> body;
    };

    // Opens the database in `folder`, made when missing. Throws Failure when another relay
    // works on the folder, when the file is a link, not a file, of a newer schema, or
    // SQLite cannot open it.
    // A writer opens the file its keeper opened (and locked) before it.
    explicit RelayDatabase(const QString &folder, Role role = Role::Keeper);
    ~RelayDatabase();
    RelayDatabase(const RelayDatabase &) = delete;
    RelayDatabase &operator=(const RelayDatabase &) = delete;

    // Every table the database holds.
    static const std::vector<QString> &tables();
    static QString fileIn(const QString &folder);
    static QString contentsIn(const QString &folder);
    QString file() const { return _file; }

    // All the changes in one transaction: every one of them is kept, or none (Failure).
    void write(const std::vector<Change> &changes);
    // Moves a row that could not be read back out of its table, into "aside", with why.
    void setAside(const QString &table, const QString &id, const QString &reason);
    // The ids of a table's rows that were set aside, now or by an earlier start.
    std::vector<QString> asideOf(const QString &table);
    // Pages the log holds past the file's last copy of them (as the last commit left it).
    int logPages() const { return _logPages; }
    // Copies what the log holds back into the file, as far as no reader needs it still;
    // waits for no one.
    void checkpoint();

    // The schema's version the file holds.
    int version();
    // Empties the first version's table of contents (each one kept in the contents' file
    // already) and marks the file as of the current version, in one transaction.
    void contentsMoved();
    // A table's ids with the length of each row's body, in the order they were first
    // written, without reading the bodies.
    std::vector<std::pair<QString, qint64>> lengths(const QString &table);

    static constexpr int kSchema = 2;
    static constexpr int kBusyMs = 250;
    static constexpr qint64 kBusyQuietMs = 2000;
    // A table's rows in the order they were first written.
    std::vector<std::pair<QString, QByteArray>> rows(const QString &table);
    std::optional<QByteArray> row(const QString &table, const QString &id);

private:
    sqlite3_stmt *statement(const QString &sql);
    void run(const char *sql);
    // The first column of the statement's first row, as text.
    QString ask(const char *sql);
    void bind(sqlite3_stmt *step, int index, const QString &text);
    void upgrade();
    void makeContents();
    void walOrSay();
    [[noreturn]] void fail(const QString &what) const;

    static int logged(void *self, sqlite3 *db, const char *name, int pages);

    int _lock = -1;
    int _logPages = 0;
    QElapsedTimer _busy;   // since a write last waited in vain for another program's lock
    QString _file;
    sqlite3 *_db = nullptr;
    std::map<QString, sqlite3_stmt *> _statements;
};

} // namespace tessary::localrelay
