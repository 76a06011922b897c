/*
 * Turns an agent's rate-limit report into a list of quota buckets and compares the result, as
 * compact JSON text, with literals. A table drives one parameterised test that parses, normalises
 * and serialises in a single chain, so each row is a complete input and output. Two further tests
 * call the window and bucket steps directly, for values that report text cannot hold and for the
 * order of a bucket's keys. The tests share no mutable state, so they can run in any order.
 */
#include "common/json.h"
#include "usage/quotabuckets.h"

#include <gtest/gtest.h>

using namespace tessary;

namespace {

// Holds pointers to string literals, which live for the whole program, so the copies GoogleTest
// makes of a row stay valid.
struct BucketCase
{
    // Becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits and underscores.
    const char *name;
    const char *report;
    // A window that is absent or dropped is written as null, while a duration or reset that is
    // left out has no key at all.
    const char *buckets;
};

// Shapes the agent really sends (read answers and update notifications), then the odd
// inputs the normaliser must survive. Expected output is compared as text, so key order
// and the exact numbers matter.
const BucketCase kCases[] = {
    {"ReadAnswerWithRateLimitsOnly",
     R"({"rateLimits":{"limitId":"codex","limitName":null,"primary":{"usedPercent":37.5,"windowDurationMins":300,"resetsAt":1797253564},"secondary":{"usedPercent":12,"windowDurationMins":10080,"resetsAt":1797800000},"credits":null,"planType":"plus"},"rateLimitsByLimitId":null})",
     R"([{"id":"codex","name":"codex","primary":{"usedPercent":37.5,"windowDurationMins":300,"resetsAt":1797253564},"secondary":{"usedPercent":12,"windowDurationMins":10080,"resetsAt":1797800000}}])"},
    {"ByLimitIdWinsOverRateLimitsInEntryOrder",
     R"({"rateLimits":{"limitId":"ignored"},"rateLimitsByLimitId":{"codex":{"limitName":"Codex Pro","primary":{"usedPercent":5,"windowDurationMins":300}},"codex_other":{"limitId":"renamed","secondary":{"usedPercent":90.25,"resetsAt":1797000000}}}})",
     R"([{"id":"codex","name":"Codex Pro","primary":{"usedPercent":5,"windowDurationMins":300},"secondary":null},{"id":"renamed","name":"renamed","primary":null,"secondary":{"usedPercent":90.25,"resetsAt":1797000000}}])"},
    {"UpdateWithNullWindowsFromCustomProvider",
     R"({"rateLimits":{"limitId":"codex","limitName":null,"primary":null,"secondary":null,"credits":null,"planType":null}})",
     R"([{"id":"codex","name":"codex","primary":null,"secondary":null}])"},
    {"EmptyByLimitIdFallsBackToRateLimits",
     R"({"rateLimitsByLimitId":{},"rateLimits":{"limitId":"codex","primary":{"usedPercent":0}}})",
     R"([{"id":"codex","name":"codex","primary":{"usedPercent":0},"secondary":null}])"},
    {"ByLimitIdWithoutRecordsGivesNothingEvenWithRateLimits",
     R"({"rateLimitsByLimitId":{"a":1,"b":null,"c":"x"},"rateLimits":{"limitId":"codex"}})", "[]"},
    {"ByLimitIdSkipsNonRecordsOnly",
     R"({"rateLimitsByLimitId":{"a":[1],"b":{"primary":{"usedPercent":100}}}})",
     R"([{"id":"b","name":"b","primary":{"usedPercent":100},"secondary":null}])"},
    {"MissingIdAndName", R"({"rateLimits":{}})", R"([{"id":"codex","name":"Codex","primary":null,"secondary":null}])"},
    {"NullIdCountsAsMissing", R"({"rateLimits":{"limitId":null,"limitName":"Недельный"}})",
     R"([{"id":"codex","name":"Недельный","primary":null,"secondary":null}])"},
    {"NumericIdBecomesText", R"({"rateLimits":{"limitId":7}})",
     R"([{"id":"7","name":"7","primary":null,"secondary":null}])"},
    {"PercentOutOfRangeOrNotNumberDropsWindow",
     R"({"rateLimitsByLimitId":{"neg":{"primary":{"usedPercent":-1,"windowDurationMins":60},"secondary":{"usedPercent":100.5}},"text":{"primary":{"usedPercent":"50"},"secondary":{"usedPercent":true}},"none":{"primary":{"windowDurationMins":60},"secondary":[]}}})",
     R"([{"id":"neg","name":"neg","primary":null,"secondary":null},{"id":"text","name":"text","primary":null,"secondary":null},{"id":"none","name":"none","primary":null,"secondary":null}])"},
    {"ZeroOrNegativeDurationsAndResetsAreLeftOut",
     R"({"rateLimits":{"primary":{"usedPercent":100,"windowDurationMins":0,"resetsAt":-5},"secondary":{"usedPercent":1.5,"windowDurationMins":"300","resetsAt":0.5}}})",
     R"([{"id":"codex","name":"Codex","primary":{"usedPercent":100},"secondary":{"usedPercent":1.5,"resetsAt":0.5}}])"},
    {"DurationsAndResetsBeyondAnyLimitAreLeftOut",
     R"({"rateLimits":{"primary":{"usedPercent":50,"windowDurationMins":1e300,"resetsAt":1e300},"secondary":{"usedPercent":1e-300,"windowDurationMins":527041,"resetsAt":253402300800}}})",
     R"([{"id":"codex","name":"Codex","primary":{"usedPercent":50},"secondary":{"usedPercent":1e-300}}])"},
    {"TheLongestWindowAndLatestResetStay",
     R"({"rateLimits":{"primary":{"usedPercent":100,"windowDurationMins":527040,"resetsAt":253402300799}}})",
     R"([{"id":"codex","name":"Codex","primary":{"usedPercent":100,"windowDurationMins":527040,"resetsAt":253402300799},"secondary":null}])"},
    {"ReportNotRecord", "[1,2]", "[]"},
    {"NeitherMember", R"({"accountId":"x"})", "[]"},
    {"RateLimitsNotRecord", R"({"rateLimits":[{"limitId":"codex"}]})", "[]"},
};

// Adds nothing to the base class; it only ties the row type to TEST_P.
class QuotaBucketsCases : public ::testing::TestWithParam<BucketCase>
{
};

} // namespace

