#include "common/backgroundjson.h"
#include "common/crypto.h"
#include "common/failure.h"
#include "common/json.h"
#include "runsync.h"

#include <QThread>
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <vector>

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

namespace {

// `depth` arrays, one inside the other, around `core`.
std::string nested(int depth, const std::string &core = "1", char open = '[', char close = ']')
{
    return std::string(size_t(depth), open) + core + std::string(size_t(depth), close);
}

} // namespace

// Text from outside that nests deeper than the bound never becomes a value: copying,
// printing and comparing one recurse once per level, and tens of thousands of levels
// overflow the stack.
TEST(ParseJson, NestingBeyondTheBoundIsRefusedByEveryReader)
{
    const int limit = kJsonNestingLimit;
    const struct
    {
        const char *name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"arrays at the bound", nested(limit), true},
        {"objects at the bound", nested(limit - 1, R"({"a":1})", '[', ']'), true},
        {"one array more", nested(limit + 1), false},
        {"objects one level more", std::string(size_t(limit), '[') + R"({"a":1})" + std::string(size_t(limit), ']'), false},
        {"sixty thousand arrays in a job id", R"({"type":"command","job_id":)" + nested(60000) + "}", false},
        {"brackets inside strings do not count", R"({"text":")" + std::string(5000, '[') + R"(\"\\["})", true},
        {"an escaped quote does not end the string", R"(["\"[[[[", )" + nested(limit - 1) + "]", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray bytes = QByteArray::fromStdString(c.text);
        EXPECT_EQ(jsonNestingWithin(c.text), c.accepted);
        EXPECT_EQ(!tryParseJson(bytes).is_discarded(), c.accepted);
        EXPECT_EQ(!parseBoundedJson(c.text).is_discarded(), c.accepted);
        if (c.accepted) {
            EXPECT_NO_THROW(parseJson(bytes));
        } else {
            try {
                parseJson(bytes, QStringLiteral("Ответ сервера повреждён"));
                ADD_FAILURE() << "accepted";
            } catch (const Failure &failure) {
                EXPECT_EQ(failure.message(), QStringLiteral("Ответ сервера повреждён"));
            }
        }
    }
}

// The library's reader refuses a number beyond the range of a double with an error of its
// own kind (out_of_range, not parse_error); every shared reader takes it as text that is
// not JSON, and never throws it.
TEST(ParseJson, ANumberBeyondADoubleIsTextThatIsNotJsonForEveryReader)
{
    QByteArray padded = R"({"pad":")" + QByteArray(kBackgroundJsonBytes, 'x') + R"(","schema":1e400})";
    for (const QByteArray &text : {QByteArray("1e400"), QByteArray(R"({"schema":1e400})"), QByteArray("[-1e400]"), padded}) {
        SCOPED_TRACE(text.left(40).constData());
        EXPECT_TRUE(tryParseJson(text).is_discarded());
        EXPECT_TRUE(parseBoundedJson(text.toStdString()).is_discarded());
        EXPECT_TRUE(tessary::test::runSync(parseJsonInBackground(text), 30000).is_discarded());
        EXPECT_FALSE(Json::accept(text.constBegin(), text.constEnd()));
        for (auto read : {+[](const QByteArray &bytes) { parseJson(bytes, QStringLiteral("Файл повреждён")); },
                          +[](const QByteArray &bytes) { parseJsonObject(bytes, QStringLiteral("Файл повреждён")); }}) {
            try {
                read(text);
                ADD_FAILURE() << "accepted";
            } catch (const Failure &failure) {
                EXPECT_EQ(failure.message(), QStringLiteral("Файл повреждён"));
            }
        }
    }
}

