/*
 * Pins down the JSON form of a stored quota snapshot and the text drawn from it. A raw rate-limit
 * answer goes through fromRead, which builds the stored form; withError and withUpdate derive a
 * new snapshot from an older one, and checkedAt with isStale judge its age. The last tests turn
 * limits into window labels, remaining shares and a summary line. Comparing compact text fixes the
 * key order too, and a constant clock lets expected times be written out.
 */
#include "common/json.h"
#include "usage/quotasnapshot.h"
#include "usage/quotasummary.h"

#include <gtest/gtest.h>

using namespace tessary;

namespace {

const QDateTime kNow = QDateTime(QDate(2026, 12, 14), QTime(14, 5, 7, 123), Qt::UTC);

const char *kReadAnswer =
    R"({"rateLimits":{"limitId":"codex","primary":{"usedPercent":37.5,"windowDurationMins":300},"secondary":{"usedPercent":10,"windowDurationMins":10080}},"rateLimitsByLimitId":null})";

} // namespace

TEST(QuotaSnapshot, ReadGivesBucketsAndUtcCheckTime)
{
    // The same instant reads 17:05:07.123 at +03:00, so a local time stored without conversion
    // would miss the expected 14:05:07.123Z.
    const QDateTime localNow = kNow.toOffsetFromUtc(3 * 3600);
    EXPECT_EQ(compactJson(QuotaSnapshot::fromRead(parseJson(kReadAnswer), localNow)),
              R"({"buckets":[{"id":"codex","name":"codex","primary":{"usedPercent":37.5,"windowDurationMins":300},"secondary":{"usedPercent":10,"windowDurationMins":10080}}],"checked_at":"2026-12-14T14:05:07.123Z"})");
}

TEST(QuotaSnapshot, FailedReadKeepsOldLimitsBesideTheError)
{
    // What the agent without a ChatGPT account does on every refresh: the read fails.
    const Json good = QuotaSnapshot::fromRead(parseJson(kReadAnswer), kNow);
    const Json failed = QuotaSnapshot::withError(good);
    EXPECT_EQ(failed["buckets"], good["buckets"]);
    EXPECT_EQ(failed["checked_at"], good["checked_at"]);
    EXPECT_EQ(failed["error"], "Не удалось обновить лимиты Codex");
    EXPECT_EQ(compactJson(QuotaSnapshot::withError(Json::object())), R"({"error":"Не удалось обновить лимиты Codex"})");
    // A second failure does not stack a second key.
    EXPECT_EQ(QuotaSnapshot::withError(failed), failed);
}

TEST(QuotaSnapshot, UpdateReplacesBucketsByIdMovesThemLastAndDropsError)
{
    // Both "a" entries must go, not just the first one found, and their single replacement lands
    // behind "codex".
    const Json current = parseJson(
        R"({"buckets":[{"id":"a","name":"a","primary":null,"secondary":null},{"id":"codex","name":"old","primary":null,"secondary":null},{"id":"a","name":"dup","primary":null,"secondary":null}],"checked_at":"2026-12-14T14:00:00.000Z","error":"Не удалось обновить лимиты Codex"})");
    // The update has neither a name nor a secondary window: the new bucket takes its id as name
    // and null as secondary.
    const Json params = parseJson(R"({"rateLimits":{"limitId":"a","primary":{"usedPercent":1}}})");
    EXPECT_EQ(compactJson(QuotaSnapshot::withUpdate(current, params, kNow)),
              R"({"buckets":[{"id":"codex","name":"old","primary":null,"secondary":null},{"id":"a","name":"a","primary":{"usedPercent":1},"secondary":null}],"checked_at":"2026-12-14T14:05:07.123Z"})");
}

TEST(QuotaSnapshot, UpdateIntoEmptyOrMalformedSnapshot)
{
    const Json params = parseJson(R"({"rateLimits":{"limitId":"codex","primary":null,"secondary":null}})");
    const char *expected =
        R"({"buckets":[{"id":"codex","name":"codex","primary":null,"secondary":null}],"checked_at":"2026-12-14T14:05:07.123Z"})";
    EXPECT_EQ(compactJson(QuotaSnapshot::withUpdate(Json::object(), params, kNow)), expected);
    EXPECT_EQ(compactJson(QuotaSnapshot::withUpdate(parseJson(R"({"buckets":"x"})"), params, kNow)), expected);
}

