#pragma once

#include "common/json.h"

#include <QString>
#include <map>
#include <set>

namespace tessary::localrelay {

// Sessions or renewals by the SHA-256 of their token, found also by their device
// ("device_id") and their account ("username") without a scan: a request names one device
// or account, and all accounts together hold many records. A record changed in place keeps
// its device and account; one that changes them is put again.
class SessionRecords
{
public:
    using Map = std::map<QString, Json>;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;

    const_iterator begin() const { return _records.begin(); }
    const_iterator end() const { return _records.end(); }
    iterator end() { return _records.end(); }
    std::size_t size() const { return _records.size(); }
    std::size_t count(const QString &hash) const { return _records.count(hash); }
    const_iterator find(const QString &hash) const { return _records.find(hash); }
    iterator find(const QString &hash) { return _records.find(hash); }

    void put(const QString &hash, Json record);
    bool erase(const QString &hash);
    // Erases the records `drop` says so of, and says which.
    template <typename Drop>
    void eraseIf(Drop drop)
    {
        for (auto it = _records.begin(); it != _records.end();)
            drop(*it) ? void(unindex(it++)) : void(++it);
    }
    // The hashes of a device's records, and of an account's (a copy: the caller may erase).
    std::set<QString> ofDevice(const QString &device) const { return among(_byDevice, device); }
    std::set<QString> ofUser(const QString &username) const { return among(_byUser, username); }

private:
    using Index = std::map<QString, std::set<QString>>;
    static std::set<QString> among(const Index &index, const QString &key);
    static void drop(Index &index, const QString &key, const QString &hash);
    void unindex(iterator at);

    Map _records;
    Index _byDevice;
    Index _byUser;
};

} // namespace tessary::localrelay
