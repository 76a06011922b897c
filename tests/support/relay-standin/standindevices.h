#pragma once

// The device records of the tests' relay as a list a test sets whole or edits in place.
// Each record is kept in the relay's own list as the relay keeps those it makes: in a
// network ("_network"), the one the device's sessions name (without any, the tests' relay's
// shared one) unless the test named one. The
// presence the relay works out of a device's contacts ("online", "presence_source",
// "last_seen") is the test's to say for the records it wrote: "/api/devices" shows theirs.
#include "common/json.h"

#include <QString>
#include <set>
#include <vector>

namespace tessary::localrelay {
class AuthRoutes;
class DeviceList;
class DeviceRoutes;
}

namespace tessary::test {

class RelayStandin;

class StandinDevices
{
public:
    StandinDevices(localrelay::DeviceRoutes &routes, localrelay::AuthRoutes &auth, const RelayStandin &relay);
    StandinDevices(const StandinDevices &) = delete;
    StandinDevices &operator=(const StandinDevices &) = delete;

    StandinDevices &operator=(std::vector<Json> records);
    void push_back(Json record);
    std::size_t size() const;
    // A change through these keeps the record's "id" and "_network".
    Json &operator[](std::size_t at);
    Json &back() { return (*this)[size() - 1]; }
    Json *find(const QString &id);
    // Drops the records from `first` up to `last` (not included).
    void erase(std::size_t first, std::size_t last);
    void clear() { erase(0, size()); }

    // The listed item of a device with the presence its record holds when the test wrote it.
    void showPresence(Json &item) const;

private:
    localrelay::DeviceList &_list;
    localrelay::AuthRoutes &_auth;
    const RelayStandin &_relay;
    std::set<QString> _written;
};

} // namespace tessary::test
