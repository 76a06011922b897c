/*
 * Builds the content of a ledger text straight from parser events, without first making a tree of
 * the whole text. The parser calls `key` and then a value or start event; `place` says where that
 * goes, and `value` or `opened` either adds it to the innermost open container or starts a new
 * `_built`. Once `_built` is complete, `finishBuilt` hands it to the content as a top-level member
 * or a row. An event method that returns false stops the parse, and `read` then tells a reached
 * bound from a refused text by the flags.
 */
#include "usage/usageledgerreader.h"

namespace tessary {

namespace {

// Objects up to this many keys are searched in place; a larger one gets an index.
constexpr std::size_t kSmallObject = 16;

} // namespace

UsageLedgerReader::Content UsageLedgerReader::read(const QByteArray &text)
{
    UsageLedgerReader reader;
    const bool whole = Json::sax_parse(text.constBegin(), text.constEnd(), &reader);
    // A syntax error discards the rows already taken, since an empty Content is returned; only a
    // bound keeps them. A row still being built at the bound never reaches `finishBuilt` and is
    // left out.
    if (whole && reader._topClosed)
        reader._content.outcome = Outcome::Read;
    else if (reader._bounded && reader._topOpen)
        reader._content.outcome = Outcome::Bounded;
    else
        return Content{};
    return std::move(reader._content);
}

UsageLedgerReader::Place UsageLedgerReader::place() const
{
    // Asked first because `_inRows` stays true while a row's own containers are open.
    if (!_open.empty())
        return Place::Inside;
    if (_inRows)
        return Place::Row;
    if (_topOpen && !_topClosed)
        return Place::TopMember;
    return Place::Top;
}

// One more value taken in; false once a bound is reached.
bool UsageLedgerReader::counted()
{
    ++_values;
    if (_inRows)
        ++_rowValues;
    if (_values > valueLimit || _rowValues > rowValueLimit)
        _bounded = true;
    return !_bounded;
}

// A new row past the limit ends the read (what came before stays); a repeated row key
// replaces its row as a whole parse would.
bool UsageLedgerReader::rowBegins()
{
    if (_content.rows.size() >= rowLimit && !_rowPlaces.contains(_rowKey)) {
        _bounded = true;
        return false;
    }
    // Reset before `counted` runs, so the row's own value is the first of its `rowValueLimit`.
    _rowValues = 0;
    return true;
}

bool UsageLedgerReader::value(Json made)
{
    const Place where = place();
    if (where == Place::Top)
        return false;
    if (where == Place::Row && !rowBegins())
        return false;
    if (!counted())
        return false;
    if (where == Place::Inside) {
        addToOpen(std::move(made));
        return true;
    }
    _built = std::move(made);
    finishBuilt();
    return true;
}

bool UsageLedgerReader::opened(Json made)
{
    const Place where = place();
    if (where == Place::Top) {
        _topOpen = made.is_object();
        return _topOpen;
    }
    if (where == Place::TopMember && _topKey == "rows" && made.is_object()) {
        _inRows = true;
        _content.rowsObject = true;
        // A repeated "rows" starts from nothing, and the places must go together with the rows
        // they point into.
        _content.rows.clear();
        _rowPlaces.clear();
        return true;
    }
    // The outer object and "rows" count as two levels.
    const std::size_t depth = 2 + std::size_t(_inRows) + _open.size();
    // A row that is an object is at level 2 + 1 + 0 = 3, and an array directly inside it at 2 + 1
    // + 1 = 4. Going too deep does not set `_bounded`, so the whole text then counts as no ledger.
    if (depth > std::size_t(kJsonNestingLimit))
        return false;
    if (where == Place::Row && !rowBegins())
        return false;
    if (!counted())
        return false;
    if (where == Place::Inside) {
        // The container is attached when it opens, while `_memberKey` is still its own key; keys
        // inside it overwrite that. The pointer stays valid because a parent gains no members
        // until its child is popped.
        _open.push_back(Open{addToOpen(std::move(made)), nullptr});
        return true;
    }
    _built = std::move(made);
    _open.push_back(Open{&_built, nullptr});
    return true;
}

Json *UsageLedgerReader::addToOpen(Json made)
{
    Open &open = _open.back();
    if (open.container->is_array()) {
        open.container->push_back(std::move(made));
        return &open.container->back();
    }
    return addMember(open, std::move(made));
}

// A member of an open object without a search through its keys: a small object is
// searched in place, a larger one through its index.
Json *UsageLedgerReader::addMember(Open &open, Json made)
{
    auto &items = static_cast<Json::object_t::Container &>(open.container->get_ref<Json::object_t &>());
    // The index is made when a member comes to an object that already holds 16. It keeps
    // positions, not pointers, so growth of `items` does not spoil it.
    if (!open.index && items.size() >= kSmallObject) {
        open.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
        for (std::size_t place = 0; place < items.size(); ++place)
            open.index->emplace(items[place].first, place);
    }
    if (open.index) {
        const auto [found, added] = open.index->try_emplace(_memberKey, items.size());
        if (!added) {
            items[found->second].second = std::move(made);
            return &items[found->second].second;
        }
    } else {
        for (auto &item : items) {
            if (item.first == _memberKey) {
                item.second = std::move(made);
                return &item.second;
            }
        }
    }
    // The index took a copy of the key above, so the key can be moved out here.
    items.emplace_back(std::move(_memberKey), std::move(made));
    return &items.back().second;
}

// A whole member of the top level or a whole row has been read.
void UsageLedgerReader::finishBuilt()
{
    Json made = std::move(_built);
    _built = Json();
    if (_inRows) {
        keepRow(std::move(_rowKey), std::move(made));
        return;
    }
    if (_topKey == "schema")
        _content.schema = std::move(made);
    else if (_topKey == "scope")
        _content.scope = std::move(made);
    else if (_topKey == "device")
        _content.device = std::move(made);
    else if (_topKey == "rows") {
        // Only a "rows" that is no object gets here, and it wipes the rows of an earlier one: an
        // object followed by "rows":null ends with none.
        _content.rowsObject = false;
        _content.rows.clear();
        _rowPlaces.clear();
    }
}

void UsageLedgerReader::keepRow(std::string key, Json row)
{
    const auto [found, added] = _rowPlaces.try_emplace(key, _content.rows.size());
    if (!added) {
        _content.rows[found->second].second = std::move(row);
        return;
    }
    _content.rows.emplace_back(std::move(key), std::move(row));
}

bool UsageLedgerReader::null()
{
    return value(Json(nullptr));
}

bool UsageLedgerReader::boolean(bool made)
{
    return value(Json(made));
}

bool UsageLedgerReader::number_integer(Json::number_integer_t made)
{
    return value(Json(made));
}

bool UsageLedgerReader::number_unsigned(Json::number_unsigned_t made)
{
    return value(Json(made));
}

bool UsageLedgerReader::number_float(Json::number_float_t made, const string_t &)
{
    return value(Json(made));
}

bool UsageLedgerReader::string(string_t &made)
{
    return value(Json(std::move(made)));
}

bool UsageLedgerReader::binary(Json::binary_t &)
{
    return false;
}

bool UsageLedgerReader::start_object(std::size_t)
{
    return opened(Json::object());
}

bool UsageLedgerReader::start_array(std::size_t)
{
    return opened(Json::array());
}

bool UsageLedgerReader::end_object()
{
    // The "rows" object and the outer object are not in `_open`; the flags close them, the inner
    // one first.
    if (!_open.empty()) {
        _open.pop_back();
        if (_open.empty())
            finishBuilt();
    } else if (_inRows) {
        _inRows = false;
    } else {
        _topClosed = true;
    }
    return true;
}

bool UsageLedgerReader::end_array()
{
    // Never empty here: `opened` refuses an array at the top and pushes the others it accepts.
    _open.pop_back();
    if (_open.empty())
        finishBuilt();
    return true;
}

bool UsageLedgerReader::key(string_t &name)
{
    switch (place()) {
    case Place::Inside:
        _memberKey = std::move(name);
        break;
    case Place::Row:
        _rowKey = std::move(name);
        break;
    default:
        _topKey = std::move(name);
        break;
    }
    return true;
}

bool UsageLedgerReader::parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &)
{
    return false;
}

} // namespace tessary
