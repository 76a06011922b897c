#pragma once

#include "common/json.h"

#include <QString>
#include <initializer_list>
#include <map>
#include <vector>

namespace tessary::localrelay {

// The device records of every network, in the order they were made, found by id and by
// network without a scan: a request names one device, and all accounts together hold
// many. The records are also open to change as a list (a test's relay sets them whole or
// edits one): any change through the list may change an id or a network, so the index is
// made again at the next lookup. The relay's own changes go through `find`, `append` and
// `remove`, which keep it.
class DeviceList
{
public:
    using iterator = std::vector<Json>::iterator;
    using const_iterator = std::vector<Json>::const_iterator;

    DeviceList() = default;
    DeviceList(std::initializer_list<Json> records);
    DeviceList &operator=(std::initializer_list<Json> records);
    DeviceList &operator=(std::vector<Json> records);

    // Reading leaves the index as it is.
    const_iterator begin() const { return _records.begin(); }
    const_iterator end() const { return _records.end(); }
    std::size_t size() const { return _records.size(); }
    bool empty() const { return _records.empty(); }
    const Json &operator[](std::size_t at) const { return _records[at]; }
    const Json &back() const { return _records.back(); }

    // Changes through the list.
    iterator begin();
    iterator end();
    Json &operator[](std::size_t at);
    Json &back();
    void push_back(Json record) { append(std::move(record)); }
    iterator erase(const_iterator at);
    iterator erase(const_iterator first, const_iterator last);
    void clear();

    // The record of the id; a change through it keeps its "id" and "_network".
    Json *find(const QString &id);
    const Json *find(const QString &id) const;
    void append(Json record);
    void remove(const QString &id);
    // The positions of the records of a network ("_network"); an empty name: of the
    // records that name none.
    const std::vector<std::size_t> &of(const QString &network) const;
    std::size_t countOf(const QString &network) const { return of(network).size(); }

private:
    void changed() { _stale = true; }
    void index() const;
    void indexOne(std::size_t at) const;

    std::vector<Json> _records;
    mutable bool _stale = false;
    mutable std::map<QString, std::size_t> _byId;
    mutable std::map<QString, std::vector<std::size_t>> _byNetwork;
};

} // namespace tessary::localrelay
