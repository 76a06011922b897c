/*
 * Turns a sealed sign-in result back into a JSON object. Both texts are decoded from base64url and
 * their sizes checked before openGcm splits the bytes into nonce, ciphertext and tag, because its
 * arithmetic relies on those checks. No decrypted text leaves openGcm until the tag has been
 * accepted.
 */
#include "security/identityresult.h"

#include "common/failurekinds.h"
#include "security/signing.h"

#include <openssl/evp.h>
#include <memory>

namespace tessary {
namespace {

constexpr size_t nonceSize = 12;
constexpr size_t tagSize = 16;
constexpr size_t keySize = 32;
constexpr size_t largestSealed = 65536;

Failure malformed()
{
    return FormatFailure(QStringLiteral("Некорректный результат входа"));
}

Failure tagRefused()
{
    return Failure(QStringLiteral("Результат входа не прошёл проверку подлинности"));
}

std::string decoded(const QString &text)
{
    const auto bytes = signing::base64UrlDecode(toStd(text));
    if (!bytes)
        throw malformed();
    return *bytes;
}

const unsigned char *bytesOf(const std::string &text, size_t offset = 0)
{
    return reinterpret_cast<const unsigned char *>(text.data()) + offset;
}

std::string openGcm(const std::string &sealed, const std::string &key, const std::string &associated)
{
    using Context = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
    Context context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // Cannot wrap below zero, because decryptIdentityResult has already required at least 12 + 16
    // = 28 bytes. Exactly 28 bytes means an empty ciphertext.
    const size_t cipherSize = sealed.size() - nonceSize - tagSize;
    std::string plain(cipherSize, '\0');
    int written = 0;
    int finalWritten = 0;
    std::string tag = sealed.substr(sealed.size() - tagSize);
    // OpenSSL needs this order: cipher, nonce length, key and nonce, associated text (marked by
    // the null output), ciphertext, then the tag before the final call, which compares it. The
    // chain stops at the first failure, and a context that could not be allocated ends in the same
    // refusal.
    const bool opened = context
        && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonceSize), nullptr) == 1
        && EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytesOf(key), bytesOf(sealed)) == 1
        && EVP_DecryptUpdate(context.get(), nullptr, &written, bytesOf(associated), int(associated.size())) == 1
        && EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char *>(plain.data()), &written,
                             bytesOf(sealed, nonceSize), int(cipherSize)) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, int(tagSize), tag.data()) == 1
        && EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char *>(plain.data()) + written,
                               &finalWritten) == 1;
    if (!opened)
        throw tagRefused();
    plain.resize(size_t(written + finalWritten));
    return plain;
}

} // namespace

Json decryptIdentityResult(const QString &sealed, const QString &key, const QString &associated)
{
    const std::string sealedBytes = decoded(sealed);
    const std::string keyBytes = decoded(key);
    // The upper bound also keeps the ciphertext length within the int that openGcm casts it to.
    if (sealedBytes.size() < nonceSize + tagSize || sealedBytes.size() > largestSealed || keyBytes.size() != keySize)
        throw malformed();
    const std::string plain = openGcm(sealedBytes, keyBytes, toStd(associated));
    return parseJsonObject(QByteArray::fromStdString(plain), QStringLiteral("Некорректный результат входа"));
}

} // namespace tessary
