/*
 * Keeps each conversation's archived messages in memory as a numbered list and reports to the
 * relay which database rows a change touches. A replace or merge builds the new list aside, has
 * makeRoom book its size in the shared budget, which may drop older archives, and only then swaps
 * it in. Three records have to agree after each change: _kept with the lists, _byAge with one
 * write number per archive, and _bytes with the sizes booked to their owners. load rebuilds them
 * from rows at start, and putBack does so for one conversation. replace and merge read message
 * fields unchecked, so messages must have passed validMessage first.
 */
#include "localrelay/messagearchive.h"

#include "localrelay/archivepages.h"
#include "localrelay/relayserver.h"

#include <algorithm>

namespace tessary::localrelay {
namespace {

// Lives as long as the program, so that items can return a reference even for a conversation
// without an archive.
const std::vector<Json> &none()
{
    static const std::vector<Json> empty;
    return empty;
}

bool phase(const Json &value)
{
    return value == Json("commentary") || value == Json("partial_answer") || value == Json("final_answer");
}

// The item as it is kept: what the pager reads of it, nothing a host added besides.
Json keptItem(const Json &message, qint64 sequence)
{
    Json item = Json::object();
    item["sequence"] = sequence;
    item["item_id"] = message["item_id"];
    item["role"] = message["role"];
    item["text"] = message["text"];
    // Optional fields are kept only when they say something: a message with "pending" false gives
    // the same item as one without it, so merge sees no change and writes no row.
    if (phase(jsonMember(message, "phase")))
        item["phase"] = message["phase"];
    if (jsonMember(message, "pending") == Json(true))
        item["pending"] = true;
    return item;
}

} // namespace

// The table names are held as pointers, not copied, so they must outlive the archive, as string
// literals do.
MessageArchive::MessageArchive(RelayServer &relay, const char *owners, const char *items)
    : _relay(relay)
    , _ownersTable(owners)
    , _itemsTable(items)
{
}

bool MessageArchive::validMessage(const Json &message)
{
    if (!message.is_object() || !jsonIsString(message, "item_id") || !jsonIsString(message, "text"))
        return false;
    const Json role = message["role"];
    if (role != Json("user") && role != Json("assistant"))
        return false;
    // The id is measured in UTF-8 bytes: 128 two-byte letters already fill the 256. The second
    // limit covers the whole message as compact JSON, including fields that keptItem later leaves
    // out.
    return message["item_id"].get<std::string>().size() <= 256 && qint64(compactJson(message).size()) <= kMessageBytes;
}

// Shares are counted in bytes of compact JSON, not in memory used. Adding and subtracting must
// both go through here, or an archive's running total drifts from its items.
qint64 MessageArchive::sizeOf(const Json &item)
{
    return qint64(compactJson(item).size());
}

// The reference points into the kept archive, so it must not be used after that archive is changed
// or dropped.
const std::vector<Json> &MessageArchive::items(const QString &id) const
{
    const auto found = _kept.find(id);
    return found == _kept.end() ? none() : found->second.items;
}

qint64 MessageArchive::total(const QString &id) const
{
    // Items are numbered from 1 without gaps, so their count is also the highest sequence.
    return qint64(items(id).size());
}

QString MessageArchive::rowOf(const QString &id, qint64 sequence)
{
    return id + QLatin1Char('/') + QString::number(sequence);
}

// Both ends are included, and a `from` beyond `to` reports nothing; replace relies on that when
// the list did not shrink.
void MessageArchive::changedItems(const QString &id, qint64 from, qint64 to) const
{
    for (qint64 sequence = from; sequence <= to; ++sequence)
        _relay.changed(_itemsTable, rowOf(id, sequence));
}

bool MessageArchive::replace(const QString &id, const Owner &owner, const std::vector<Json> &messages)
{
    Kept made;
    made.owner = owner;
    for (const Json &message : messages) {
        Json item = keptItem(message, qint64(made.items.size()) + 1);
        made.bytes += sizeOf(item);
        // If an id comes twice, both items stay in the list and the id points to the later one,
        // which is the one merge would then update.
        made.byItem[item["item_id"].get<std::string>()] = made.items.size();
        made.items.push_back(std::move(item));
    }
    // The old archive is still untouched here, so a refusal can simply return. On success the new
    // bytes are already booked, and the archive stored below must have exactly that size.
    if (!makeRoom(id, owner, made.bytes))
        return false;
    const auto old = _kept.find(id);
    std::vector<Json> before;
    if (old != _kept.end()) {
        // The old number has to leave _byAge, or the archive would stand there twice and could be
        // dropped at its former age.
        _byAge.erase(old->second.written);
        before = std::move(old->second.items);
    }
    made.written = ++_clock;
    _byAge[made.written] = id;
    const qint64 count = qint64(made.items.size());
    // Only the rows whose item changed are written again.
    for (qint64 at = 0; at < count; ++at) {
        if (std::size_t(at) >= before.size() || before[std::size_t(at)] != made.items[std::size_t(at)])
            _relay.changed(_itemsTable, rowOf(id, at + 1));
    }
    // Rows past the new end are reported too: going from 5 items to 3 reports 4 and 5, for which
    // itemRow then returns nothing.
    changedItems(id, count + 1, qint64(before.size()));
    _kept[id] = std::move(made);
    _relay.changed(_ownersTable, id);
    return true;
}

bool MessageArchive::merge(const QString &id, const Owner &owner, const std::vector<Json> &messages)
{
    const auto found = _kept.find(id);
    // The work is done on copies, so that a refusal by makeRoom leaves the kept list, positions
    // and size as they were.
    std::vector<Json> merged = found == _kept.end() ? std::vector<Json>() : found->second.items;
    std::map<std::string, std::size_t> positions = found == _kept.end() ? std::map<std::string, std::size_t>()
                                                                          : found->second.byItem;
    qint64 bytes = found == _kept.end() ? 0 : found->second.bytes;
    std::vector<qint64> touched;
    for (const Json &message : messages) {
        const std::string itemId = message["item_id"].get<std::string>();
        const auto known = positions.find(itemId);
        // With a and b kept as 1 and 2, merging a changed b and a new c leaves b at 2 and gives c
        // position 2, hence sequence 3; only rows 2 and 3 are reported.
        const std::size_t at = known == positions.end() ? merged.size() : known->second;
        Json item = keptItem(message, qint64(at) + 1);
        if (known != positions.end()) {
            if (merged[at] == item)
                continue;
            bytes -= sizeOf(merged[at]);
            merged[at] = item;
        } else {
            positions[itemId] = at;
            merged.push_back(item);
        }
        bytes += sizeOf(item);
        touched.push_back(qint64(at) + 1);
    }
    // When nothing differs the archive also keeps its age, so sending the same messages again does
    // not protect it from being dropped. Without an archive the code goes on and makes an empty
    // one.
    if (touched.empty() && found != _kept.end())
        return true;
    if (!makeRoom(id, owner, bytes))
        return false;
    Kept &kept = _kept[id];
    // For a new entry this is 0, a number ++_clock does not hand out, so no other archive loses
    // its place.
    _byAge.erase(kept.written);
    kept.owner = owner;
    kept.items = std::move(merged);
    kept.byItem = std::move(positions);
    kept.bytes = bytes;
    kept.written = ++_clock;
    _byAge[kept.written] = id;
    for (const qint64 sequence : touched)
        _relay.changed(_itemsTable, rowOf(id, sequence));
    _relay.changed(_ownersTable, id);
    return true;
}

void MessageArchive::remove(const QString &id)
{
    const auto found = _kept.find(id);
    if (found == _kept.end())
        return;
    // Counted before forget, which invalidates `found`.
    const qint64 count = qint64(found->second.items.size());
    forget(id);
    changedItems(id, 1, count);
    _relay.changed(_ownersTable, id);
}

// Lets the archive go from memory and its shares alone: what its rows become is the
// caller's to say.
void MessageArchive::forget(const QString &id)
{
    const auto found = _kept.find(id);
    if (found == _kept.end())
        return;
    _bytes.give(found->second.owner.user, found->second.owner.network, found->second.bytes);
    _byAge.erase(found->second.written);
    _kept.erase(found);
}

// Holds an archive read from its rows: its items' places and size are counted again, and
// it takes its share and its place among the archives by age.
void MessageArchive::hold(const QString &id, Kept kept)
{
    kept.byItem.clear();
    kept.bytes = 0;
    for (std::size_t at = 0; at < kept.items.size(); ++at) {
        kept.byItem[kept.items[at]["item_id"].get<std::string>()] = at;
        kept.bytes += sizeOf(kept.items[at]);
    }
    _bytes.add(kept.owner.user, kept.owner.network, kept.bytes);
    _byAge[kept.written] = id;
    // The clock moves past each number read back, so the next write is newer than whatever was
    // loaded.
    _clock = std::max(_clock, kept.written);
    _kept[id] = std::move(kept);
}

// The archive's own bytes leave the budget while its new size is measured against it;
// whatever has to go for it goes oldest first.
bool MessageArchive::makeRoom(const QString &id, const Owner &owner, qint64 bytes)
{
    const auto old = _kept.find(id);
    const qint64 before = old == _kept.end() ? 0 : old->second.bytes;
    // With 40 MiB booked to an account, 10 of them this archive's, a new size of 15 is measured as
    // 30 + 15 = 45 and fits 48; left in, the old 10 would make it 55 and push out another archive.
    if (old != _kept.end())
        _bytes.give(old->second.owner.user, old->second.owner.network, before);
    const FairBudget::Bounds &bounds = _bytes.bounds();
    const auto over = [bytes](qint64 bound) { return bound > 0 && bytes > bound; };
    // One that no room made could take never lets another go.
    if (over(bounds.perAccount) || over(bounds.perUser) || over(bounds.total)) {
        if (old != _kept.end())
            _bytes.add(old->second.owner.user, old->second.owner.network, before);
        return false;
    }
    // Each pass drops at most one archive and measures again, the narrowest exceeded bound first.
    // `id` is passed as the one to keep: its bytes are already out of the budget, and dropping it
    // would give them back twice.
    while (!_bytes.fits(owner.user, owner.network, bytes)) {
        bool dropped = false;
        if (_bytes.ofAccount(owner.network) + bytes > bounds.perAccount)
            dropped = dropOldest([&](const Kept &each) { return each.owner.network == owner.network; }, id);
        else if (_bytes.ofUser(owner.user) + bytes > bounds.perUser)
            dropped = dropOldest([&](const Kept &each) { return each.owner.user == owner.user; }, id);
        else {
            const QString largest = _bytes.largestUser();
            dropped = dropOldest([&](const Kept &each) { return each.owner.user == largest; }, id);
        }
        // Nothing is left to drop, so the old size is booked again to match the archive that
        // stays.
        if (!dropped) {
            if (old != _kept.end())
                _bytes.add(old->second.owner.user, old->second.owner.network, before);
            return false;
        }
    }
    _bytes.add(owner.user, owner.network, bytes);
    return true;
}

bool MessageArchive::dropOldest(const std::function<bool(const Kept &)> &which, const QString &keep)
{
    for (const auto &[written, id] : _byAge) {
        if (id == keep)
            continue;
        const auto found = _kept.find(id);
        if (found == _kept.end() || !which(found->second))
            continue;
        // Copied because `id` refers into the _byAge entry that remove erases. For the same reason
        // the loop must return after one removal and not step on.
        const QString gone = id;
        remove(gone);
        if (_dropped)
            _dropped(gone);
        return true;
    }
    return false;
}

Json MessageArchive::page(const QString &id, const QUrlQuery &query) const
{
    return archivePage(id, items(id), query);
}

std::optional<QByteArray> MessageArchive::ownerRow(const QString &id) const
{
    const auto found = _kept.find(id);
    if (found == _kept.end())
        return std::nullopt;
    return compactJsonBytes(Json{{"network", toStd(found->second.owner.network)},
                                 {"user", toStd(found->second.owner.user)},
                                 {"written", found->second.written}});
}

std::optional<QByteArray> MessageArchive::itemRow(const QString &rowId) const
{
    // The last slash is the divider, so a conversation id may hold slashes itself: "a/b/12" is
    // item 12 of "a/b".
    const qsizetype slash = rowId.lastIndexOf(QLatin1Char('/'));
    bool number = false;
    const qint64 sequence = rowId.mid(slash + 1).toLongLong(&number);
    const auto found = _kept.find(rowId.left(slash));
    if (slash < 0 || !number || found == _kept.end() || sequence < 1 || sequence > qint64(found->second.items.size()))
        return std::nullopt;
    return compactJsonBytes(found->second.items[std::size_t(sequence - 1)]);
}

std::optional<MessageArchive::Kept> MessageArchive::ownerFrom(const QByteArray &body)
{
    const Json row = tryParseJson(body);
    const Json written = jsonMember(row, "written");
    if (!row.is_object() || !written.is_number_unsigned())
        return std::nullopt;
    Kept kept;
    kept.owner = Owner{jsonString(row, "network"), jsonString(row, "user")};
    kept.written = written.get<quint64>();
    return kept;
}

bool MessageArchive::itemAt(const Json &item, qint64 sequence)
{
    const Json number = jsonMember(item, "sequence");
    return number.is_number_integer() && number.get<qint64>() == sequence && validMessage(item);
}

// Rows that do not read back as this relay wrote them are passed over; a conversation's
// items are taken up to the first gap in their numbering.
void MessageArchive::load(const std::vector<std::pair<QString, QByteArray>> &owners,
                          const std::vector<std::pair<QString, QByteArray>> &items)
{
    std::map<QString, Kept> read;
    for (const auto &[id, body] : owners) {
        if (std::optional<Kept> kept = ownerFrom(body))
            read[id] = std::move(*kept);
    }
    for (const auto &[rowId, body] : items) {
        const auto found = read.find(rowId.left(rowId.lastIndexOf(QLatin1Char('/'))));
        const Json item = tryParseJson(body);
        // Only items with an integer sequence get in, which the sort below needs to read each one.
        if (found != read.end() && jsonMember(item, "sequence").is_number_integer() && validMessage(item))
            found->second.items.push_back(item);
    }
    for (auto &[id, kept] : read) {
        std::sort(kept.items.begin(), kept.items.end(),
                  [](const Json &a, const Json &b) { return a["sequence"].get<qint64>() < b["sequence"].get<qint64>(); });
        // Sequences 1, 2, 4 keep the first two, and 1, 2, 2, 3 also stop after two, since position
        // 3 must hold sequence 3. This keeps position and sequence in step, as itemRow and merge
        // expect.
        std::size_t contiguous = 0;
        while (contiguous < kept.items.size() && itemAt(kept.items[contiguous], qint64(contiguous) + 1))
            ++contiguous;
        kept.items.resize(contiguous);
        hold(id, std::move(kept));
    }
}

void MessageArchive::putBack(const QString &id, const std::optional<QByteArray> &owner, const ItemRow &item)
{
    std::optional<Kept> kept = owner ? ownerFrom(*owner) : std::nullopt;
    // Without a readable owner row the loop does not run and the archive is only forgotten.
    // Otherwise the first absent or mismatched row ends the list.
    for (qint64 sequence = 1; kept; ++sequence) {
        const std::optional<QByteArray> body = item(rowOf(id, sequence));
        Json parsed = body ? tryParseJson(*body) : Json();
        if (!itemAt(parsed, sequence))
            break;
        kept->items.push_back(std::move(parsed));
    }
    // forget and not remove, since remove would report the rows as changed again.
    forget(id);
    if (kept)
        hold(id, std::move(*kept));
}

} // namespace tessary::localrelay
