#pragma once

// Everything the broker keeps in its security directory:
// "policy.json"      device id, device key and, per network, the owner key and the peers' grants;
// "credentials.json" the device seed and the owner seeds (never leaves this process);
// "vault.json"       the installations' vault slots;
// "commands.json"    admitted command ids, so that a command runs at most once;
// "invitations/"     one file per pairing invitation, with its response once enrolled.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace broker {

using Json = nlohmann::ordered_json;

class BrokerStore
{
public:
    explicit BrokerStore(std::string directory);

    // Creates the folder and, when missing, a device key and the policy; never rewrites
    // an existing policy or credentials file on its own.
    void open();
    void setDevice(const std::string &device);
    void addNetwork(const std::string &network);

    const std::string &directory() const { return _directory; }
    std::string device() const;
    std::string deviceKey() const;   // standard base64
    std::string deviceSeed() const;  // raw 32 bytes
    Json networkIds() const;
    bool hasNetwork(const std::string &network) const;
    std::string ownerKey(const std::string &network) const;
    std::string ownerSeed(const std::string &network) const;

    // The grant entry "peer-<id>" of a network, or nothing.
    std::optional<Json> grant(const std::string &network, const std::string &peer) const;
    void putGrant(const std::string &network, const std::string &peer, const Json &entry);

    std::optional<std::string> vaultRead(const std::string &key) const;
    void vaultWrite(const std::string &key, const std::string &value);

    std::optional<Json> invitation(const std::string &id) const;
    void putInvitation(const std::string &id, const Json &record);

    // Records a command id once; false when it was recorded before and is still kept.
    bool recordCommand(const std::string &key, long long keepUntil, long long now);
    void setCommandState(const std::string &key, const std::string &state);

private:
    std::string path(const char *name) const;
    // The file's object, or nothing when it does not exist; throws, naming the file, when
    // it is not a JSON object or `fault` finds its shape wrong.
    std::optional<Json> loadObject(const char *name, std::string (*fault)(const Json &)) const;
    void saveObject(const char *name, const Json &value);

    std::string _directory;
    Json _policy;
    Json _credentials;
    Json _vault;
    Json _commands;
};

} // namespace broker
