/*
 * Keeps the records and the two indexes over them in step. Removals go through unindex, which
 * clears the index entries while the record can still name its device and account.
 */
#include "localrelay/sessionrecords.h"

namespace tessary::localrelay {

void SessionRecords::put(const QString &hash, Json record)
{
    // The record being replaced may name another device or account, so its index entries go first.
    erase(hash);
    _byDevice[jsonString(record, "device_id")].insert(hash);
    _byUser[jsonString(record, "username")].insert(hash);
    _records.emplace(hash, std::move(record));
}

bool SessionRecords::erase(const QString &hash)
{
    const auto found = _records.find(hash);
    if (found == _records.end())
        return false;
    unindex(found);
    return true;
}

void SessionRecords::unindex(iterator at)
{
    drop(_byDevice, jsonString(at->second, "device_id"), at->first);
    drop(_byUser, jsonString(at->second, "username"), at->first);
    // Erased last, since both calls above read through the iterator.
    _records.erase(at);
}

std::set<QString> SessionRecords::among(const Index &index, const QString &key)
{
    const auto found = index.find(key);
    return found == index.end() ? std::set<QString>() : found->second;
}

void SessionRecords::drop(Index &index, const QString &key, const QString &hash)
{
    const auto found = index.find(key);
    if (found == index.end())
        return;
    found->second.erase(hash);
    if (found->second.empty())
        index.erase(found);
}

} // namespace tessary::localrelay
