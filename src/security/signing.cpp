/*
 * Encodes and decodes base64, hashes bytes, and signs or checks JSON objects with Ed25519, leaning
 * on OpenSSL for hashing and signing. Signing turns an object into text once and ships exactly
 * those bytes as base64 beside their signature, so the checking side works on the bytes it
 * received and never has to rebuild the text. The decoders share one strict routine that answers
 * malformed text with nothing, whereas a failed hash, signature or random call throws. No state is
 * kept between calls.
 */
#include "security/signing.h"

#include "common/boundedjson.h"
#include "common/ed25519.h"
#include "security/canonicaljson.h"

#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace tessary::signing {

namespace {

using Json = nlohmann::ordered_json;

// Only a view for OpenSSL's byte pointers: it lives as long as the text behind it and has no
// terminator to rely on, so the length must be passed along.
const unsigned char *bytesOf(std::string_view text)
{
    return reinterpret_cast<const unsigned char *>(text.data());
}

// The two flags admit the two alphabets separately; with both set, "+" and "-" each give 62. The
// answer -1 covers every other character, "=" included, which is how decode rejects misplaced
// padding.
int base64Value(char c, bool urlSafe, bool standard)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (standard && c == '+')
        return 62;
    if (standard && c == '/')
        return 63;
    if (urlSafe && c == '-')
        return 62;
    if (urlSafe && c == '_')
        return 63;
    return -1;
}

// Decodes groups of four; `padded` demands a multiple of four with "=" only at the end.
std::optional<std::string> decode(std::string_view text, bool urlSafe, bool standard, bool padded)
{
    std::string work(text);
    if (padded && work.size() % 4 != 0)
        return std::nullopt;
    size_t pad = 0;
    // At most two "=" come off. In "A===" the third stays in the text and fails the alphabet
    // lookup below.
    while (!work.empty() && work.back() == '=' && pad < 2) {
        work.pop_back();
        ++pad;
    }
    // A single character left over after the groups of four carries 6 bits, too few for a byte.
    if (work.size() % 4 == 1)
        return std::nullopt;
    std::string out;
    unsigned int buffer = 0;
    int bits = 0;
    for (char c : work) {
        const int value = base64Value(c, urlSafe, standard);
        if (value < 0)
            return std::nullopt;
        // Bits gather at the low end, and a byte is taken as soon as 8 are there. For "QQ==" both
        // characters are 16, so the buffer is 16 * 64 + 16 = 1040 with 12 bits; shifting by 4
        // gives 65, "A", and the 4 leftover bits are zero. "QR==" ends in 1041, leaves a 1 there
        // and is refused below.
        buffer = (buffer << 6) | unsigned(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(char((buffer >> bits) & 0xFF));
        }
    }
    // Leftover bits must be zero, so that one text decodes to one byte string only.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return out;
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Shared by publicKeyFromSeed and sign. A seed of another length is refused before OpenSSL sees
// it, and the returned owner frees the key even when the caller throws later.
PKey privateKey(std::string_view seed)
{
    if (seed.size() != 32)
        throw std::runtime_error("Ed25519 seed must be 32 bytes");
    PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytesOf(seed), seed.size()), EVP_PKEY_free);
    if (!key)
        throw std::runtime_error("Ed25519 key could not be made");
    return key;
}

} // namespace

std::string base64Encode(std::string_view bytes)
{
    // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. One input byte needs 4
    // * 1 + 1 = 5, and the resize then cuts the text to the 4 characters reported.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytesOf(bytes), int(bytes.size()));
    out.resize(size_t(length));
    return out;
}

std::optional<std::string> base64Decode(std::string_view text)
{
    return decode(text, false, true, true);
}

std::optional<std::string> base64DecodeEither(std::string_view text)
{
    return decode(text, true, true, true);
}

