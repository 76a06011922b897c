#include "console/phonemessagelist.h"

namespace tessary {

PhoneMessageList::PhoneMessageList(QObject *parent)
    : QAbstractListModel(parent)
{
}

int PhoneMessageList::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(_oldestFirst.size());
}

QVariant PhoneMessageList::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= _oldestFirst.size())
        return {};
    const int position = int(_oldestFirst.size()) - 1 - index.row();
    if (role == MessageRole)
        return _oldestFirst.at(position);
    if (role == PositionRole)
        return position;
    return {};
}

QHash<int, QByteArray> PhoneMessageList::roleNames() const
{
    return {{MessageRole, "message"}, {PositionRole, "position"}};
}

// Rows are newest first: the oldest-first place i is row (count - 1 - i). What the old and
// new lists share at their oldest and newest ends stays; only the middle changes.
void PhoneMessageList::update(const QVariantList &oldestFirst)
{
    const int before = int(_oldestFirst.size());
    const int after = int(oldestFirst.size());
    int shared = 0;
    while (shared < before && shared < after && _oldestFirst.at(shared) == oldestFirst.at(shared))
        ++shared;
    int tail = 0;
    while (tail < before - shared && tail < after - shared
           && _oldestFirst.at(before - 1 - tail) == oldestFirst.at(after - 1 - tail))
        ++tail;
    const int removed = before - shared - tail;
    const int added = after - shared - tail;
    if (removed == 0 && added == 0)
        return;
    if (removed == added) {
        _oldestFirst = oldestFirst;
        Q_EMIT dataChanged(index(tail), index(tail + added - 1));
        return;
    }
    if (removed > 0) {
        beginRemoveRows(QModelIndex(), tail, tail + removed - 1);
        _oldestFirst.erase(_oldestFirst.begin() + shared, _oldestFirst.begin() + shared + removed);
        endRemoveRows();
    }
    if (added > 0) {
        beginInsertRows(QModelIndex(), tail, tail + added - 1);
        _oldestFirst = oldestFirst;
        endInsertRows();
    }
    _oldestFirst = oldestFirst;
}

} // namespace tessary
