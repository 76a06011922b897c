/*
 * Turns the tool's artifact array into display rows and keeps one selected row number, worked out
 * again from its id whenever the rows or the selection change. Building is apart from showing:
 * rowsOf makes the rows, show swaps them in under a model reset, and select then repaints just the
 * rows it touches.
 */
#include "tools/documentresultlist.h"

namespace tessary {

std::vector<DocumentResultList::Row> DocumentResultList::rowsOf(const Json &artifacts)
{
    std::vector<Row> rows;
    if (!artifacts.is_array())
        return rows;
    rows.reserve(artifacts.size());
    for (const Json &artifact : artifacts) {
        const Json id = jsonMember(artifact, "id");
        rows.push_back(Row{jsonValueText(jsonMember(artifact, "name")),
                           jsonValueText(jsonMember(artifact, "size")) + QStringLiteral(" байт"),
                           id.is_null() ? std::string() : compactJson(id)});
    }
    return rows;
}

// The selection is looked up after the move, since row numbers count in the new rows. countChanged
// follows the reset and is skipped when the number stays the same.
void DocumentResultList::show(std::vector<Row> rows, const Json &selectedId)
{
    const bool countChanges = rows.size() != _rows.size();
    beginResetModel();
    _rows = std::move(rows);
    _selected = rowOf(selectedId);
    endResetModel();
    if (countChanges)
        Q_EMIT countChanged();
}

void DocumentResultList::select(const Json &selectedId)
{
    const int before = _selected;
    _selected = rowOf(selectedId);
    if (_selected == before)
        return;
    // Going from -1 to 3 repaints row 3 alone; from 3 to 5 repaints both.
    for (const int row : {before, _selected}) {
        if (row >= 0)
            Q_EMIT dataChanged(index(row), index(row), {SelectedRole});
    }
}

// The first match wins. A null id stops early, so it cannot match rows stored with "" for want of
// an id.
int DocumentResultList::rowOf(const Json &id) const
{
    if (id.is_null())
        return -1;
    const std::string wanted = compactJson(id);
    for (std::size_t row = 0; row < _rows.size(); ++row) {
        if (_rows[row].id == wanted)
            return int(row);
    }
    return -1;
}

int DocumentResultList::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : count();
}

QVariant DocumentResultList::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= count())
        return {};
    const Row &row = _rows[std::size_t(index.row())];
    switch (role) {
    case NameRole:
        return row.name;
    case SizeRole:
        return row.size;
    case SelectedRole:
        return index.row() == _selected;
    default:
        return {};
    }
}

QHash<int, QByteArray> DocumentResultList::roleNames() const
{
    return {{NameRole, "name"}, {SizeRole, "size"}, {SelectedRole, "selected"}};
}

} // namespace tessary
