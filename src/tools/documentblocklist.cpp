/*
 * Holds the viewer's rows as a flat Qt list model that is replaced whole, never edited row by row.
 */
#include "tools/documentblocklist.h"

namespace tessary {

void DocumentBlockList::show(std::vector<Row> rows)
{
    // The swap must stay between the two reset calls, so that views drop their old indexes before
    // the rows change.
    beginResetModel();
    _rows = std::move(rows);
    endResetModel();
}

int DocumentBlockList::rowCount(const QModelIndex &parent) const
{
    // A row has no children, hence 0 for a valid parent.
    return parent.isValid() ? 0 : int(_rows.size());
}

QVariant DocumentBlockList::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= int(_rows.size()))
        return {};
    const Row &row = _rows[std::size_t(index.row())];
    switch (role) {
    case BlockRole:
        return row.block;
    case LocatorRole:
        return row.locator;
    case LabelRole:
        return row.label;
    case TextRole:
        return row.text;
    default:
        return {};
    }
}

QHash<int, QByteArray> DocumentBlockList::roleNames() const
{
    return {{BlockRole, "block"}, {LocatorRole, "locator"}, {LabelRole, "label"}, {TextRole, "text"}};
}

} // namespace tessary
