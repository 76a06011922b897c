/*
 * Pins the exact bytes of goJson and of the security intents built on it, since signatures and
 * hashes are taken over those bytes. The first tests cover escaping and number forms and the
 * length of deviceRandom text. The parameterised suite then turns whole commands into intents and
 * compares their serialised text with fixed strings, and the last test checks that the recogniser
 * is strict about the key set and its order.
 */
#include "common/crypto.h"
#include "common/json.h"
#include "security/canonicaljson.h"
#include "security/securityintent.h"

#include <gtest/gtest.h>

using tessary::goJson;
using tessary::Json;

TEST(CanonicalJson, EscapesMarkupCharactersAndLineSeparators)
{
    // The raw literal leaves the escapes to the JSON parser, so goJson receives a real line
    // separator and a real tab. It must escape both again, along with the markup characters, but
    // leave the slash bare.
    const Json value = Json::parse(R"({"a":"<&>\u2028/\t"})");
    EXPECT_EQ(goJson(value), R"({"a":"\u003c\u0026\u003e\u2028/\t"})");
}

TEST(CanonicalJson, WritesControlsKeysAndNumbersInTheFixedForm)
{
    Json value = Json::object();
    // The key "z<" goes in before "a" and must come out first: keys keep insertion order, are not
    // sorted, and are escaped like values. The é stays as plain UTF-8.
    value["z<"] = "\x01\b\f\n\r\"\\\u2029é";
    value["a"] = Json::array({1, -2, true, false, nullptr});
    value["m"] = Json::object();
    EXPECT_EQ(goJson(value), "{\"z\\u003c\":\"\\u0001\\b\\f\\n\\r\\\"\\\\\\u2029é\",\"a\":[1,-2,true,false,null],\"m\":{}}");
}

TEST(CanonicalJson, DeviceRandomIsUnpaddedBase64Url)
{
    // 32 bytes are 256 bits, which at 6 bits a character need 43 characters without padding. The
    // text is random, so one draw could miss a forbidden character; hence the repeats.
    for (int i = 0; i < 50; ++i) {
        const QString text = tessary::deviceRandom(32);
        EXPECT_EQ(text.size(), 43);
        EXPECT_FALSE(text.contains(QLatin1Char('=')) || text.contains(QLatin1Char('+')) || text.contains(QLatin1Char('/')));
    }
    // 8 bytes give 11 characters, and 24 bytes divide evenly into 32.
    EXPECT_EQ(tessary::deviceRandom(8).size(), 11);
    EXPECT_EQ(tessary::deviceRandom(24).size(), 32);
}

// The name becomes the suffix of the generated test, so it must be unique and hold only letters,
// digits and underscores.
struct IntentCase
{
    const char *name;
    const char *command;
    const char *canonical;
};

class SecurityIntentGolden : public testing::TestWithParam<IntentCase>
{
};

TEST_P(SecurityIntentGolden, BuildsTheSameBytesOnBothSides)
{
    const Json command = Json::parse(GetParam().command);
    // Network, sender and target come from these arguments, not from the command.
    const Json intent = tessary::securityIntent(command, "n", "s", "t");
    EXPECT_TRUE(tessary::isSecurityIntent(intent));
    EXPECT_EQ(goJson(intent), GetParam().canonical);
}

// The cases show how fields are chosen. An approval or stop sets the action itself, so "ignored"
// is dropped, and keeps its job_id; with select_project the job_id "x" becomes empty. A null
// counts as absent and takes the default, while the number 5 in text passes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, SecurityIntentGolden,
    testing::Values(
        IntentCase{"plain_command", R"({"command_id":"c1","text":"hi <b>","project_id":"p"})",
                   R"({"type":"command","id":"c1","network":"n","sender":"s","target":"t","project_id":"p","text":"hi \u003cb\u003e","action":"run","full_access":false,"attachments":[],"model":"","effort":"","account_identity":"","conversation_id":"","native_thread_id":"","job_id":"","request_id":"","decision":""})"},
        IntentCase{"approval_keeps_job", R"({"type":"approval","command_id":"c2","job_id":"j1","request_id":"r1","decision":"accept","action":"ignored"})",
                   R"({"type":"approval","id":"c2","network":"n","sender":"s","target":"t","project_id":"","text":"","action":"approval","full_access":false,"attachments":[],"model":"","effort":"","account_identity":"","conversation_id":"","native_thread_id":"","job_id":"j1","request_id":"r1","decision":"accept"})"},
        IntentCase{"stop", R"({"type":"stop","job_id":"j2"})",
                   R"({"type":"stop","id":"","network":"n","sender":"s","target":"t","project_id":"","text":"","action":"stop","full_access":false,"attachments":[],"model":"","effort":"","account_identity":"","conversation_id":"","native_thread_id":"","job_id":"j2","request_id":"","decision":""})"},
        IntentCase{"nulls_and_numbers", R"({"type":null,"full_access":null,"text":5,"action":"select_project","job_id":"x","attachments":[{"name":"a&b"}]})",
                   R"({"type":"command","id":"","network":"n","sender":"s","target":"t","project_id":"","text":5,"action":"select_project","full_access":false,"attachments":[{"name":"a\u0026b"}],"model":"","effort":"","account_identity":"","conversation_id":"","native_thread_id":"","job_id":"","request_id":"","decision":""})"}),
    [](const testing::TestParamInfo<IntentCase> &info) { return std::string(info.param.name); });

TEST(SecurityIntent, RecognisesOnlyTheEighteenKeysInOrder)
{
    Json intent = tessary::securityIntent(Json::object(), "n", "s", "t");
    EXPECT_TRUE(tessary::isSecurityIntent(intent));
    Json extra = intent;
    extra["extra"] = 1;
    EXPECT_FALSE(tessary::isSecurityIntent(extra));
    Json missing = intent;
    missing.erase("decision");
    EXPECT_FALSE(tessary::isSecurityIntent(missing));
    // Same keys and values with id moved ahead of type, so the order alone must cause the refusal.
    Json reordered = Json::object();
    reordered["id"] = intent["id"];
    for (auto it = intent.begin(); it != intent.end(); ++it) {
        if (it.key() != "id")
            reordered[it.key()] = it.value();
    }
    EXPECT_FALSE(tessary::isSecurityIntent(reordered));
}
