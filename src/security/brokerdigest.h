#pragma once

namespace tessary {

// Lowercase hex SHA-256 of the broker program shipped in the asset bundle; the build
// computes it from the very file it copies there.
const char *builtInBrokerDigest();

} // namespace tessary
