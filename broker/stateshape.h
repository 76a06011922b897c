#pragma once

// The shape the broker relies on in each of its state files. A file that parses but holds
// the wrong kinds of values would otherwise surface later as a library's type error in
// the middle of a request; checked once at start, it stops the broker with a message
// that says which member is wrong.

#include <nlohmann/json.hpp>
#include <string>

namespace broker {

using Json = nlohmann::ordered_json;

// Each gives "" when the loaded object has the expected shape, else what is wrong.
std::string credentialsFault(const Json &credentials);
std::string policyFault(const Json &policy);
std::string vaultFault(const Json &vault);
std::string commandsFault(const Json &commands);

} // namespace broker
