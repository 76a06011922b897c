#pragma once

// JSON helpers and the grant format shared by the broker's operations.

#include <nlohmann/json.hpp>
#include <string>

namespace broker {

using Json = nlohmann::ordered_json;

constexpr long long clockTolerance = 120; // seconds either way, as for sign-in contexts

Json refuse(const std::string &code);
Json allowed();
// The text member, or "" when it is missing or not text.
std::string text(const Json &object, const char *key);
bool isInteger(const Json &object, const char *key);
long long integer(const Json &object, const char *key);
bool contains(const Json &list, const std::string &value);
// The nine grant action names, in the order grants list them.
Json allGrantActions();
Json grantBody(const std::string &id, long long revision, const std::string &subject, const std::string &subjectKey,
               const std::string &network, const std::string &target, long long notBefore, long long expires);

} // namespace broker
