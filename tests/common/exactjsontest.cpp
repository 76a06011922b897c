/*
 * Pins the exact bytes that exactJsonString and exactJson write: a table of single strings first,
 * then a whole value. Expected texts spell non-ASCII characters as UTF-8 bytes, so a change in
 * escaping or spacing fails the comparison.
 */
#include "common/exactjson.h"

#include <QList>
#include <gtest/gtest.h>

using namespace tessary;

namespace {

struct StringCase
{
    const char *name;
    QString text;
    QByteArray expected;
};

// Appends one UTF-16 unit at a time without pairing surrogates, so a row can hold half a pair such
// as 0xd83d, or a NUL.
QString units(std::initializer_list<char16_t> list)
{
    QString text;
    for (char16_t unit : list)
        text.append(QChar(unit));
    return text;
}

} // namespace

TEST(ExactJson, StringsAreEscapedExactly)
{
    const QList<StringCase> cases = {
        {"plain", QStringLiteral("t1"), "\"t1\""},
        {"quote and backslash", QStringLiteral("a\"b\\c"), "\"a\\\"b\\\\c\""},
        {"solidus raw", QStringLiteral("a/b"), "\"a/b\""},
        {"short escapes", QStringLiteral("\b\t\n\f\r"), "\"\\b\\t\\n\\f\\r\""},
        {"other controls lowercase", units({0x00, 0x01, 0x0b, 0x1f}), "\"\\u0000\\u0001\\u000b\\u001f\""},
        {"delete raw", units({0x7f}), "\"\x7f\""},
        {"cyrillic raw", QStringLiteral("Чат"), "\"\xd0\xa7\xd0\xb0\xd1\x82\""},
        {"emoji raw", QStringLiteral("😀"), "\"\xf0\x9f\x98\x80\""},
        {"lone high surrogate", units({u'a', 0xd83d, u'b'}), "\"a\\ud83db\""},
        {"lone low surrogate", units({0xde00}), "\"\\ude00\""},
        {"reversed pair", units({0xde00, 0xd83d}), "\"\\ude00\\ud83d\""},
        {"html and separators raw", QStringLiteral("<>&\u2028"), "\"<>&\xe2\x80\xa8\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(exactJsonString(c.text), c.expected) << c.name;
}

TEST(ExactJson, ValuesKeepOrderAndHaveNoBlanks)
{
    Json value = Json::object();
    // Keys go in as z, a, m, so a writer that sorted them would put a first and fail.
    value["z"] = "Я/\x01";
    value["a"] = Json::array({1, true, nullptr, "x"});
    value["m"] = -2.5;
    EXPECT_EQ(exactJson(value), QByteArray("{\"z\":\"\xd0\xaf/\\u0001\",\"a\":[1,true,null,\"x\"],\"m\":-2.5}"));
    EXPECT_EQ(exactJson(Json()), QByteArray("null"));
}
