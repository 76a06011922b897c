#pragma once

// What this computer's relay kept in its database, read as the file holds it.

#include "common/json.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QString>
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

} // namespace tessary::test
