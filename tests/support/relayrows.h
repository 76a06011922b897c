#pragma once

// What this computer's relay kept in its database, read as the file holds it, and the
// database opened beside the running relay as another program of its owner would open it.

#include "common/json.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QString>
#include <optional>
#include <sqlite3.h>

namespace tessary::test {

// The records of a table of the relay's database "relay.sqlite", in the order they were
// made; a record without an "id" of its own gets the row's.
inline Json relayRows(const QString &database, const char *table)
{
    Json rows = Json::array();
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(database).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        const QByteArray sql = QByteArray("SELECT id, body FROM ") + table + " ORDER BY rowid";
        if (sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) {
                Json record = tryParseJson(QByteArrayView(static_cast<const char *>(sqlite3_column_blob(statement, 1)),
                                                          sqlite3_column_bytes(statement, 1)));
                if (record.is_object() && !record.contains("id"))
                    record["id"] = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
                rows.push_back(record);
            }
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return rows;
}

// The relay's database "relay.sqlite" in the relay's folder (or its transfers' contents,
// "contents.sqlite"), opened beside the relay: to change a row by hand, to hold its write
// lock ("BEGIN IMMEDIATE") so that the relay's commits are refused, or to count what it
// keeps.
class RelayDatabaseBeside
{
public:
    explicit RelayDatabaseBeside(const QString &folder, const QString &file = QStringLiteral("relay.sqlite"))
    {
        sqlite3_open_v2(QFile::encodeName(folder + QLatin1Char('/') + file).constData(), &_db, SQLITE_OPEN_READWRITE,
                        nullptr);
        sqlite3_busy_timeout(_db, 5000);
    }
    ~RelayDatabaseBeside() { sqlite3_close(_db); }
    RelayDatabaseBeside(const RelayDatabaseBeside &) = delete;
    RelayDatabaseBeside &operator=(const RelayDatabaseBeside &) = delete;

    bool run(const QString &sql)
    {
        return sqlite3_exec(_db, sql.toUtf8().constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // The first column of the first row the query answers, as text (empty: none).
    QString value(const QString &sql) { return first(sql).value_or(QString()); }
    // How many rows the table holds; -1 when it cannot be read.
    int rows(const char *table)
    {
        const std::optional<QString> count = first(QStringLiteral("SELECT count(*) FROM ") + QString::fromLatin1(table));
        return count ? count->toInt() : -1;
    }

private:
    std::optional<QString> first(const QString &sql)
    {
        sqlite3_stmt *statement = nullptr;
        std::optional<QString> found;
        if (sqlite3_prepare_v2(_db, sql.toUtf8().constData(), -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW)
            found = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
        return found;
    }

    sqlite3 *_db = nullptr;
};

} // namespace tessary::test
