#pragma once

// Ed25519 signed objects and the small codecs around them, on plain byte strings.
// Free of Qt: the broker program and the client share this code.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::signing {

// Standard base64 with padding.
std::string base64Encode(std::string_view bytes);
// Standard base64 with padding required; nothing on any other text.
std::optional<std::string> base64Decode(std::string_view text);
// Like base64Decode, but also takes the URL-safe "-" and "_" (pairing packets).
std::optional<std::string> base64DecodeEither(std::string_view text);
// base64url without "=".
std::string base64UrlEncode(std::string_view bytes);
// base64url with or without padding; nothing on characters outside the alphabet.
std::optional<std::string> base64UrlDecode(std::string_view text);

std::string sha256(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);
std::string hmacSha256(std::string_view key, std::string_view message);
bool constantTimeEqual(std::string_view left, std::string_view right);
// Bytes from the operating system's secure generator; throws std::runtime_error on failure.
std::string randomBytes(size_t count);

// The 32-byte public key that belongs to a 32-byte seed (RFC 8032).
std::string publicKeyFromSeed(std::string_view seed);
// The 64-byte signature of the message under the seed's key.
std::string sign(std::string_view seed, std::string_view message);

// {"body": base64 of goJson(map), "signature": base64 of its signature}.
nlohmann::ordered_json signObject(std::string_view seed, const nlohmann::ordered_json &map);
// Checks the signature over the decoded body bytes; never throws, never parses the body.
bool verifyObject(const nlohmann::ordered_json &signedObject, const std::string &publicKeyBase64);
// The body of a signed object parsed as a JSON object, or nothing.
std::optional<nlohmann::ordered_json> objectBody(const nlohmann::ordered_json &signedObject);

} // namespace tessary::signing
