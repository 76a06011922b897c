#pragma once

#include <QByteArray>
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
// transfer's content as its bytes). The file is the owner's alone: the folder is made
// mode 700, the file is created mode 600 before it holds a byte (SQLite gives its log
// and index files the same mode), and no path of it may be a link. The log is
// write-ahead and every commit is on the disk before `write` returns
// ("synchronous=FULL": a change the relay answered for survives a crash of the
// computer too, for one short sync of the log's few new pages).
class RelayDatabase
{
public:
    // A row to write, or to remove when `body` is none.
    struct Change
    {
        QString table;
        QString id;
        std::optional<QByteArray> body;
    };

    // Opens the database in `folder`, made when missing. Throws Failure when it is a link,
    // not a file, or SQLite cannot open it.
    explicit RelayDatabase(const QString &folder);
    ~RelayDatabase();
    RelayDatabase(const RelayDatabase &) = delete;
    RelayDatabase &operator=(const RelayDatabase &) = delete;

    // Every table the database holds.
    static const std::vector<QString> &tables();
    static QString fileIn(const QString &folder);
    QString file() const { return _file; }

    // All the changes in one transaction: every one of them is kept, or none (Failure).
    void write(const std::vector<Change> &changes);
    // A table's rows in the order they were first written.
    std::vector<std::pair<QString, QByteArray>> rows(const QString &table);
    std::optional<QByteArray> row(const QString &table, const QString &id);

private:
    sqlite3_stmt *statement(const QString &sql);
    void run(const char *sql);
    [[noreturn]] void fail(const QString &what) const;

    QString _file;
    sqlite3 *_db = nullptr;
    std::map<QString, sqlite3_stmt *> _statements;
};

} // namespace tessary::localrelay
