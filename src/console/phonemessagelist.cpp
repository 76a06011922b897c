/*
 * Presents a conversation, held oldest message first, as list rows that run newest first, with one
 * row for each part of a message's text. Three parallel containers hold the messages, their parts
 * and the running number of each message's first part; together with the total they must change in
 * step. A new list comes in through update, which narrows the difference to a middle stretch and
 * either changes messages in place or removes and inserts them. Reading goes the other way: data
 * turns a row back into a message and part through placeOf.
 */
#include "console/phonemessagelist.h"

#include <algorithm>

namespace tessary {

namespace {

const QString kText = QStringLiteral("text");

// Whether two messages agree in everything but their text.
bool sameBesidesText(const QVariantMap &a, const QVariantMap &b)
{
    if (a.size() != b.size())
        return false;
    for (auto entry = a.cbegin(); entry != a.cend(); ++entry) {
        if (entry.key() != kText && b.value(entry.key()) != entry.value())
            return false;
    }
    // The loop skips the text, so its presence is compared here. Without this, a message with role
    // and text and one with the same role and some other member would pass as equal.
    return b.contains(kText) == a.contains(kText);
}

// The members a card's folded state is kept under: what names the message, its phase and
// whose it is.
QVariantMap identityOf(const QVariantMap &message)
{
    QVariantMap identity;
    for (const char *name : {"history_key", "archive_item_id", "itemId", "phase", "role"}) {
        const auto found = message.constFind(QString::fromLatin1(name));
        if (found != message.cend())
            identity.insert(found.key(), found.value());
    }
    return identity;
}

} // namespace

PhoneMessageList::PhoneMessageList(QObject *parent)
    : QAbstractListModel(parent)
{
}

int PhoneMessageList::rowCount(const QModelIndex &parent) const
{
    // The list is flat: Qt asks for the children of a row with a valid parent, and there are none.
    return parent.isValid() ? 0 : int(_total);
}

// With messages of 2, 1 and 3 parts, _firstPart is 0, 2, 3 and the total 6. Row 0 is part number
// 5, which is part 2 of message 2; row 4 is number 1, part 1 of message 0. The row must lie below
// _total.
PhoneMessageList::Place PhoneMessageList::placeOf(int row) const
{
    const qsizetype part = _total - 1 - row;
    const auto after = std::upper_bound(_firstPart.begin(), _firstPart.end(), part);
    const int position = int(after - _firstPart.begin()) - 1;
    return {position, part - _firstPart[std::size_t(position)]};
}

// The inverse of placeOf: in the same example part 0 of message 2 is number 3, hence row 2.
int PhoneMessageList::rowOf(int position, qsizetype part) const
{
    return int(_total - 1 - (_firstPart[std::size_t(position)] + part));
}

QString PhoneMessageList::textOf(const QVariant &message)
{
    const QVariant text = message.toMap().value(kText);
    return text.typeId() == QMetaType::QString ? text.toString() : QString();
}

QVariant PhoneMessageList::data(const QModelIndex &index, int role) const
{
    // placeOf has no range check of its own, so rows past the end are stopped here.
    if (!index.isValid() || index.row() >= _total)
        return {};
    const Place place = placeOf(index.row());
    const auto member = [&](const QString &name) {
        const QVariant &message = _oldestFirst.at(place.position);
        return message.typeId() == QMetaType::QVariantMap ? message.toMap().value(name) : QVariant();
    };
    switch (role) {
    case IsUserRole:
        return member(QStringLiteral("role")).toString() == QLatin1String("user");
    case PhaseRole: {
        const QVariant phase = member(QStringLiteral("phase"));
        return phase.typeId() == QMetaType::QString ? phase : QVariant();
    }
    case StreamingRole: {
        const QVariant streaming = member(QStringLiteral("streaming"));
        return streaming.typeId() == QMetaType::Bool && streaming.toBool();
    }
    case IdentityRole:
        return identityOf(_oldestFirst.at(place.position).toMap());
    case PositionRole:
        return place.position;
    case TextRole:
        return _parts[std::size_t(place.position)].part(place.part);
    case PartRole:
        return int(place.part);
    case LastPartRole:
        // The last part has the lowest row of its message, because rows run backwards.
        return place.part == _parts[std::size_t(place.position)].count() - 1;
    default:
        return {};
    }
}

QHash<int, QByteArray> PhoneMessageList::roleNames() const
{
    return {{IsUserRole, "isUser"},     {PhaseRole, "phase"},       {StreamingRole, "streaming"},
            {IdentityRole, "identity"}, {PositionRole, "position"}, {TextRole, "text"},
            {PartRole, "part"},         {LastPartRole, "lastPart"}};
}

// Rows are newest first: a message's parts follow the rows of every newer message. What
// the old and new lists share at their oldest and newest ends stays; only the middle
// changes.
void PhoneMessageList::update(const QVariantList &oldestFirst)
{
    const int before = int(_oldestFirst.size());
    const int after = int(oldestFirst.size());
    int shared = 0;
    while (shared < before && shared < after && _oldestFirst.at(shared) == oldestFirst.at(shared))
        ++shared;
    int tail = 0;
    // The bounds leave out what the first loop matched, so no message is counted at both ends:
    // from A to A, A the shared start is 1, the tail 0, and one message is inserted.
    while (tail < before - shared && tail < after - shared
           && _oldestFirst.at(before - 1 - tail) == oldestFirst.at(after - 1 - tail))
        ++tail;
    const int removed = before - shared - tail;
    const int added = after - shared - tail;
    // Equal counts are taken as changes in place. Going from A, B, C to A, X, C calls change for
    // position 1 only, so its existing rows are updated rather than replaced.
    if (removed == added) {
        for (int position = shared; position < shared + added; ++position)
            change(position, oldestFirst.at(position));
    } else {
        if (removed > 0)
            remove(shared, removed);
        if (added > 0)
            insert(shared, oldestFirst.mid(shared, added));
    }
    _oldestFirst = oldestFirst;
}

void PhoneMessageList::remove(int first, int count)
{
    const qsizetype from = _firstPart[std::size_t(first)];
    const qsizetype to = first + count < int(_firstPart.size()) ? _firstPart[std::size_t(first + count)] : _total;
    // Part numbers from up to to, counted from the oldest, become rows counted from the newest.
    // Removing message 1 in the example of 2, 1 and 3 parts gives from 2, to 3 and so row 3 alone.
    beginRemoveRows(QModelIndex(), int(_total - to), int(_total - from) - 1);
    _oldestFirst.remove(first, count);
    _parts.erase(_parts.begin() + first, _parts.begin() + first + count);
    _firstPart.erase(_firstPart.begin() + first, _firstPart.begin() + first + count);
    for (std::size_t later = std::size_t(first); later < _firstPart.size(); ++later)
        _firstPart[later] -= to - from;
    _total -= to - from;
    endRemoveRows();
}

void PhoneMessageList::insert(int at, const QVariantList &messages)
{
    // The texts are cut first, because beginInsertRows has to be told the number of rows before
    // the model changes.
    std::vector<MessageParts> parts(std::size_t(messages.size()));
    qsizetype count = 0;
    for (qsizetype index = 0; index < messages.size(); ++index) {
        parts[std::size_t(index)].reset(textOf(messages.at(index)));
        count += parts[std::size_t(index)].count();
    }
    const qsizetype from = at < int(_firstPart.size()) ? _firstPart[std::size_t(at)] : _total;
    beginInsertRows(QModelIndex(), int(_total - from), int(_total - from + count) - 1);
    // Later messages are shifted before the new entries go in; the other way round the new ones
    // would be shifted too.
    for (std::size_t later = std::size_t(at); later < _firstPart.size(); ++later)
        _firstPart[later] += count;
    qsizetype first = from;
    for (qsizetype index = 0; index < messages.size(); ++index) {
        _oldestFirst.insert(at + index, messages.at(index));
        _firstPart.insert(_firstPart.begin() + at + index, first);
        first += parts[std::size_t(index)].count();
        _parts.insert(_parts.begin() + at + index, std::move(parts[std::size_t(index)]));
    }
    _total += count;
    endInsertRows();
}

// A message that changed in place: text that only grew is appended to its parts; any
// other text is cut into parts afresh.
void PhoneMessageList::change(int position, const QVariant &message)
{
    const QVariantMap old = _oldestFirst.at(position).toMap();
    const QVariantMap now = message.toMap();
    const QString had = textOf(old);
    const QString has = textOf(now);
    MessageParts &parts = _parts[std::size_t(position)];
    const qsizetype before = parts.count();
    // Appending is right only if the parts hold exactly the old text; otherwise they are rebuilt.
    const bool grew = has.startsWith(had) && parts.text() == had;
    if (grew) {
        parts.append(QStringView(has).sliced(had.size()));
    } else {
        parts.reset(has);
    }
    const qsizetype count = parts.count();
    const int base = int(_firstPart[std::size_t(position)]);
    // Called between the begin and end calls, so that the row count changes exactly where Qt
    // expects it.
    const auto shift = [&] {
        for (std::size_t later = std::size_t(position) + 1; later < _firstPart.size(); ++later)
            _firstPart[later] += count - before;
        _total += count - before;
    };
    _oldestFirst[position] = message;
    if (count > before) {
        // New parts sit at the message's newest end, so their rows come before its existing ones.
        // With a total of 6, base 2 and growth from 1 part to 2, the new row is 3.
        const int first = int(_total) - base - int(before);
        beginInsertRows(QModelIndex(), first, first + int(count - before) - 1);
        shift();
        endInsertRows();
    } else if (count < before) {
        beginRemoveRows(QModelIndex(), int(_total) - base - int(before), int(_total) - base - int(count) - 1);
        shift();
        endRemoveRows();
    }
    // Grown text redraws only the part that was open; other changes every part.
    const bool whole = !grew || !sameBesidesText(old, now);
    // Growth from 2 parts to 3 redraws part 1, the one that was open; part 2 has just been
    // announced as inserted.
    const int oldest = rowOf(position, whole ? 0 : std::min(before, count) - 1);
    const int newest = whole ? rowOf(position, count - 1) : oldest;
    // The newest part has the smaller row, so it comes first in the range.
    Q_EMIT dataChanged(index(newest), index(oldest));
}

} // namespace tessary
