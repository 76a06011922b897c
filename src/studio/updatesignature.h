#pragma once

#include <QByteArray>
#include <QUrl>

namespace tessary {

// The release signing of desktop updates: the operator's RSA public key (a 3072-bit
// modulus as decimal text, exponent 65537) and the endpoint the updates come from. Both
// are build settings ("TESSARY_UPDATE_KEY_MODULUS", "TESSARY_UPDATE_ENDPOINT"); a build
// without a key accepts no update at all.
struct UpdateTrust
{
    QUrl base;
    QByteArray modulus;

    static UpdateTrust builtIn();
    static constexpr int keyBits = 3072;

    // Whether the modulus is a key that can verify anything at all; a build without one
    // has no update to ask for.
    bool hasKey() const;

    // True only for an RSA PKCS#1 v1.5 signature with SHA-256 over exactly `payload`,
    // made with the key whose modulus this is. A modulus of any other size never verifies.
    bool verifies(const QByteArray &payload, const QByteArray &signature) const;
};

} // namespace tessary