// Whatever error of the JSON library reaches a screen through a catch-all, it is told in
// Russian, never in the library's own words.
TEST(FailureText, ErrorsOfTheJsonLibraryAreToldAsDataInTheWrongFormat)
{
    const Json number = 5;
    const Json object = Json::object({{"a", 1}});
    const std::function<void()> faults[] = {
        [] { (void)Json::parse("{"); },                           // parse_error
        [] { (void)Json::parse("1e400"); },                       // out_of_range.406
        [&] { (void)number.get<std::string>(); },                 // type_error.302
        [&] { (void)number.value("a", Json()); },                 // type_error.306
        [&] { (void)object.at("b"); },                            // out_of_range.403
        [] { Json text = std::string("\xff"); (void)text.dump(); }, // type_error.316
    };
    for (const auto &fault : faults) {
        try {
            fault();
            ADD_FAILURE() << "no error";
        } catch (const std::exception &error) {
            EXPECT_EQ(failureText(error), QStringLiteral("Получены данные в неверном формате. Повторите действие позже"))
                << error.what();
            EXPECT_EQ(failureText(std::current_exception()), failureText(error));
        }
    }
    EXPECT_EQ(failureText(std::runtime_error("свой текст")), QStringLiteral("свой текст"));
}

// A large text is parsed away from the calling thread and comes back whole; a small one,
// or one that is refused, comes back as the plain reader gives it.
TEST(ParseJson, LargeTextsAreParsedOnAWorkerThread)
{
    QByteArray large = "[";
    while (large.size() < kBackgroundJsonBytes * 2)
        large += R"({"id":"device-1","name":"Рабочий ПК"},)";
    large += "{}]";
    const Json value = tessary::test::runSync(parseJsonInBackground(large), 30000);
    ASSERT_TRUE(value.is_array());
    EXPECT_EQ(value.front()["name"], "Рабочий ПК");
    EXPECT_EQ(value.back(), Json::object());
    EXPECT_TRUE(tessary::test::runSync(parseJsonInBackground(QByteArray::fromStdString(nested(60000)) + large), 30000)
                    .is_discarded());
    EXPECT_EQ(tessary::test::runSync(parseJsonInBackground(R"({"a":1})")), Json::object({{"a", 1}}));
    EXPECT_TRUE(tessary::test::runSync(parseJsonInBackground("{")).is_discarded());
}

// Every reader takes a value that is not a map, or a missing member, as absent.
TEST(JsonMember, AbsentMembersAndValuesThatAreNotMapsReadAsAbsent)
{
    const Json map = Json::parse(R"({"text":"Тессари","map":{"a":1},"yes":true,"one":1,"nothing":null})");
    struct Case
    {
        Json value;
        const char *key;
        Json member;
        bool isString, isObject, isTrue;
        std::string text;
    };
    const std::vector<Case> cases = {
        {map, "text", "Тессари", true, false, false, "Тессари"},
        {map, "map", Json::parse(R"({"a":1})"), false, true, false, ""},
        {map, "yes", true, false, false, true, ""},
        {map, "one", 1, false, false, false, ""},
        {map, "nothing", nullptr, false, false, false, ""},
        {map, "missing", nullptr, false, false, false, ""},
        {Json::array({1}), "text", nullptr, false, false, false, ""},
        {Json("text"), "text", nullptr, false, false, false, ""},
        {Json(), "text", nullptr, false, false, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value.dump() + " " + c.key);
        EXPECT_EQ(jsonMember(c.value, c.key), c.member);
        EXPECT_EQ(jsonIsString(c.value, c.key), c.isString);
        EXPECT_EQ(jsonIsObject(c.value, c.key), c.isObject);
        EXPECT_EQ(jsonIsTrue(c.value, c.key), c.isTrue);
        EXPECT_EQ(jsonText(c.value, c.key), c.text);
        EXPECT_EQ(jsonString(c.value, c.key, QStringLiteral("-")), c.isString ? fromStd(c.text) : QStringLiteral("-"));
    }
    EXPECT_EQ(jsonMember(map, "missing", 7), 7) << "the fallback stands for an absent member";
    EXPECT_EQ(jsonMember(map, "nothing", 7), nullptr) << "a present null is a value";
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
