#pragma once

// Canonical JSON of signed and hashed maps. Free of Qt so that the broker program
// compiles the very same code and both sides produce identical bytes.

#include <nlohmann/json.hpp>
#include <string>

namespace tessary {

// Compact JSON in insertion order with "<", ">", "&", U+2028 and U+2029 written as
// \u escapes; the UTF-8 bytes of this text are what is signed, hashed or compared.
std::string goJson(const nlohmann::ordered_json &value);

} // namespace tessary
