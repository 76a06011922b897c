#include "localrelay/relaydatabase.h"

#include "common/failure.h"
#include "common/statefile.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary::localrelay {
namespace {

const QString linked = QStringLiteral("Файл локального сервера не должен быть ссылкой");

// Made empty with mode 600 when missing, so that SQLite never creates it with another;
// an existing one must be a regular file, and is made mode 600.
void prepareFile(const QString &path)
{
    for (const QString &each : {path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm")})
        StateFile::refuseSymlink(each, linked);
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        throw Failure(QStringLiteral("Не удалось открыть базу локального сервера: ") + path);
    struct stat status {};
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    const bool owned = regular && ::fchmod(fd, 0600) == 0;
    ::close(fd);
    if (!regular)
        throw Failure(QStringLiteral("База локального сервера должна быть обычным файлом: ") + path);
    if (!owned)
        throw Failure(QStringLiteral("Не удалось защитить базу локального сервера: ") + path);
}

} // namespace

const std::vector<QString> &RelayDatabase::tables()
{
    static const std::vector<QString> all = {
        QStringLiteral("meta"),         QStringLiteral("accounts"),     QStringLiteral("sessions"),
        QStringLiteral("renewals"),     QStringLiteral("installations"), QStringLiteral("devices"),
        QStringLiteral("sign_ins"),     QStringLiteral("installation_requests"), QStringLiteral("usage_rows"),
        QStringLiteral("usage_accounts"), QStringLiteral("jobs"),       QStringLiteral("conversations"),
        QStringLiteral("selections"),   QStringLiteral("transfers"),    QStringLiteral("transfer_contents"),
        QStringLiteral("networks"),     QStringLiteral("restored_grants"), QStringLiteral("archives"),
        QStringLiteral("archive_items"), QStringLiteral("vscode_catalog"), QStringLiteral("vscode_chats"),
        QStringLiteral("vscode_archives"), QStringLiteral("vscode_items"), QStringLiteral("deliveries"),
    };
    return all;
}

QString RelayDatabase::fileIn(const QString &folder)
{
    return folder + QStringLiteral("/relay.sqlite");
}

RelayDatabase::RelayDatabase(const QString &folder)
    : _file(fileIn(folder))
{
    StateFile::ensurePrivateDir(folder);
    prepareFile(_file);
    const int opened = sqlite3_open_v2(QFile::encodeName(_file).constData(), &_db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, nullptr);
    if (opened != SQLITE_OK) {
        const QString why = _db ? QString::fromUtf8(sqlite3_errmsg(_db)) : QString();
        sqlite3_close(_db);
        _db = nullptr;
        throw Failure(QStringLiteral("Не удалось открыть базу локального сервера %1: %2").arg(_file, why));
    }
    try {
        // Another relay on the same folder holds it only for one short transaction.
        sqlite3_busy_timeout(_db, 2000);
        run("PRAGMA journal_mode=WAL");
        run("PRAGMA synchronous=FULL");
        // The log is emptied back to this size after each checkpoint: a transfer's content
        // does not leave it large for good.
        run("PRAGMA journal_size_limit=8388608");
        run("BEGIN IMMEDIATE");
        for (const QString &table : tables())
            run(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (id TEXT PRIMARY KEY NOT NULL, body BLOB NOT NULL)")
                    .arg(table)
                    .toUtf8()
                    .constData());
        run("COMMIT");
    } catch (...) {
        sqlite3_close(_db);
        _db = nullptr;
        throw;
    }
}

RelayDatabase::~RelayDatabase()
{
    for (auto &[sql, prepared] : _statements)
        sqlite3_finalize(prepared);
    sqlite3_close(_db);
}

void RelayDatabase::fail(const QString &what) const
{
    throw Failure(QStringLiteral("База локального сервера %1: %2 (%3)")
                      .arg(_file, what, QString::fromUtf8(sqlite3_errmsg(_db))));
}

void RelayDatabase::run(const char *sql)
{
    char *error = nullptr;
    if (sqlite3_exec(_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const QString why = QString::fromUtf8(error ? error : "");
        sqlite3_free(error);
        throw Failure(QStringLiteral("База локального сервера %1: %2").arg(_file, why));
    }
}

sqlite3_stmt *RelayDatabase::statement(const QString &sql)
{
    auto found = _statements.find(sql);
    if (found != _statements.end()) {
        sqlite3_reset(found->second);
        sqlite3_clear_bindings(found->second);
        return found->second;
    }
    sqlite3_stmt *prepared = nullptr;
    const QByteArray text = sql.toUtf8();
    if (sqlite3_prepare_v3(_db, text.constData(), int(text.size()), SQLITE_PREPARE_PERSISTENT, &prepared, nullptr)
        != SQLITE_OK)
        fail(QStringLiteral("запрос не подготовлен"));
    _statements.emplace(sql, prepared);
    return prepared;
}

namespace {

void bindText(sqlite3_stmt *statement, int index, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    sqlite3_bind_text(statement, index, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
}

} // namespace

void RelayDatabase::write(const std::vector<Change> &changes)
{
    if (changes.empty())
        return;
    run("BEGIN IMMEDIATE");
    try {
        for (const Change &change : changes) {
            sqlite3_stmt *step = nullptr;
            if (change.body) {
                // An update keeps the row where it was: the table's order stays that of
                // first writes.
                step = statement(QStringLiteral("INSERT INTO %1 (id, body) VALUES (?1, ?2) "
                                                "ON CONFLICT(id) DO UPDATE SET body = excluded.body")
                                     .arg(change.table));
                bindText(step, 1, change.id);
                sqlite3_bind_blob64(step, 2, change.body->constData(), sqlite3_uint64(change.body->size()),
                                    SQLITE_STATIC);
            } else {
                step = statement(QStringLiteral("DELETE FROM %1 WHERE id = ?1").arg(change.table));
                bindText(step, 1, change.id);
            }
            const int done = sqlite3_step(step);
            sqlite3_reset(step);
            sqlite3_clear_bindings(step);
            if (done != SQLITE_DONE)
                fail(QStringLiteral("изменение не записано"));
        }
        run("COMMIT");
    } catch (...) {
        sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::vector<std::pair<QString, QByteArray>> RelayDatabase::rows(const QString &table)
{
    sqlite3_stmt *step = statement(QStringLiteral("SELECT id, body FROM %1 ORDER BY rowid").arg(table));
    std::vector<std::pair<QString, QByteArray>> found;
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(step)) == SQLITE_ROW) {
        const auto *id = reinterpret_cast<const char *>(sqlite3_column_text(step, 0));
        const QString key = QString::fromUtf8(id, sqlite3_column_bytes(step, 0));
        const auto *body = static_cast<const char *>(sqlite3_column_blob(step, 1));
        found.emplace_back(key, QByteArray(body, sqlite3_column_bytes(step, 1)));
    }
    sqlite3_reset(step);
    if (result != SQLITE_DONE)
        fail(QStringLiteral("таблица не прочитана"));
    return found;
}

std::optional<QByteArray> RelayDatabase::row(const QString &table, const QString &id)
{
    sqlite3_stmt *step = statement(QStringLiteral("SELECT body FROM %1 WHERE id = ?1").arg(table));
    bindText(step, 1, id);
    std::optional<QByteArray> found;
    const int result = sqlite3_step(step);
    if (result == SQLITE_ROW)
        found = QByteArray(static_cast<const char *>(sqlite3_column_blob(step, 0)), sqlite3_column_bytes(step, 0));
    sqlite3_reset(step);
    sqlite3_clear_bindings(step);
    if (result != SQLITE_ROW && result != SQLITE_DONE)
        fail(QStringLiteral("строка не прочитана"));
    return found;
}

} // namespace tessary::localrelay
