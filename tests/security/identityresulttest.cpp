#include "common/crypto.h"
#include "common/failure.h"
#include "relay-standin/authstandin.h"
#include "security/identityresult.h"

#include <gtest/gtest.h>

using namespace tessary;
using tessary::test::AuthStandin;

namespace {

const QString malformed = QStringLiteral("Некорректный результат входа");

QString b64(const QByteArray &bytes)
{
    return QString::fromLatin1(crypto::base64UrlEncode(bytes));
}

// An empty string means that nothing was thrown; exceptions other than Failure pass through and
// fail the test.
QString failureOf(const QString &sealed, const QString &key, const QString &associated)
{
    try {
        decryptIdentityResult(sealed, key, associated);
    } catch (const Failure &failure) {
        return failure.message();
    }
    return {};
}

class IdentityResultTest : public ::testing::Test
{
protected:
    // Members are initialised in this order, and `sealed` is built from the two above it.
    QByteArray key = crypto::secureRandom(32);
    Json plain = Json::parse(R"({"token":"t-0123456789abcdefghij","remembered":true})");
    QString sealed = AuthStandin::seal(plain, key, QStringLiteral("flow-1"));
};

TEST_F(IdentityResultTest, OpensWithTheKeyAndAssociatedText)
{
    EXPECT_EQ(decryptIdentityResult(sealed, b64(key), QStringLiteral("flow-1")), plain);
    // Padding may be missing or present.
    EXPECT_EQ(decryptIdentityResult(sealed + QStringLiteral("=="), b64(key) + QLatin1Char('='), QStringLiteral("flow-1")), plain);
}

TEST_F(IdentityResultTest, RefusesATamperedTagWrongAssociatedTextOrKey)
{
    QByteArray bytes = crypto::base64UrlDecode(sealed.toLatin1());
    // The bit is flipped in the decoded bytes, where it surely changes the tag; the length stays
    // the same, so the size check still passes.
    bytes[bytes.size() - 1] = char(bytes[bytes.size() - 1] ^ 0x01);
    const QString tampered = b64(bytes);
    const std::vector<std::tuple<QString, QString, QString>> cases = {
        {tampered, b64(key), QStringLiteral("flow-1")},
        {sealed, b64(key), QStringLiteral("flow-2")},
        {sealed, b64(crypto::secureRandom(32)), QStringLiteral("flow-1")},
    };
    for (const auto &[text, keyText, associated] : cases) {
        const QString failure = failureOf(text, keyText, associated);
        EXPECT_FALSE(failure.isEmpty());
        EXPECT_NE(failure, malformed);
    }
}

TEST_F(IdentityResultTest, SizesOutsideTheSealAreMalformed)
{
    // 27 is one byte below the smallest seal, 65537 is one above 64 KiB, and a 31-byte key is one
    // short.
    EXPECT_EQ(failureOf(b64(QByteArray(27, 'x')), b64(key), QString()), malformed);
    EXPECT_EQ(failureOf(b64(QByteArray(65537, 'x')), b64(key), QString()), malformed);
    EXPECT_EQ(failureOf(sealed, b64(crypto::secureRandom(31)), QStringLiteral("flow-1")), malformed);
    EXPECT_EQ(failureOf(QStringLiteral("***"), b64(key), QString()), malformed);
    // 28 bytes (nonce and tag alone) is tried: it fails the tag check, not the size.
    const QString smallest = failureOf(b64(QByteArray(28, 'x')), b64(key), QString());
    EXPECT_FALSE(smallest.isEmpty());
    EXPECT_NE(smallest, malformed);
}

TEST_F(IdentityResultTest, PlaintextMustBeAnObject)
{
    // The seal itself is valid here, so the refusal must come from the decrypted content.
    const QString array = AuthStandin::seal(Json::array({1, 2}), key, QStringLiteral("a"));
    EXPECT_FALSE(failureOf(array, b64(key), QStringLiteral("a")).isEmpty());
}

} // namespace
