/*
 * Holds the broker's state in memory as JSON objects, each backed by its own file in one
 * directory, while invitations stay on disk with one file apiece. open() has to run first, because
 * it loads or creates what the other methods work on. Lookups of networks, grants and vault slots
 * answer from memory, and a change rewrites the whole file it belongs to. No method here takes a
 * lock, so callers must serialize access, as BrokerServer does by holding its state lock around
 * the broker operations.
 */
#include "brokerstore.h"

#include "brokerfiles.h"
#include "stateshape.h"
#include "common/boundedjson.h"
#include "security/signing.h"

#include <stdexcept>

namespace broker {

namespace sig = tessary::signing;

BrokerStore::BrokerStore(std::string directory)
    : _directory(std::move(directory))
{
}

std::string BrokerStore::path(const char *name) const
{
    return _directory + "/" + name;
}

// Keeps absent and damaged apart: a missing file gives nullopt, while one that does not parse, is
// not an object or is rejected by `fault` throws. `fault` returns an empty string for a value it
// accepts, otherwise the problem to report.
std::optional<Json> BrokerStore::loadObject(const char *name, std::string (*fault)(const Json &)) const
{
    const std::string file = path(name);
    const auto bytes = readFile(file);
    if (!bytes)
        return std::nullopt;
    const Json value = tessary::parseBoundedJson(*bytes);
    if (value.is_discarded() || !value.is_object())
        throw std::runtime_error("damaged state file " + file + ": not a JSON object");
    if (const std::string problem = fault(value); !problem.empty())
        throw std::runtime_error("damaged state file " + file + ": " + problem);
    return value;
}

void BrokerStore::saveObject(const char *name, const Json &value)
{
    // The strict handler throws on invalid UTF-8, and it does so before writePrivateFile is
    // called, so a value that cannot be serialized leaves the file untouched.
    writePrivateFile(path(name), value.dump(-1, ' ', false, Json::error_handler_t::strict));
}

void BrokerStore::open()
{
    ensurePrivateDirectory(_directory);
    ensurePrivateDirectory(path("invitations"));
    // Only a missing file is made afresh: one that exists but lacks its key is damaged,
    // and making a new one would throw away the device's identity and the owner keys.
    if (auto credentials = loadObject("credentials.json", credentialsFault)) {
        _credentials = std::move(*credentials);
    } else {
        _credentials = Json::object();
        _credentials["schema"] = 1;
        _credentials["device_seed"] = sig::base64Encode(sig::randomBytes(32));
        _credentials["owners"] = Json::object();
        saveObject("credentials.json", _credentials);
    }
    // Credentials must be in place by now, since a new policy takes its device_key from the seed
    // in them.
    if (auto policy = loadObject("policy.json", policyFault)) {
        _policy = std::move(*policy);
    } else {
        _policy = Json::object();
        _policy["schema"] = 1;
        // 18 random bytes encode to exactly 24 characters without padding, so the name has 29
        // characters with its prefix.
        _policy["device"] = "host-" + sig::base64UrlEncode(sig::randomBytes(18));
        _policy["device_key"] = deviceKey();
        _policy["networks"] = Json::object();
        saveObject("policy.json", _policy);
    }
    // A missing vault or command file is normal and creates nothing on disk; the first write does
    // that.
    _vault = loadObject("vault.json", vaultFault).value_or(Json::object());
    _commands = loadObject("commands.json", commandsFault).value_or(Json::object());
}

void BrokerStore::setDevice(const std::string &device)
{
    _policy["device"] = device;
    saveObject("policy.json", _policy);
}

void BrokerStore::addNetwork(const std::string &network)
{
    // Returning early keeps the existing owner seed; a new one would no longer match the owner_key
    // already in the policy.
    if (hasNetwork(network))
        return;
    const std::string seed = sig::randomBytes(32);
    _credentials["owners"][network] = sig::base64Encode(seed);
    // The seed is saved before the policy mentions the network. If the process stops between the
    // two saves, hasNetwork finds no policy entry on the next run and the network can be added
    // again.
    saveObject("credentials.json", _credentials);
    Json entry = Json::object();
    entry["owner_key"] = sig::base64Encode(sig::publicKeyFromSeed(seed));
    entry["grants"] = Json::object();
    _policy["networks"][network] = entry;
    saveObject("policy.json", _policy);
}

std::string BrokerStore::device() const
{
    return _policy.value("device", std::string());
}

// Derived from the seed on every call, not read back from the policy's device_key.
std::string BrokerStore::deviceKey() const
{
    return sig::base64Encode(sig::publicKeyFromSeed(deviceSeed()));
}

std::string BrokerStore::deviceSeed() const
{
    const auto seed = sig::base64Decode(_credentials.value("device_seed", std::string()));
    return seed ? *seed : std::string();
}

Json BrokerStore::networkIds() const
{
    Json ids = Json::array();
    if (_policy.contains("networks") && _policy["networks"].is_object()) {
        for (auto it = _policy["networks"].begin(); it != _policy["networks"].end(); ++it)
            ids.push_back(it.key());
    }
    return ids;
}

// A network counts only when both halves exist: its policy entry and its owner seed in the
// credentials.
bool BrokerStore::hasNetwork(const std::string &network) const
{
    return _policy.contains("networks") && _policy["networks"].is_object()
        && _policy["networks"].contains(network) && _policy["networks"][network].is_object()
        && _credentials.contains("owners") && _credentials["owners"].contains(network);
}

// Call only for a network that hasNetwork accepts: the const operator[] does not tolerate a
// missing key.
std::string BrokerStore::ownerKey(const std::string &network) const
{
    return _policy["networks"][network].value("owner_key", std::string());
}

std::string BrokerStore::ownerSeed(const std::string &network) const
{
    const auto seed = sig::base64Decode(_credentials["owners"].value(network, std::string()));
    // An unknown network ends here too, because the empty default cannot yield 32 bytes.
    if (!seed || seed->size() != 32)
        throw std::runtime_error("damaged owner key");
    return *seed;
}

// Grants are stored under a prefixed key, so peer "a1" is found at "peer-a1". The result is a
// copy; changes to it take effect only through putGrant.
std::optional<Json> BrokerStore::grant(const std::string &network, const std::string &peer) const
{
    if (!hasNetwork(network))
        return std::nullopt;
    const Json grants = _policy["networks"][network].value("grants", Json::object());
    const std::string key = "peer-" + peer;
    if (!grants.is_object() || !grants.contains(key) || !grants[key].is_object())
        return std::nullopt;
    return grants[key];
}

void BrokerStore::putGrant(const std::string &network, const std::string &peer, const Json &entry)
{
    // Replaces the peer's whole grant. operator[] creates missing levels here, so check the
    // network before calling.
    _policy["networks"][network]["grants"]["peer-" + peer] = entry;
    saveObject("policy.json", _policy);
}

std::optional<std::string> BrokerStore::vaultRead(const std::string &key) const
{
    if (!_vault.contains("slots") || !_vault["slots"].contains(key) || !_vault["slots"][key].is_string())
        return std::nullopt;
    return _vault["slots"][key].get<std::string>();
}

void BrokerStore::vaultWrite(const std::string &key, const std::string &value)
{
    // Works on a copy and swaps it in after the save, so a failed write leaves the vault in memory
    // as it was.
    Json next = _vault;
    next["slots"][key] = value;
    saveObject("vault.json", next);
    _vault = std::move(next);
}

// Read from disk on each call. Unlike the state files, a damaged invitation does not throw but
// looks the same as a missing one.
std::optional<Json> BrokerStore::invitation(const std::string &id) const
{
    const auto bytes = readFile(_directory + "/invitations/" + id + ".json");
    if (!bytes)
        return std::nullopt;
    Json value = tessary::parseBoundedJson(*bytes);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    return value;
}

void BrokerStore::putInvitation(const std::string &id, const Json &record)
{
    writePrivateFile(_directory + "/invitations/" + id + ".json",
                     record.dump(-1, ' ', false, Json::error_handler_t::strict));
}

// Returns false for a key that is still remembered, otherwise records it as "admitted". The new
// entry is saved before true is returned, so a repeat is still recognized after a restart.
bool BrokerStore::recordCommand(const std::string &key, long long keepUntil, long long now)
{
    Json next = Json::object();
    next["seen"] = Json::object();
    if (_commands.contains("seen") && _commands["seen"].is_object()) {
        for (auto it = _commands["seen"].begin(); it != _commands["seen"].end(); ++it) {
            // Expired entries are dropped before the duplicate check, and the bound is inclusive:
            // with keep_until 100 a repeat is refused at 100 and accepted as new at 101.
            if (it.value().value("keep_until", 0LL) >= now)
                next["seen"][it.key()] = it.value();
        }
    }
    if (next["seen"].contains(key))
        return false;
    Json entry = Json::object();
    entry["state"] = "admitted";
    entry["keep_until"] = keepUntil;
    next["seen"][key] = entry;
    saveObject("commands.json", next);
    _commands = std::move(next);
    return true;
}

void BrokerStore::setCommandState(const std::string &key, const std::string &state)
{
    // The entry may be gone already, since a later recordCommand prunes expired ones; the state
    // change is then silently dropped.
    if (!_commands.contains("seen") || !_commands["seen"].contains(key))
        return;
    Json next = _commands;
    next["seen"][key]["state"] = state;
    saveObject("commands.json", next);
    _commands = std::move(next);
}

} // namespace broker
