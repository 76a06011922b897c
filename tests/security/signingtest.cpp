/*
 * Checks the signing helpers against DeviceVault's verification and against the openssl program as
 * an independent judge. A signed object holds a base64 body, which is the canonical JSON, and a
 * base64 signature over those bytes. The tests that sign share one seed and one sample, then spoil
 * one thing at a time to see it refused. The last test pins down which alphabets and padding the
 * base64 decoders accept.
 */
#include "common/childprocess.h"
#include "runsync.h"
#include "security/canonicaljson.h"
#include "security/devicevault.h"
#include "security/signing.h"
#include "tempdir.h"

#include <QStandardPaths>
#include <gtest/gtest.h>

namespace sig = tessary::signing;
using tessary::Json;

namespace {

// An Ed25519 seed is 32 bytes, and the same seed and message give the same signature on every run.
const std::string seed(32, '\x07');

Json sample()
{
    Json map = Json::object();
    map["kind"] = "remembered-session";
    // Cyrillic, angle brackets and an ampersand are where JSON encoders differ in escaping, so
    // they make the byte comparison meaningful.
    map["text"] = "<Привет & пока>";
    map["n"] = 42;
    return map;
}

} // namespace

TEST(SignedObject, BodyIsCanonicalBytesAndSignatureVerifies)
{
    const Json signedObject = sig::signObject(seed, sample());
    ASSERT_EQ(signedObject.size(), 2u);
    EXPECT_EQ(signedObject.begin().key(), "body");
    EXPECT_EQ(*sig::base64Decode(signedObject["body"].get<std::string>()), tessary::goJson(sample()));
    EXPECT_EQ(sig::base64Decode(signedObject["signature"].get<std::string>())->size(), 64u);
    const QString key = QString::fromStdString(sig::base64Encode(sig::publicKeyFromSeed(seed)));
    // 32 key bytes make 11 groups of up to three, and 11 times 4 is 44 characters with padding.
    EXPECT_EQ(key.size(), 44);
    EXPECT_TRUE(tessary::DeviceVault::verifyNow(signedObject, key));
}

TEST(SignedObject, VerifyGivesFalseWithoutFailing)
{
    const Json signedObject = sig::signObject(seed, sample());
    const QString key = QString::fromStdString(sig::base64Encode(sig::publicKeyFromSeed(seed)));

    Json reencoded = signedObject;
    const Json body = Json::parse(*sig::base64Decode(signedObject["body"].get<std::string>()));
    // Indenting keeps the JSON value but changes its bytes, so the old signature no longer fits.
    reencoded["body"] = sig::base64Encode(body.dump(1));
    EXPECT_FALSE(tessary::DeviceVault::verifyNow(reencoded, key));

    // Valid base64, but one byte short of a key; the next check uses text that isn't base64 at
    // all.
    const QString shortKey = QString::fromStdString(sig::base64Encode(std::string(31, '\x01')));
    EXPECT_FALSE(tessary::DeviceVault::verifyNow(signedObject, shortKey));
    EXPECT_FALSE(tessary::DeviceVault::verifyNow(signedObject, QStringLiteral("not base64!")));

    Json missing = signedObject;
    missing.erase("signature");
    EXPECT_FALSE(tessary::DeviceVault::verifyNow(missing, key));
    Json numeric = signedObject;
    numeric["body"] = 5;
    EXPECT_FALSE(tessary::DeviceVault::verifyNow(numeric, key));

    // This key is well formed, so only the signature check itself can refuse it, in both the
    // direct and the coroutine form.
    const QString otherKey = QString::fromStdString(sig::base64Encode(sig::publicKeyFromSeed(std::string(32, '\x08'))));
    EXPECT_FALSE(tessary::DeviceVault::verifyNow(signedObject, otherKey));
    EXPECT_FALSE(tessary::test::runSync(tessary::DeviceVault::verify(signedObject, otherKey)));
}

TEST(SignedObject, OpenSslCommandLineAcceptsTheSignature)
{
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty())
        GTEST_SKIP() << "openssl is not installed";
    tessary::test::TempDir dir;
    const Json signedObject = sig::signObject(seed, sample());
    const std::string body = *sig::base64Decode(signedObject["body"].get<std::string>());
    const std::string signature = *sig::base64Decode(signedObject["signature"].get<std::string>());
    // SubjectPublicKeyInfo of an Ed25519 key: a fixed 12-byte prefix and the raw key.
    const QByteArray der = QByteArray::fromHex("302a300506032b6570032100")
        + QByteArray::fromStdString(sig::publicKeyFromSeed(seed));
    dir.write(QStringLiteral("key.der"), der);
    dir.write(QStringLiteral("body"), QByteArray::fromStdString(body));
    dir.write(QStringLiteral("sig"), QByteArray::fromStdString(signature));
    // Ed25519 signs the message itself and not a ready digest, hence -rawin.
    QStringList arguments;
    arguments << QStringLiteral("pkeyutl") << QStringLiteral("-verify") << QStringLiteral("-pubin")
              << QStringLiteral("-keyform") << QStringLiteral("DER") << QStringLiteral("-inkey")
              << dir.file(QStringLiteral("key.der")) << QStringLiteral("-rawin") << QStringLiteral("-in")
              << dir.file(QStringLiteral("body")) << QStringLiteral("-sigfile") << dir.file(QStringLiteral("sig"));
    const auto result = tessary::test::runSync(tessary::ChildProcess::run(openssl, arguments, 10000));
    EXPECT_EQ(result.exitCode, 0) << result.standardError.toStdString();

    // The same arguments now read a body with one more space, which proves that exit code 0 above
    // depended on the content.
    dir.write(QStringLiteral("body"), QByteArray::fromStdString(body + " "));
    const auto changed = tessary::test::runSync(tessary::ChildProcess::run(openssl, arguments, 10000));
    EXPECT_NE(changed.exitCode, 0);
}

TEST(SignedObject, Base64DecodersAreStrict)
{
    // Two bytes fill three characters and need one pad; without the pad, or with a character of
    // the URL alphabet, the strict decoder gives nothing.
    EXPECT_EQ(*sig::base64Decode("QUI="), "AB");
    EXPECT_FALSE(sig::base64Decode("QUI"));
    EXPECT_FALSE(sig::base64Decode("QU-="));
    // Both spellings give the bytes FB FF. The either-decoder takes both alphabets but insists on
    // padding, while the URL decoder lets padding go but refuses plus and slash.
    EXPECT_EQ(*sig::base64DecodeEither("-_8="), *sig::base64Decode("+/8="));
    EXPECT_FALSE(sig::base64DecodeEither("-_8"));
    EXPECT_EQ(*sig::base64UrlDecode("-_8"), *sig::base64UrlDecode("-_8="));
    EXPECT_FALSE(sig::base64UrlDecode("+/8="));
}
