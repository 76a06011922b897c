#pragma once

#include "common/json.h"

#include <QString>
#include <map>
#include <vector>

namespace tessary::localrelay {

// The device records of every network, in the order they were made, found by id and by
// network without a scan: a request names one device, and all accounts together hold
// many. Records are only added and removed whole; a change through `find` keeps the
// record's "id" and "_network", so the index stays as it is.
class DeviceList
{
public:
    using const_iterator = std::vector<Json>::const_iterator;

    const_iterator begin() const { return _records.begin(); }
    const_iterator end() const { return _records.end(); }
    std::size_t size() const { return _records.size(); }
    bool empty() const { return _records.empty(); }
    const Json &operator[](std::size_t at) const { return _records[at]; }

    Json *find(const QString &id);
    const Json *find(const QString &id) const;
    void append(Json record);
    void remove(const QString &id);
    // The positions of the records of a network ("_network").
    const std::vector<std::size_t> &of(const QString &network) const;
    std::size_t countOf(const QString &network) const { return of(network).size(); }

private:
    void index() const;
    void indexOne(std::size_t at) const;

    std::vector<Json> _records;
    mutable bool _stale = false;
    mutable std::map<QString, std::size_t> _byId;
    mutable std::map<QString, std::vector<std::size_t>> _byNetwork;
};

} // namespace tessary::localrelay
