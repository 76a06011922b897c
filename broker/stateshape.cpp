/*
 * Checks parsed state files for the members and kinds of value the broker relies on. Each public
 * function takes one file's object and returns the first fault as text naming the member, or ""
 * when the shape is right. They read only, and share the small helpers for seeds, text and
 * optional objects. The object itself must already be known to be a JSON object.
 */
#include "stateshape.h"

#include "security/signing.h"

namespace broker {

namespace {

namespace sig = tessary::signing;

bool isKeySeed(const Json &value)
{
    if (!value.is_string())
        return false;
    // The length is checked on the decoded bytes, not on the text: 32 bytes take 44 characters in
    // padded base64.
    const auto seed = sig::base64Decode(value.get<std::string>());
    return seed && seed->size() == 32;
}

bool isText(const Json &object, const char *key)
{
    // contains() must come first, because operator[] on a const object has undefined behaviour for
    // a missing key.
    return object.contains(key) && object[key].is_string();
}

// A member that may be missing but, when present, must be an object.
bool objectOrAbsent(const Json &object, const char *key)
{
    return !object.contains(key) || object[key].is_object();
}

std::string networkFault(const std::string &name, const Json &network)
{
    if (!network.is_object())
        return "network " + name + " is not an object";
    if (!isText(network, "owner_key"))
        return "network " + name + " has no owner_key text";
    if (!objectOrAbsent(network, "grants"))
        return "grants of network " + name + " are not an object";
    if (network.contains("grants")) {
        for (auto it = network["grants"].begin(); it != network["grants"].end(); ++it) {
            if (!it.value().is_object())
                return "grant " + it.key() + " of network " + name + " is not an object";
        }
    }
    return {};
}

} // namespace

std::string credentialsFault(const Json &credentials)
{
    // A missing seed becomes null here and fails the same check as a malformed one.
    if (!isKeySeed(credentials.value("device_seed", Json())))
        return "device_seed is not a 32-byte key in base64";
    if (!objectOrAbsent(credentials, "owners"))
        return "owners is not an object";
    if (credentials.contains("owners")) {
        for (auto it = credentials["owners"].begin(); it != credentials["owners"].end(); ++it) {
            if (!isKeySeed(it.value()))
                return "owner key of network " + it.key() + " is not a 32-byte key in base64";
        }
    }
    return {};
}

// "networks" must be there even when it is empty, whereas "device_key" may be missing.
std::string policyFault(const Json &policy)
{
    if (!isText(policy, "device") || policy["device"].get<std::string>().empty())
        return "device is not a name";
    if (policy.contains("device_key") && !policy["device_key"].is_string())
        return "device_key is not text";
    if (!policy.contains("networks") || !policy["networks"].is_object())
        return "networks is not an object";
    for (auto it = policy["networks"].begin(); it != policy["networks"].end(); ++it) {
        if (const std::string fault = networkFault(it.key(), it.value()); !fault.empty())
            return fault;
    }
    return {};
}

std::string vaultFault(const Json &vault)
{
    return objectOrAbsent(vault, "slots") ? std::string() : "slots is not an object";
}

std::string commandsFault(const Json &commands)
{
    if (!objectOrAbsent(commands, "seen"))
        return "seen is not an object";
    if (!commands.contains("seen"))
        return {};
    for (auto it = commands["seen"].begin(); it != commands["seen"].end(); ++it) {
        const Json &entry = it.value();
        // Both members are optional, so {} passes, but a keep_until of 12.5 or "12" is a fault.
        if (!entry.is_object() || (entry.contains("keep_until") && !entry["keep_until"].is_number_integer())
            || (entry.contains("state") && !entry["state"].is_string()))
            return "command " + it.key() + " is not a record of state and keep_until";
    }
    return {};
}

} // namespace broker
