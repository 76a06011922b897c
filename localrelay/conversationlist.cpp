/*
 * Keeps records by id together with two indexes, one by host and project and one by host alone.
 * Both index keys are read out of the record itself, so a stored record has to leave the indexes
 * before it is replaced or erased.
 */
#include "localrelay/conversationlist.h"

namespace tessary::localrelay {

ConversationList::Place ConversationList::placeOf(const Json &record)
{
    return {jsonString(record, "host_id"), jsonString(record, "project_id")};
}

void ConversationList::put(const QString &id, Json record)
{
    // Without this, a record moved from project p1 to p2 would stay listed under p1, and emplace
    // would keep the old record.
    remove(id);
    indexOne(id, record);
    _records.emplace(id, std::move(record));
}

void ConversationList::remove(const QString &id)
{
    const auto found = _records.find(id);
    if (found == _records.end())
        return;
    unindex(id, found->second);
    _records.erase(found);
}

std::optional<QString> ConversationList::of(const QString &host, const QString &project) const
{
    const auto found = _byPlace.find({host, project});
    if (found == _byPlace.end())
        return std::nullopt;
    // The set has a first id, because unindex() erases a place along with its last one.
    return *found->second.begin();
}

const std::set<QString> &ConversationList::on(const QString &host) const
{
    // Static because the result is a reference and has to outlive the call.
    static const std::set<QString> none;
    const auto found = _byHost.find(host);
    return found == _byHost.end() ? none : found->second;
}

void ConversationList::indexOne(const QString &id, const Json &record)
{
    const Place place = placeOf(record);
    _byPlace[place].insert(id);
    _byHost[place.first].insert(id);
}

void ConversationList::unindex(const QString &id, const Json &record)
{
    const Place place = placeOf(record);
    const auto drop = [&id](auto &index, const auto &key) {
        const auto found = index.find(key);
        if (found == index.end())
            return;
        found->second.erase(id);
        if (found->second.empty())
            index.erase(found);
    };
    drop(_byPlace, place);
    drop(_byHost, place.first);
}

} // namespace tessary::localrelay