// Text comparison also pins the order of keys: usedPercent, windowDurationMins, resetsAt is not
// alphabetical, so a Json type that sorted its members would fail here.
TEST_P(QuotaBucketsCases, GivesExactBuckets)
{
    const BucketCase &c = GetParam();
    EXPECT_EQ(compactJson(quotaBuckets(parseJson(c.report))), std::string(c.buckets));
}

// Naming each instance after its row, not its index, makes a failure point at the row, as in
// Reports/QuotaBucketsCases.GivesExactBuckets/NumericIdBecomesText.
INSTANTIATE_TEST_SUITE_P(Reports, QuotaBucketsCases, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// JSON has no literal for NaN or infinity, so these values cannot be table rows and are put into
// the object by hand. NaN matters separately because every ordered comparison with it is false, so
// a check for "below 0 or above 100" alone would let it pass.
TEST(QuotaBuckets, NonFiniteNumbersBuiltInCodeDropTheWindow)
{
    Json window = Json::object();
    window["usedPercent"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(quotaWindowRecord(window).is_null());
    window["usedPercent"] = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(quotaWindowRecord(window).is_null());
    // The same object is reused: a valid share replaces the infinity, so the window is kept and
    // the bad duration alone is left out.
    window["usedPercent"] = 50;
    window["windowDurationMins"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(compactJson(quotaWindowRecord(window)), R"({"usedPercent":50})");
}

TEST(QuotaBuckets, BucketKeysAreAlwaysTheFourInOrder)
{
    // The input lists its members in another order, carries an unknown one and has no primary, so
    // neither the input's order nor its set of members can shape the result.
    const Json bucket = quotaBucket(parseJson(R"({"secondary":null,"extra":1,"limitName":"n","limitId":"i"})"));
    std::vector<std::string> keys;
    for (const auto &item : bucket.items())
        keys.push_back(item.key());
    // Comparing whole vectors checks count and order together: "extra" must be gone and "primary"
    // present although the input never named it.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "primary", "secondary"}));
}
