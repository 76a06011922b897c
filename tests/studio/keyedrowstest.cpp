// The rows a list shows, kept in step with each redraw by the smallest change: what the
// view is told (inserted, removed, changed or reset) for each kind of change, and that the
// rows always end as the redraw gave them.

#include "studio/keyedrows.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace tessary;

namespace {

QVariantList rowsOf(const QStringList &keys, const QString &text = QStringLiteral("x"))
{
    QVariantList rows;
    for (const QString &key : keys)
        rows.append(QVariantMap{{QStringLiteral("key"), key}, {QStringLiteral("text"), text + key}});
    return rows;
}

QStringList keysOf(const KeyedRows &rows)
{
    QStringList keys;
    for (int row = 0; row < rows.rowCount(); ++row)
        keys << rows.data(rows.index(row), Qt::UserRole + 2).toString();
    return keys;
}

struct Change
{
    const char *name;
    QStringList before;
    QVariantList after;
    int inserted;   // rows the view was told were inserted
    int removed;
    int changed;
    bool reset;
};

TEST(KeyedRowsTest, EachRedrawIsTheSmallestChange)
{
    QVariantList edited = rowsOf({"a", "b", "c"});
    QVariantMap middle = edited[1].toMap();
    middle[QStringLiteral("text")] = QStringLiteral("new");
    edited[1] = middle;
    const std::vector<Change> changes = {
        // An older page of a newest-first list: rows at the far end.
        {"older page", {"c", "b"}, rowsOf({"c", "b", "a", "z"}), 2, 0, 0, false},
        // A newer message: a row at the near end.
        {"newer row", {"b", "a"}, rowsOf({"c", "b", "a"}), 1, 0, 0, false},
        // Pages trimmed at the far end, and rows inserted between kept ones.
        {"trimmed", {"e", "d", "c", "b", "a"}, rowsOf({"e", "d"}), 0, 3, 0, false},
        {"between", {"a", "d"}, rowsOf({"a", "b", "c", "d"}), 2, 0, 0, false},
        // The search narrows a list and widens it again.
        {"narrowed", {"a", "b", "c", "d"}, rowsOf({"b", "d"}), 0, 2, 0, false},
        // A row whose content changed is updated where it is.
        {"edited", {"a", "b", "c"}, edited, 0, 0, 1, false},
        {"unchanged", {"a", "b"}, rowsOf({"a", "b"}), 0, 0, 0, false},
        // Another order, or a key twice: the list starts over.
        {"reordered", {"a", "b", "c"}, rowsOf({"c", "a", "b"}), 0, 0, 0, true},
        {"repeated key", {"a"}, rowsOf({"a", "b", "b"}), 0, 0, 0, true},
    };
    for (const Change &change : changes) {
        KeyedRows rows({QStringLiteral("text"), QStringLiteral("key")}, QStringLiteral("key"));
        rows.sync(rowsOf(change.before));
        QSignalSpy inserted(&rows, &KeyedRows::rowsInserted);
        QSignalSpy removed(&rows, &KeyedRows::rowsRemoved);
        QSignalSpy changed(&rows, &KeyedRows::dataChanged);
        QSignalSpy reset(&rows, &KeyedRows::modelReset);
        rows.sync(change.after);
        int insertedRows = 0;
        for (const QList<QVariant> &signal : inserted)
            insertedRows += signal[2].toInt() - signal[1].toInt() + 1;
        int removedRows = 0;
        for (const QList<QVariant> &signal : removed)
            removedRows += signal[2].toInt() - signal[1].toInt() + 1;
        EXPECT_EQ(rows.rows(), change.after) << change.name;
        EXPECT_EQ(insertedRows, change.inserted) << change.name;
        EXPECT_EQ(removedRows, change.removed) << change.name;
        EXPECT_EQ(changed.count(), change.changed) << change.name;
        EXPECT_EQ(reset.count(), change.reset ? 1 : 0) << change.name;
        EXPECT_EQ(rows.count(), int(change.after.size())) << change.name;
    }
}

TEST(KeyedRowsTest, RolesAreTheMapKeysInTheirOrder)
{
    KeyedRows rows({QStringLiteral("text"), QStringLiteral("key")}, QStringLiteral("key"));
    rows.sync(rowsOf({"a", "b"}, QStringLiteral("t-")));
    EXPECT_EQ(rows.roleNames().value(Qt::UserRole + 1), "text");
    EXPECT_EQ(rows.roleNames().value(Qt::UserRole + 2), "key");
    EXPECT_EQ(rows.data(rows.index(1), Qt::UserRole + 1), QVariant(QStringLiteral("t-b")));
    EXPECT_EQ(keysOf(rows), (QStringList{"a", "b"}));
    EXPECT_FALSE(rows.data(rows.index(1), Qt::UserRole + 3).isValid());
    EXPECT_EQ(rows.rowCount(rows.index(0)), 0);
}

} // namespace
