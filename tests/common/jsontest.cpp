#include "common/crypto.h"
#include "common/failure.h"
#include "common/json.h"

#include <gtest/gtest.h>

using namespace tessary;

TEST(CompactJson, EscapesOnlyQuotesBackslashesAndControls)
{
    Json value = Json::object();
    value["text"] = "Тессари \"x\" \\ / <&> \n\t\x01";
    value["n"] = 9007199254740993LL;
    EXPECT_EQ(compactJson(value),
              "{\"text\":\"Тессари \\\"x\\\" \\\\ / <&> \\n\\t\\u0001\",\"n\":9007199254740993}");
}

TEST(CompactJson, KeepsKeyOrder)
{
    Json value = Json::object();
    value["id"] = 1;
    value["method"] = "initialize";
    value["params"] = Json::object();
    EXPECT_EQ(compactJson(value), "{\"id\":1,\"method\":\"initialize\",\"params\":{}}");
}

TEST(CompactJson, RefusesBrokenUtf8)
{
    Json value = std::string("\xff\xfe");
    EXPECT_THROW(compactJson(value), Json::exception);
}

TEST(ParseJson, ObjectRequiredAndFailureCarriesText)
{
    EXPECT_TRUE(parseJsonObject("{\"a\":1}").is_object());
    for (const QByteArray &bad : {QByteArray("[1]"), QByteArray(""), QByteArray("{"), QByteArray("\"x\"")}) {
        try {
            parseJsonObject(bad, QStringLiteral("Файл повреждён"));
            ADD_FAILURE() << bad.constData();
        } catch (const Failure &failure) {
            EXPECT_EQ(failure.message(), QStringLiteral("Файл повреждён"));
        }
    }
}

TEST(Crypto, KnownDigests)
{
    EXPECT_EQ(resourceHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231 test case 2.
    EXPECT_EQ(crypto::hmacSha256("Jefe", "what do ya want for nothing?").toHex(),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, DeviceRandomIsUnpaddedBase64Url)
{
    const QString first = deviceRandom(24);
    EXPECT_EQ(first.size(), 32);
    EXPECT_NE(first, deviceRandom(24));
    for (const QChar c : deviceRandom(31))
        EXPECT_TRUE(c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_')) << int(c.unicode());
    EXPECT_EQ(crypto::base64UrlDecode(first.toLatin1()).size(), 24);
    EXPECT_THROW(crypto::base64UrlDecode("a+b/"), Failure);
}
