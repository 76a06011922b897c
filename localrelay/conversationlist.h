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
// accounts together hold many. Every change goes through `put` and `remove`, which keep
// the index.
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

    void put(const QString &id, Json record);
    void remove(const QString &id);
    // The conversation of a host's folder (the first by id when several are).
    std::optional<QString> of(const QString &host, const QString &project) const;
    // The ids of a host's conversations, in id order.
    const std::set<QString> &on(const QString &host) const;

private:
    using Place = std::pair<QString, QString>;
    static Place placeOf(const Json &record);
    void indexOne(const QString &id, const Json &record);
    void unindex(const QString &id, const Json &record);

    Map _records;
    std::map<Place, std::set<QString>> _byPlace;
    std::map<QString, std::set<QString>> _byHost;
};

} // namespace tessary::localrelay
