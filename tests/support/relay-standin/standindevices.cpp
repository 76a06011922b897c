/*
 * Lets a test edit the relay's own device list while a set of ids remembers which records the test
 * wrote. Adding and erasing keep the list and the set in step, and showPresence() consults the set
 * to decide whose presence to put into a listed item.
 */
#include "relay-standin/standindevices.h"

#include "localrelay/authroutes.h"
#include "localrelay/deviceroutes.h"
#include "relay-standin/relaystandin.h"
#include "relay-standin/routesseam.h"

namespace tessary::test {

StandinDevices::StandinDevices(localrelay::DeviceRoutes &routes, localrelay::AuthRoutes &auth, const RelayStandin &relay)
    : _list(localrelay::RoutesSeam::devicesOf(routes))
    , _auth(auth)
    , _relay(relay)
{
}

StandinDevices &StandinDevices::operator=(std::vector<Json> records)
{
    // Empties the whole list, including records the relay made itself.
    clear();
    for (Json &record : records)
        push_back(std::move(record));
    return *this;
}

void StandinDevices::push_back(Json record)
{
    const QString id = jsonString(record, "id");
    if (!jsonIsString(record, "_network")) {
        const QString network = _auth.networkOfDevice(id);
        record["_network"] = toStd(network.isEmpty() ? _relay.sharedNetwork() : network);
    }
    _written.insert(id);
    _list.append(std::move(record));
}

std::size_t StandinDevices::size() const
{
    return _list.size();
}

Json &StandinDevices::operator[](std::size_t at)
{
    return *_list.find(jsonString(_list[at], "id"));
}

Json *StandinDevices::find(const QString &id)
{
    return _list.find(id);
}

void StandinDevices::erase(std::size_t first, std::size_t last)
{
    // The ids are gathered first because each removal would shift the positions still to be
    // visited.
    std::vector<QString> ids;
    for (std::size_t at = first; at < last && at < _list.size(); ++at)
        ids.push_back(jsonString(_list[at], "id"));
    for (const QString &id : ids) {
        _list.remove(id);
        _written.erase(id);
    }
}

void StandinDevices::showPresence(Json &item) const
{
    const QString id = jsonString(item, "id");
    // Records the test did not write keep the presence already in the item. For its own, a key the
    // record lacks is erased, so no worked-out value shows through.
    const Json *record = _written.count(id) ? _list.find(id) : nullptr;
    if (!record)
        return;
    for (const char *key : {"online", "presence_source", "last_seen"}) {
        if (record->contains(key))
            item[key] = (*record)[key];
        else
            item.erase(key);
    }
}

} // namespace tessary::test