std::string base64UrlEncode(std::string_view bytes)
{
    // Both alphabets differ only in the characters for 62 and 63, so the standard text is
    // translated in place and its padding dropped.
    std::string out = base64Encode(bytes);
    for (char &c : out) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    return out;
}

std::optional<std::string> base64UrlDecode(std::string_view text)
{
    return decode(text, true, false, false);
}

std::string sha256(std::string_view bytes)
{
    std::string digest(32, '\0');
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char *>(digest.data()), &length,
                   EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return digest;
}

std::string sha256Hex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The loop variable must be unsigned: a byte such as 0xF0 held in a signed char would shift to
    // a negative index into the digits.
    for (unsigned char c : sha256(bytes)) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string hmacSha256(std::string_view key, std::string_view message)
{
    std::string mac(32, '\0');
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), int(key.size()), bytesOf(message), message.size(),
              reinterpret_cast<unsigned char *>(mac.data()), &length))
        throw std::runtime_error("HMAC-SHA-256 failed");
    return mac;
}

// The length check may return early, so a differing length shows in the timing; for equal lengths
// the time does not depend on where the first difference lies.
bool constantTimeEqual(std::string_view left, std::string_view right)
{
    return left.size() == right.size() && CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

std::string randomBytes(size_t count)
{
    std::string bytes(count, '\0');
    // A count of zero gives an empty string without asking the generator.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), int(count)) != 1)
        throw std::runtime_error("secure random source failed");
    return bytes;
}

std::string publicKeyFromSeed(std::string_view seed)
{
    PKey key = privateKey(seed);
    std::string out(32, '\0');
    // Goes in as the room available and comes back as the bytes written, so it is checked again
    // after the call.
    size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char *>(out.data()), &length) != 1
        || length != 32)
        throw std::runtime_error("Ed25519 public key failed");
    return out;
}

std::string sign(std::string_view seed, std::string_view message)
{
    PKey key = privateKey(seed);
    MdContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string signature(64, '\0');
    size_t length = signature.size();
    // Ed25519 hashes internally, so no digest is named, and the whole message goes through in one
    // call instead of in updates.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1
        || EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                          bytesOf(message), message.size()) != 1
        || length != 64)
        throw std::runtime_error("Ed25519 signing failed");
    return signature;
}

Json signObject(std::string_view seed, const Json &map)
{
    // The signature covers this text itself, not its base64 form; verifyObject decodes the body
    // back to the same bytes before checking.
    const std::string body = goJson(map);
    Json out = Json::object();
    out["body"] = base64Encode(body);
    out["signature"] = base64Encode(sign(seed, body));
    return out;
}

// A missing field, a field that is not a string or bad base64 counts as a failed check, just like
// a wrong signature.
bool verifyObject(const Json &signedObject, const std::string &publicKeyBase64)
{
    if (!signedObject.is_object())
        return false;
    const auto body = signedObject.find("body");
    const auto signature = signedObject.find("signature");
    if (body == signedObject.end() || signature == signedObject.end() || !body->is_string()
        || !signature->is_string())
        return false;
    const auto bodyBytes = base64Decode(body->get<std::string>());
    const auto signatureBytes = base64Decode(signature->get<std::string>());
    const auto key = base64Decode(publicKeyBase64);
    if (!bodyBytes || !signatureBytes || !key)
        return false;
    return ed25519::verify(*key, *bodyBytes, *signatureBytes);
}

// The signature is not looked at here, so a caller that depends on the origin of the body must
// call verifyObject on the same object first.
std::optional<Json> objectBody(const Json &signedObject)
{
    if (!signedObject.is_object() || !signedObject.contains("body") || !signedObject["body"].is_string())
        return std::nullopt;
    const auto bytes = base64Decode(signedObject["body"].get<std::string>());
    if (!bytes)
        return std::nullopt;
    // A parse failure arrives as a discarded value; arrays and bare values are refused along with
    // it, so callers can look up fields directly.
    Json value = tessary::parseBoundedJson(*bytes);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    return value;
}

} // namespace tessary::signing
