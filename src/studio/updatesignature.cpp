/*
 * Checks RSA signatures with OpenSSL against a public key kept as decimal text. The key is rebuilt
 * from that text on each hasKey or verifies call, and nothing is cached between them. A failure at
 * any step ends as a null key or as false, so verifies alone does not tell a missing key from a
 * wrong signature. The smart pointer aliases pair each OpenSSL object with its own free function,
 * which lets the early returns release what was already made.
 */
#include "studio/updatesignature.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>

#ifndef TESSARY_UPDATE_ENDPOINT
#define TESSARY_UPDATE_ENDPOINT "https://relay.velmiran.ru/tessary/"
#endif
#ifndef TESSARY_UPDATE_KEY_MODULUS
#define TESSARY_UPDATE_KEY_MODULUS ""
#endif

namespace tessary {

namespace {

using Number = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using Builder = std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)>;
using Params = std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The public key of the modulus, or none when the text is no number of the right size.
Key publicKey(const QByteArray &modulus)
{
    Key none(nullptr, EVP_PKEY_free);
    if (modulus.isEmpty())
        return none;
    // BN_dec2bn accepts a leading minus and stops quietly at the first character that is no digit,
    // so without this loop "12x" would be read as 12.
    for (const char digit : modulus) {
        if (digit < '0' || digit > '9')
            return none;
    }
    BIGNUM *parsed = nullptr;
    if (!BN_dec2bn(&parsed, modulus.constData()))
        return none;
    Number n(parsed, BN_free);
    // Counts significant bits, so leading zeros in the text do not lengthen a short number.
    if (BN_num_bits(n.get()) != UpdateTrust::keyBits)
        return none;
    Number e(BN_new(), BN_free);
    if (!e || !BN_set_word(e.get(), 65537))
        return none;
    Builder builder(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    if (!builder || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get())
        || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
        return none;
    // The builder holds n and e by reference until this call, so both must stay alive up to here.
    Params params(OSSL_PARAM_BLD_to_param(builder.get()), OSSL_PARAM_free);
    KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1)
        return none;
    EVP_PKEY *made = nullptr;
    if (EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return none;
    return Key(made, EVP_PKEY_free);
}

} // namespace

UpdateTrust UpdateTrust::builtIn()
{
    return UpdateTrust{QUrl(QStringLiteral(TESSARY_UPDATE_ENDPOINT)), QByteArray(TESSARY_UPDATE_KEY_MODULUS)};
}

bool UpdateTrust::hasKey() const
{
    return publicKey(modulus) != nullptr;
}

bool UpdateTrust::verifies(const QByteArray &payload, const QByteArray &signature) const
{
    const Key key = publicKey(modulus);
    // An RSA signature is as long as its modulus: 3072 / 8 = 384 bytes.
    if (!key || signature.size() != keyBits / 8)
        return false;
    DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Owned by the digest context once initialised, so it must not be freed separately.
    EVP_PKEY_CTX *keyContext = nullptr;
    if (!context || EVP_DigestVerifyInit(context.get(), &keyContext, EVP_sha256(), nullptr, key.get()) != 1)
        return false;
    // PKCS#1 v1.5 is the RSA default; said here so a changed default cannot loosen it.
    if (EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) != 1)
        return false;
    // A mismatch returns 0 and other errors may return a negative number, which would pass as
    // true; only 1 is a match.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                            size_t(signature.size()), reinterpret_cast<const unsigned char *>(payload.constData()),
                            size_t(payload.size()))
           == 1;
}

} // namespace tessary
