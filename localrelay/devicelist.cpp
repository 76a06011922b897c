#include "localrelay/devicelist.h"

namespace tessary::localrelay {

Json *DeviceList::find(const QString &id)
{
    return const_cast<Json *>(std::as_const(*this).find(id));
}

const Json *DeviceList::find(const QString &id) const
{
    index();
    const auto found = _byId.find(id);
    return found == _byId.end() ? nullptr : &_records[found->second];
}

void DeviceList::append(Json record)
{
    _records.push_back(std::move(record));
    if (!_stale)
        indexOne(_records.size() - 1);
}

// The records after it move up one place: the index is made again at the next lookup.
void DeviceList::remove(const QString &id)
{
    index();
    const auto found = _byId.find(id);
    if (found == _byId.end())
        return;
    _records.erase(_records.begin() + std::ptrdiff_t(found->second));
    _stale = true;
}

const std::vector<std::size_t> &DeviceList::of(const QString &network) const
{
    static const std::vector<std::size_t> none;
    index();
    const auto found = _byNetwork.find(network);
    return found == _byNetwork.end() ? none : found->second;
}

void DeviceList::index() const
{
    if (!_stale)
        return;
    _byId.clear();
    _byNetwork.clear();
    for (std::size_t at = 0; at < _records.size(); ++at)
        indexOne(at);
    _stale = false;
}

// The first record of an id is the one found, as a search from the start would find it.
void DeviceList::indexOne(std::size_t at) const
{
    const Json &record = _records[at];
    _byId.emplace(jsonString(record, "id"), at);
    _byNetwork[jsonString(record, "_network")].push_back(at);
}

} // namespace tessary::localrelay