TEST(QuotaSnapshot, CheckTimeParsesAndStalenessCountsWholeMinutes)
{
    // An answer without any limits still records when it was checked.
    const Json snapshot = QuotaSnapshot::fromRead(Json::object(), kNow);
    const auto checked = QuotaSnapshot::checkedAt(snapshot);
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(checked->toMSecsSinceEpoch(), kNow.toMSecsSinceEpoch());
    // 179 s make two whole minutes and 180 s make three, which is where a snapshot becomes stale.
    EXPECT_FALSE(QuotaSnapshot::isStale(*checked, kNow.addSecs(179)));
    EXPECT_TRUE(QuotaSnapshot::isStale(*checked, kNow.addSecs(180)));
    EXPECT_FALSE(QuotaSnapshot::checkedAt(parseJson(R"({"checked_at":"вчера"})")).has_value());
    EXPECT_FALSE(QuotaSnapshot::checkedAt(parseJson(R"({"checked_at":5})")).has_value());
    EXPECT_FALSE(QuotaSnapshot::checkedAt(Json::object()).has_value());
}

TEST(QuotaSummary, WindowLabels)
{
    // Minutes are JSON text, so null and quoted values fit the same table. Hours keep one decimal
    // (100 / 60 gives 1.7) while days are shown whole (2000 / 1440 gives 1). 527040 is 366 * 1440,
    // the largest window that gets a label of its own.
    const std::pair<const char *, QString> cases[] = {
        {"59", "59 мин."},  {"60", "1 ч."},     {"90", "1.5 ч."},  {"100", "1.7 ч."}, {"300", "5 ч."},
        {"1440", "1 дн."},  {"2000", "1 дн."},  {"10080", "7 дн."}, {"45.5", "45.5 мин."},
        {"null", "Окно"},   {"\"300\"", "Окно"}, {"0", "0 мин."},
        // Numbers no limit has: never drawn digit by digit.
        {"45.123456789", "45.1 мин."}, {"1e-300", "0 мин."}, {"527040", "366 дн."}, {"527041", "Окно"},
        {"1e300", "Окно"}, {"-5", "Окно"}, {"-1e300", "Окно"},
    };
    for (const auto &[minutes, label] : cases)
        EXPECT_EQ(QuotaSummary::windowLabel(parseJson(minutes)), label) << minutes;
}

TEST(QuotaSummary, RemainingSharesAndSummaryLine)
{
    // 100 - 37.5 = 62.5 becomes 63 and 0.5 becomes 1, so halves round up; values far outside 0 to
    // 100 end at the nearer bound.
    EXPECT_EQ(QuotaSummary::remainingShare(37.5), "63%");
    EXPECT_EQ(QuotaSummary::remainingShare(0), "100%");
    EXPECT_EQ(QuotaSummary::remainingShare(100), "0%");
    EXPECT_EQ(QuotaSummary::remainingShare(99.5), "1%");
    EXPECT_EQ(QuotaSummary::remainingShare(1e300), "0%");
    EXPECT_EQ(QuotaSummary::remainingShare(-1e300), "100%");
    const Json snapshot = QuotaSnapshot::fromRead(parseJson(kReadAnswer), kNow);
    // Primary comes first: 100 - 37.5 rounded, then 100 - 10.
    EXPECT_EQ(quotaSummary(snapshot), "Codex: осталось 63% / 90%");
    const Json noWindows = QuotaSnapshot::fromRead(parseJson(R"({"rateLimits":{"primary":null}})"), kNow);
    EXPECT_EQ(quotaSummary(noWindows), "Лимиты Codex недоступны");
    EXPECT_EQ(quotaSummary(Json::object()), "Лимиты Codex недоступны");
}
