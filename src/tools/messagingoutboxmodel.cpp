/*
 * Keeps the outbox rows a QML list shows and tells the list about changes in small steps. show()
 * compares new rows with the stored ones by position, reports the runs that differ, then grows or
 * trims the tail. The role lookups and the note under the list read what the last show() left
 * behind.
 */
#include "tools/messagingoutboxmodel.h"

#include <algorithm>

namespace tessary {

void MessagingOutboxModel::show(std::vector<Row> rows, qsizetype listed)
{
    const int before = count();
    const int after = int(rows.size());
    // The note depends on _listed too: with 5 rows kept both times, a move of listed from 7 to 8
    // must still signal.
    const bool countChanges = before != after || _listed != listed;
    _listed = listed;
    // Rows both lists have change in place, in runs of changed rows.
    const int common = std::min(before, after);
    for (int row = 0; row < common;) {
        if (_rows[size_t(row)] == rows[size_t(row)]) {
            ++row;
            continue;
        }
        // If rows 2, 3 and 5 differ, this reports 2 to 3 together and then 5 alone.
        const int first = row;
        while (row < common && !(_rows[size_t(row)] == rows[size_t(row)])) {
            _rows[size_t(row)] = std::move(rows[size_t(row)]);
            ++row;
        }
        Q_EMIT dataChanged(index(first), index(row - 1));
    }
    if (after > before) {
        // Qt wants an inclusive range announced before the change: growing from 3 rows to 5
        // announces 3 to 4.
        beginInsertRows({}, before, after - 1);
        std::move(rows.begin() + before, rows.end(), std::back_inserter(_rows));
        endInsertRows();
    } else if (after < before) {
        beginRemoveRows({}, after, before - 1);
        _rows.erase(_rows.begin() + after, _rows.end());
        endRemoveRows();
    }
    if (countChanges)
        Q_EMIT countChanged();
}

QString MessagingOutboxModel::omittedNote() const
{
    if (_listed <= count())
        return {};
    return QStringLiteral("Показаны первые %1 отправок из %2")
        .arg(count())
        .arg(_listed);
}

int MessagingOutboxModel::rowCount(const QModelIndex &parent) const
{
    // A valid parent is itself a row, and rows in a flat list have no children.
    return parent.isValid() ? 0 : count();
}

QVariant MessagingOutboxModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= count())
        return {};
    const Row &row = _rows[size_t(index.row())];
    switch (role) {
    case RouteRole:
        return row.route;
    case MessageRole:
        return row.message;
    case FileRole:
        return row.file;
    case StateLineRole:
        return row.stateLine;
    case ConfirmableRole:
        return row.confirmable;
    default:
        return {};
    }
}

QHash<int, QByteArray> MessagingOutboxModel::roleNames() const
{
    return {{RouteRole, "route"},
            {MessageRole, "message"},
            {FileRole, "file"},
            {StateLineRole, "stateLine"},
            {ConfirmableRole, "confirmable"}};
}

} // namespace tessary
