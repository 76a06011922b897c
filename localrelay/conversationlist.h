#pragma once

#include "common/json.h"

#include <QString>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace tessary::localrelay {

// The console's conversations by id ({"host_id", "project_id", …}), found also by their
// host and folder and counted per host without a scan: a request names one host, and all
// accounts together hold many. A test's relay may set or drop one by id as in a map; the
// index is then made again at the next lookup. The relay's own changes go through `put`
// and `remove`, which keep it.
class ConversationList
{
public:
    using Map = std::map<QString, Json>;
    using const_iterator = Map::const_iterator;

    const_iterator begin() const { return _records.begin(); }
    const_iterator end() const { return _records.end(); }
    std::size_t size() const { return _records.size(); }
    std::size_t count(const QString &id) const { return _records.count(id); }
    const_iterator find(const QString &id) const { return _records.find(id); }

    // Changes as in a map.
    Json &operator[](const QString &id);
    std::size_t erase(const QString &id);

    void put(const QString &id, Json record);
    void remove(const QString &id);
    // The conversation of a host's folder (the first by id when several are).
    std::optional<QString> of(const QString &host, const QString &project) const;
    // The ids of a host's conversations, in id order.
    const std::set<QString> &on(const QString &host) const;

private:
    using Place = std::pair<QString, QString>;
    static Place placeOf(const Json &record);
    void index() const;
    void indexOne(const QString &id, const Json &record) const;
    void unindex(const QString &id, const Json &record);

    Map _records;
    mutable bool _stale = false;
    mutable std::map<Place, std::set<QString>> _byPlace;
    mutable std::map<QString, std::set<QString>> _byHost;
};

} // namespace tessary::localrelay
