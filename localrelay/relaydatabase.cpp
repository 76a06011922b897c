/*
 * Keeps the relay's state in SQLite as rows of an id and a body, with a second file for the
 * contents of transfers. The role given at construction decides which file a connection opens and
 * whether it may create and set it up: the keepers do, and the other roles need the file to exist
 * already. Changes go in through transactions and are read back whole or by id, while a row can
 * also be moved to a separate table with a reason. Commits seen by the log hook update a page
 * count, which a complete checkpoint sets back to zero. Database errors are thrown as Failure.
 */
#include "localrelay/relaydatabase.h"

#include "common/failure.h"
#include "common/statefile.h"
#include "localrelay/relaylog.h"

#include <QDateTime>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary::localrelay {
namespace {

const QString linked = QStringLiteral("Файл локального сервера не должен быть ссылкой");

// Made empty with mode 600 when missing, so that SQLite never creates it with another;
// an existing one must be a regular file, and is made mode 600.
void prepareFile(const QString &path)
{
    // SQLite finds the two companion files by name, so a link in place of either would lead its
    // writes elsewhere just as one for the database would.
    for (const QString &each : {path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm")})
        StateFile::refuseSymlink(each, linked);
    const QByteArray name = QFile::encodeName(path);
    // O_NOFOLLOW repeats the link check at the moment of opening, as the name may have changed
    // since the check above. The mode given here counts only for a new file and is narrowed by the
    // umask, so fchmod sets it exactly in both cases.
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

// The folder's lock, held while the database is open: a second relay on the same folder
// would keep its own accounts in memory and answer for changes the first overwrites.
int lockFolder(const QString &folder)
{
    // The lock belongs to the open descriptor, so the caller must keep that open for as long as
    // the folder is in use. The kernel drops the lock when the process ends, and a relay.lock file
    // left behind does not stop the next start.
    const QString path = folder + QStringLiteral("/relay.lock");
    StateFile::refuseSymlink(path, linked);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw Failure(QStringLiteral("Не удалось открыть файл блокировки локального сервера: ") + path);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Kept before close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            throw Failure(QStringLiteral("Папку %1 уже обслуживает другой запущенный локальный сервер. "
                                         "Второй сервер для неё не запускается")
                              .arg(folder));
        throw Failure(QStringLiteral("Не удалось заблокировать папку локального сервера: ") + path);
    }
    return fd;
}

} // namespace

// These names are put into the SQL text, since a table name cannot be bound as a value, and
// setAside accepts no others. upgrade goes through the list only for a database below version 1,
// so a name added here reaches an existing database only with a step of its own there.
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

QString RelayDatabase::contentsIn(const QString &folder)
{
    return folder + QStringLiteral("/contents.sqlite");
}

RelayDatabase::RelayDatabase(const QString &folder, Role role)
    : _file(role == Role::ContentKeeper || role == Role::ContentWriter || role == Role::ContentReader ? contentsIn(folder)
                                                                                                      : fileIn(folder))
{
    // The contents' keeper is made after the relay's keeper, which holds the folder's lock.
    const bool keeper = role == Role::Keeper || role == Role::ContentKeeper;
    if (role == Role::Keeper) {
        StateFile::ensurePrivateDir(folder);
        // Taken before the file is touched, and outside the try: if it throws, there is no handle
        // or descriptor to release yet.
        _lock = lockFolder(folder);
    }
    try {
        // Only before the keeper opens it: closing a descriptor of the file drops every
        // lock the process holds on it, and with them the sign that the file is in use,
        // so that another program's last close would take the log away from under it.
        if (keeper)
            prepareFile(_file);
        else
            StateFile::refuseSymlink(_file, linked);
        // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new empty database.
        // SQLITE_OPEN_NOMUTEX leaves out SQLite's own locking of the connection, so two threads
        // must not use this object at the same time.
        const int opened = sqlite3_open_v2(QFile::encodeName(_file).constData(), &_db,
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, nullptr);
        if (opened != SQLITE_OK) {
            // SQLite usually gives a handle even when opening fails, and the reason is read from
            // it. The handle still has to be closed, which the catch below does.
            const QString why = _db ? QString::fromUtf8(sqlite3_errmsg(_db)) : QString();
            throw Failure(QStringLiteral("Не удалось открыть базу локального сервера %1: %2").arg(_file, why));
        }
        // Only a program outside the relay holds the write lock (another relay is locked
        // out of the folder): a write waits for it briefly, then fails rather than keeping
        // every other request of the relay waiting.
        if (sqlite3_busy_timeout(_db, kBusyMs) != SQLITE_OK)
            fail(QStringLiteral("время ожидания не задано"));
        // WAL mode is recorded in the file itself, so the connections opened later find it set and
        // need not ask for it.
        if (keeper)
            walOrSay();
        // In WAL mode this syncs the log at every commit, so that a committed change outlives a
        // power cut; NORMAL could lose the last ones.
        run("PRAGMA synchronous=FULL");
        // The log is emptied back to this size after each checkpoint: a transfer's content
        // does not leave it large for good.
        run("PRAGMA journal_size_limit=8388608");
        // The keeper never copies the log back (it works on the relay's thread); the
        // writer's hook replaces the copy after each commit with its own count.
        if (keeper)
            run("PRAGMA wal_autocheckpoint=0");
        else
            sqlite3_wal_hook(_db, &RelayDatabase::logged, this);
        // The file is opened for writing in every role; this makes SQLite refuse changes on the
        // reader's connection.
        if (role == Role::ContentReader)
            run("PRAGMA query_only=1");
        if (role == Role::Keeper)
            upgrade();
        else if (role == Role::ContentKeeper)
            makeContents();
    } catch (...) {
        // No destructor runs for a constructor that throws, so the handle and the lock are
        // released here. The steps above leave no cached statement behind that would keep the
        // handle from closing, and sqlite3_close accepts a null one.
        sqlite3_close(_db);
        _db = nullptr;
        ::close(_lock);
        _lock = -1;
        throw;
    }
}

void RelayDatabase::walOrSay()
{
    const QString mode = ask("PRAGMA journal_mode=WAL").toLower();
    if (mode != QLatin1String("wal"))
        relayLog(QStringLiteral("база %1 ведёт журнал в режиме «%2»: файловая система папки не позволила режим WAL. "
                                "Изменения сохраняются так же надёжно, но чтение ждёт окончания записи")
                     .arg(_file, mode));
}

// Tables are made in the version that first had them; the version is written in the same
// transaction, so that a start that stops half-way makes them again.
void RelayDatabase::upgrade()
{
    // The write lock is taken before the version is read, so that no other program can change the
    // version between the reading and the steps based on it.
    run("BEGIN IMMEDIATE");
    try {
        // A new file answers 0, gets its tables and leaves here at version 1. The number kSchema
        // is written only by contentsMoved.
        const int version = ask("PRAGMA user_version").toInt();
        if (version > kSchema)
            throw Failure(QStringLiteral("База локального сервера %1 записана более новой версией программы "
                                         "(версия %2, эта программа знает версию %3). Обновите программу")
                              .arg(_file)
                              .arg(version)
                              .arg(kSchema));
        if (version < 1) {
            for (const QString &table : tables())
                run(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (id TEXT PRIMARY KEY NOT NULL, body BLOB NOT NULL)")
                        .arg(table)
                        .toUtf8()
                        .constData());
            // The key is the source table with the id, so the same id may be set aside from two
            // tables, but has one copy for each.
            run("CREATE TABLE IF NOT EXISTS aside (source TEXT NOT NULL, id TEXT NOT NULL, body BLOB NOT NULL, "
                "reason TEXT NOT NULL, at INTEGER NOT NULL, PRIMARY KEY (source, id))");
            run("PRAGMA user_version = 1");
        }
        run("COMMIT");
    } catch (...) {
        // Called directly and not through run, which could throw and replace the failure being
        // passed on.
        sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void RelayDatabase::makeContents()
{
    run("CREATE TABLE IF NOT EXISTS transfer_contents (id TEXT PRIMARY KEY NOT NULL, body BLOB NOT NULL)");
}

int RelayDatabase::version()
{
    return ask("PRAGMA user_version").toInt();
}

// The rows go and the version rises in one transaction, so a stop half-way leaves both as they
// were. Nothing here looks at the contents' file: whatever is still needed must be stored there
// before the call.
void RelayDatabase::contentsMoved()
{
    run("BEGIN IMMEDIATE");
    try {
        run("DELETE FROM transfer_contents");
        run(QStringLiteral("PRAGMA user_version = %1").arg(kSchema).toUtf8().constData());
        run("COMMIT");
    } catch (...) {
        sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Gives sizes without loading the bodies into memory. For a blob, length counts bytes, and write
// binds each body as a blob.
std::vector<std::pair<QString, qint64>> RelayDatabase::lengths(const QString &table)
{
    sqlite3_stmt *step = statement(QStringLiteral("SELECT id, length(body) FROM %1 ORDER BY rowid").arg(table));
    std::vector<std::pair<QString, qint64>> found;
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(step)) == SQLITE_ROW) {
        const auto *id = reinterpret_cast<const char *>(sqlite3_column_text(step, 0));
        found.emplace_back(QString::fromUtf8(id, sqlite3_column_bytes(step, 0)), qint64(sqlite3_column_int64(step, 1)));
    }
    // Until it is reset, a statement stopped by an error may hold its read open, and a checkpoint
    // could not start the log afresh past it. So the reset comes before the throw.
    sqlite3_reset(step);
    if (result != SQLITE_DONE)
        fail(QStringLiteral("таблица не прочитана"));
    return found;
}

// SQLite passes the pages in the whole log, not those of the last commit, so the number is stored
// and not added: 10 pages and then 5 more are reported as 10 and 15.
int RelayDatabase::logged(void *self, sqlite3 *, const char *, int pages)
{
    static_cast<RelayDatabase *>(self)->_logPages = pages;
    return SQLITE_OK;
}

// A passive checkpoint copies what it can without waiting for readers or writers. The count is
// cleared only when all was copied: 120 of 120 pages clear it, while 80 of 120 leave it, so that
// the log still shows as due.
void RelayDatabase::checkpoint()
{
    int logged = 0;
    int copied = 0;
    if (sqlite3_wal_checkpoint_v2(_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied) == SQLITE_OK && copied >= logged)
        _logPages = 0;
}

RelayDatabase::~RelayDatabase()
{
    // sqlite3_close refuses to close while prepared statements remain, so they go first. The
    // folder's lock is released last, when the database is no longer open here.
    for (auto &[sql, prepared] : _statements)
        sqlite3_finalize(prepared);
    sqlite3_close(_db);
    if (_lock >= 0)
        ::close(_lock);
}

// Gives the first column of the first row as text. With no row the answer is empty, which toInt in
// the callers turns into 0.
QString RelayDatabase::ask(const char *sql)
{
    sqlite3_stmt *step = nullptr;
    if (sqlite3_prepare_v2(_db, sql, -1, &step, nullptr) != SQLITE_OK)
        fail(QStringLiteral("запрос не подготовлен"));
    const int result = sqlite3_step(step);
    QString answer;
    if (result == SQLITE_ROW)
        answer = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(step, 0)));
    sqlite3_finalize(step);
    if (result != SQLITE_ROW && result != SQLITE_DONE)
        fail(QStringLiteral("запрос не выполнен"));
    return answer;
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
        // The message is memory of SQLite's own, so it is copied and freed before the throw.
        const QString why = QString::fromUtf8(error ? error : "");
        sqlite3_free(error);
        throw Failure(QStringLiteral("База локального сервера %1: %2").arg(_file, why));
    }
}

// Statements are kept by their SQL text and belong to this object, so callers reset them but never
// finalize them. Asking for the same text again rewinds the same statement: a caller must be done
// with one before anything else asks for it.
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

void RelayDatabase::bind(sqlite3_stmt *step, int index, const QString &text)
{
    // These bytes are gone when bind returns, so SQLITE_TRANSIENT has SQLite take its own copy.
    const QByteArray bytes = text.toUtf8();
    if (sqlite3_bind_text(step, index, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        fail(QStringLiteral("значение не передано"));
}

// Applies the changes in their order, all or none; of two for the same id the later one stands. A
// change without a body deletes its row, and deleting an id that is not there is no error.
void RelayDatabase::write(const std::vector<Change> &changes)
{
    if (changes.empty())
        return;
    // Once a write waited in vain for another program's lock, the next ones fail at once for
    // a while: a held lock costs the relay one short wait, not one for every write.
    const bool refusedLately = _busy.isValid() && _busy.elapsed() < kBusyQuietMs;
    if (sqlite3_busy_timeout(_db, refusedLately ? 0 : kBusyMs) != SQLITE_OK)
        fail(QStringLiteral("время ожидания не задано"));
    const int begun = sqlite3_exec(_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (begun == SQLITE_BUSY || begun == SQLITE_LOCKED) {
        // Only a write that really waited starts the quiet time; those refused during it do not
        // extend it, so once kBusyQuietMs has passed a write waits in full again. No transaction
        // has begun yet, so there is nothing to roll back.
        if (!refusedLately)
            _busy.start();
        fail(QStringLiteral("база занята другой программой"));
    }
    if (begun != SQLITE_OK)
        fail(QStringLiteral("запись не начата"));
    _busy.invalidate();
    try {
        for (const Change &change : changes) {
            sqlite3_stmt *step = nullptr;
            if (change.body) {
                // An update keeps the row where it was: the table's order stays that of
                // first writes.
                step = statement(QStringLiteral("INSERT INTO %1 (id, body) VALUES (?1, ?2) "
                                                "ON CONFLICT(id) DO UPDATE SET body = excluded.body")
                                     .arg(change.table));
                bind(step, 1, change.id);
                // The body may be large and is not copied: SQLITE_STATIC relies on it staying in
                // place until the step is done, which changes ensures. The bindings are cleared
                // afterwards, so that the kept statement does not point to it any longer.
                if (sqlite3_bind_blob64(step, 2, change.body->constData(), sqlite3_uint64(change.body->size()),
                                        SQLITE_STATIC)
                    != SQLITE_OK)
                    fail(QStringLiteral("значение не передано"));
            } else {
                step = statement(QStringLiteral("DELETE FROM %1 WHERE id = ?1").arg(change.table));
                bind(step, 1, change.id);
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

// Rows come in the order of their first writes; one deleted and written again counts as new. The
// whole table is held in memory at once, and lengths is there for when the sizes are enough.
std::vector<std::pair<QString, QByteArray>> RelayDatabase::rows(const QString &table)
{
    sqlite3_stmt *step = statement(QStringLiteral("SELECT id, body FROM %1 ORDER BY rowid").arg(table));
    std::vector<std::pair<QString, QByteArray>> found;
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(step)) == SQLITE_ROW) {
        const auto *id = reinterpret_cast<const char *>(sqlite3_column_text(step, 0));
        const QString key = QString::fromUtf8(id, sqlite3_column_bytes(step, 0));
        // SQLite's pointer is good only until the next step, so the bytes are copied into the
        // QByteArray.
        const auto *body = static_cast<const char *>(sqlite3_column_blob(step, 1));
        found.emplace_back(key, QByteArray(body, sqlite3_column_bytes(step, 1)));
    }
    sqlite3_reset(step);
    if (result != SQLITE_DONE)
        fail(QStringLiteral("таблица не прочитана"));
    return found;
}

// A missing row gives no value, while a row with an empty body gives an empty QByteArray, so
// callers can tell the two apart.
std::optional<QByteArray> RelayDatabase::row(const QString &table, const QString &id)
{
    sqlite3_stmt *step = statement(QStringLiteral("SELECT body FROM %1 WHERE id = ?1").arg(table));
    bind(step, 1, id);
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

// The copy and the deletion share one transaction, so the row is never lost or left in both
// places. An id that is not there changes nothing and is not reported.
void RelayDatabase::setAside(const QString &table, const QString &id, const QString &reason)
{
    if (std::find(tables().begin(), tables().end(), table) == tables().end())
        fail(QStringLiteral("нет таблицы ") + table);
    run("BEGIN IMMEDIATE");
    try {
        // The body is copied inside SQLite without passing through the relay's memory. When the
        // same id is set aside again, the new copy with its reason and time replaces the earlier
        // one.
        sqlite3_stmt *copy = statement(QStringLiteral("INSERT OR REPLACE INTO aside (source, id, body, reason, at) "
                                                      "SELECT ?1, id, body, ?3, ?4 FROM %1 WHERE id = ?2")
                                           .arg(table));
        bind(copy, 1, table);
        bind(copy, 2, id);
        bind(copy, 3, reason);
        if (sqlite3_bind_int64(copy, 4, QDateTime::currentSecsSinceEpoch()) != SQLITE_OK)
            fail(QStringLiteral("значение не передано"));
        const int copied = sqlite3_step(copy);
        sqlite3_reset(copy);
        sqlite3_clear_bindings(copy);
        if (copied != SQLITE_DONE)
            fail(QStringLiteral("строка не отложена"));
        sqlite3_stmt *drop = statement(QStringLiteral("DELETE FROM %1 WHERE id = ?1").arg(table));
        bind(drop, 1, id);
        const int dropped = sqlite3_step(drop);
        sqlite3_reset(drop);
        sqlite3_clear_bindings(drop);
        if (dropped != SQLITE_DONE)
            fail(QStringLiteral("строка не отложена"));
        run("COMMIT");
    } catch (...) {
        sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Here the table's name is bound as a value, so one that is unknown gives an empty list and no
// failure. A row set aside again moves to the end, since replacing it gives it a new rowid.
std::vector<QString> RelayDatabase::asideOf(const QString &table)
{
    sqlite3_stmt *step = statement(QStringLiteral("SELECT id FROM aside WHERE source = ?1 ORDER BY rowid"));
    bind(step, 1, table);
    std::vector<QString> found;
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(step)) == SQLITE_ROW) {
        const auto *id = reinterpret_cast<const char *>(sqlite3_column_text(step, 0));
        found.push_back(QString::fromUtf8(id, sqlite3_column_bytes(step, 0)));
    }
    sqlite3_reset(step);
    sqlite3_clear_bindings(step);
    if (result != SQLITE_DONE)
        fail(QStringLiteral("отложенные строки не прочитаны"));
    return found;
}

} // namespace tessary::localrelay
