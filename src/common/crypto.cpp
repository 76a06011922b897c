/*
 * Wraps OpenSSL's digest, MAC and random calls and Qt's base64url in functions over QByteArray. A
 * failing library call or undecodable text becomes a Failure, so a caller never receives a
 * half-made value. The two functions at the end build on these and return text.
 */
#include "common/crypto.h"

#include "common/failure.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace tessary::crypto {

QByteArray sha256(const QByteArray &bytes)
{
    QByteArray digest(32, '\0');
    unsigned int length = 0;
    // The digest is written straight into the buffer, which must therefore already hold the 32
    // bytes of a SHA-256.
    if (EVP_Digest(bytes.constData(), size_t(bytes.size()), reinterpret_cast<unsigned char *>(digest.data()),
                   &length, EVP_sha256(), nullptr) != 1)
        throw Failure(QStringLiteral("Не удалось вычислить SHA-256"));
    return digest;
}

QByteArray hmacSha256(const QByteArray &key, const QByteArray &message)
{
    QByteArray mac(32, '\0');
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.constData(), int(key.size()),
              reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size()),
              reinterpret_cast<unsigned char *>(mac.data()), &length))
        throw Failure(QStringLiteral("Не удалось вычислить HMAC-SHA-256"));
    return mac;
}

QByteArray secureRandom(int count)
{
    QByteArray bytes(count, '\0');
    // A count of zero skips the generator and gives an empty array.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), count) != 1)
        throw Failure(QStringLiteral("Не удалось получить случайные данные"));
    return bytes;
}

QByteArray base64UrlEncode(const QByteArray &bytes)
{
    // Without padding, 32 bytes give 43 characters instead of 44.
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray base64UrlDecode(const QByteArray &text)
{
    // Without the abort option Qt skips foreign characters, and different texts would decode to
    // the same bytes.
    auto result = QByteArray::fromBase64Encoding(
        text, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        throw Failure(QStringLiteral("Неверная кодировка base64url"));
    return *result;
}

bool constantTimeEqual(const QByteArray &left, const QByteArray &right)
{
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must match
    // first. A difference in length does return early; only the contents are compared in constant
    // time.
    if (left.size() != right.size())
        return false;
    return CRYPTO_memcmp(left.constData(), right.constData(), size_t(left.size())) == 0;
}

} // namespace tessary::crypto

namespace tessary {

QString resourceHash(const QByteArray &bytes)
{
    return QString::fromLatin1(crypto::sha256(bytes).toHex());
}

QString deviceRandom(int count)
{
    return QString::fromLatin1(crypto::base64UrlEncode(crypto::secureRandom(count)));
}

} // namespace tessary
