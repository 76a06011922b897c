#pragma once

// The 18-key command intent that the issuing device and the executing host both build
// from the same command, so that a signature made on one side checks on the other.
// Free of Qt: the broker program compiles this file too.

#include <array>
#include <nlohmann/json.hpp>
#include <string>

namespace tessary {

inline constexpr std::array<const char *, 18> securityIntentKeys = {
    "type", "id", "network", "sender", "target", "project_id", "text", "action", "full_access",
    "attachments", "model", "effort", "account_identity", "conversation_id", "native_thread_id",
    "job_id", "request_id", "decision"};

nlohmann::ordered_json securityIntent(const nlohmann::ordered_json &command, const std::string &network,
                                      const std::string &sender, const std::string &target);

// True when the value is an object with exactly the 18 keys in their fixed order.
bool isSecurityIntent(const nlohmann::ordered_json &value);

// The grant action that allows an intent action, or the empty text when none does.
std::string grantActionFor(const std::string &intentAction);

// The nine grant action names a console's grant carries, one per intent action.
std::array<const char *, 9> grantActionNames();

} // namespace tessary
