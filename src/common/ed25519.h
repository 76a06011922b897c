#pragma once

// The one check of an Ed25519 signature (RFC 8032) that the studio, the security broker
// and this computer's relay all make. Free of Qt: the broker is built from plain C++.
#include <string_view>

namespace tessary::ed25519 {

// Whether `signature` (64 bytes) signs `message` under the raw 32-byte `publicKey`; false
// for a key or signature of another length, a key that is no point of the curve, or any
// failure of the library.
bool verify(std::string_view publicKey, std::string_view message, std::string_view signature);

} // namespace tessary::ed25519
