/*
 * Serves a flat list of maps to a view and brings it up to date by comparing row keys. `sync`
 * removes the rows that went, checks that the rest kept their order, then walks the new list,
 * updating or inserting. Duplicate keys or a changed order lead to `reset` instead. View
 * notifications bracket each change to `_rows`, so both must stay in step.
 */
#include "studio/keyedrows.h"

#include <QHash>

namespace tessary {

KeyedRows::KeyedRows(QStringList roles, QString key, QObject *parent)
    : QAbstractListModel(parent)
    , _roles(std::move(roles))
    , _key(std::move(key))
{
}

int KeyedRows::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(_rows.size());
}

QVariant KeyedRows::data(const QModelIndex &index, int role) const
{
    // Inverts the numbering of `roleNames`: `Qt::UserRole + 1` is column 0. Built-in roles such as
    // `Qt::DisplayRole` come out negative and give an empty value.
    const int column = role - Qt::UserRole - 1;
    if (!index.isValid() || index.row() < 0 || index.row() >= _rows.size() || column < 0 || column >= _roles.size())
        return {};
    return _rows[index.row()].toMap().value(_roles[column]);
}

QHash<int, QByteArray> KeyedRows::roleNames() const
{
    QHash<int, QByteArray> names;
    for (int column = 0; column < _roles.size(); ++column)
        names.insert(Qt::UserRole + 1 + column, _roles[column].toUtf8());
    return names;
}

QString KeyedRows::keyOf(const QVariant &row) const
{
    // A row without the key yields an empty string, so two such rows count as duplicates.
    return row.toMap().value(_key).toString();
}

void KeyedRows::reset(const QVariantList &rows)
{
    beginResetModel();
    _rows = rows;
    endResetModel();
}

void KeyedRows::sync(const QVariantList &rows)
{
    const int before = count();
    QHash<QString, int> wanted;
    for (int index = 0; index < rows.size(); ++index)
        wanted.insert(keyOf(rows[index]), index);
    // A repeated key overwrites its entry, leaving the hash smaller than the list: keys a, b, a
    // give 2 entries for 3 rows.
    if (wanted.size() != rows.size()) {
        reset(rows);
    } else {
        // Rows that are gone leave first; what stays must keep its order, or the list
        // starts over.
        for (int index = int(_rows.size()) - 1; index >= 0; --index) {
            if (wanted.contains(keyOf(_rows[index])))
                continue;
            // Neighbouring rows that went leave as one run. The walk goes backwards, so a removal
            // doesn't shift the indexes still to be visited.
            int first = index;
            while (first > 0 && !wanted.contains(keyOf(_rows[first - 1])))
                --first;
            beginRemoveRows(QModelIndex(), first, index);
            _rows.remove(first, index - first + 1);
            endRemoveRows();
            index = first;
        }
        int last = -1;
        bool ordered = true;
        for (const QVariant &row : std::as_const(_rows)) {
            const int at = wanted.value(keyOf(row));
            // Strictly greater, so a key repeated among the old rows also ends in a reset.
            ordered = ordered && at > last;
            last = at;
        }
        if (!ordered) {
            reset(rows);
        } else {
            for (int index = 0; index < rows.size(); ++index) {
                if (index < _rows.size() && keyOf(_rows[index]) == keyOf(rows[index])) {
                    if (_rows[index] != rows[index]) {
                        _rows[index] = rows[index];
                        Q_EMIT dataChanged(this->index(index), this->index(index));
                    }
                    continue;
                }
                // A run of new rows goes in before the next row that stays.
                int end = index;
                const QString next = index < _rows.size() ? keyOf(_rows[index]) : QString();
                // Old b, d and new a, b, c, d: a goes in before b, b matches, then c goes in
                // before d. Past the last old row, the whole remainder is one run.
                while (end + 1 < rows.size() && (index >= _rows.size() || keyOf(rows[end + 1]) != next))
                    ++end;
                beginInsertRows(QModelIndex(), index, end);
                for (int at = index; at <= end; ++at)
                    _rows.insert(at, rows[at]);
                endInsertRows();
                index = end;
            }
        }
    }
    // Sent once, after the removals and insertions together, and not when they cancel out.
    if (count() != before)
        Q_EMIT countChanged();
}

} // namespace tessary
