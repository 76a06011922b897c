#pragma once

// Small readers shared by the console's pairing and grant steps.

#include "common/json.h"

#include <optional>
#include <string>

namespace tessary::pairingpacket {

// The JSON object carried base64-encoded in a packet's or signed object's "body";
// throws FormatFailure when it is not base64 text of a UTF-8 JSON object.
Json body(const Json &packet);
// The member when it is an integer.
std::optional<qint64> integer(const Json &object, const char *key);
// True when `list` is an array that holds the text `value`.
bool listHolds(const Json &list, const std::string &value);
// The state member when it is an object, else none.
std::optional<Json> objectAt(const Json &state, const char *key);

} // namespace tessary::pairingpacket
