/*
 * Checks how the times in an authentication challenge are judged against a clock, and when access
 * is due for renewal. The clock is a callable returning microseconds since the epoch, so most
 * tests pass a fixed one and can hit each limit exactly. A challenge goes through parsing and
 * validation, and the text of the failure, or its absence, is the result compared.
 */
#include "common/failurekinds.h"
#include "common/json.h"
#include "security/authchallengeclock.h"

#include <QDateTime>
#include <gtest/gtest.h>

// Readable failure output for the Russian texts.
void PrintTo(const QString &text, std::ostream *out)
{
    *out << text.toStdString();
}

using namespace tessary;

namespace {

constexpr qint64 kNow = 1797253564;
const QString kMalformed = QStringLiteral("Неверный срок защищённой проверки входа");
const QString kBehind = QStringLiteral(
    "Часы устройства отстают больше чем на две минуты. Включите автоматические дату и время в настройках устройства.");
const QString kStale = QStringLiteral(
    "Проверка входа устарела или часы устройства спешат. Повторите подключение и проверьте автоматические дату и время.");

// A clock that stands at `seconds` plus a fraction, as the wall clock never does exactly.
AuthClock clockAt(qint64 seconds, qint64 extraMicros = 999999)
{
    // The default fraction puts the clock in the last microsecond of its second: an expiry at kNow
    // - 119 plus 120 seconds of tolerance still lies one microsecond ahead.
    return [seconds, extraMicros] { return seconds * 1000000 + extraMicros; };
}

// The failure text, or empty when the context is accepted.
QString verdict(const char *context, const AuthClock &clock = clockAt(kNow))
{
    // Only a FormatFailure becomes a text; an exception of another type escapes and fails the
    // test.
    try {
        validateAuthChallengeTime(parseJson(context), clock);
        return {};
    } catch (const FormatFailure &failure) {
        return failure.message();
    }
}

QString context(qint64 issued, qint64 expires)
{
    return QStringLiteral(R"({"issued":%1,"expires":%2})").arg(issued).arg(expires);
}

} // namespace

TEST(AuthChallengeTime, ToleratesTwoMinutesEachWayAroundTheLifetime)
{
    // The lifetime may be 1 to 60 seconds: -10 to +50 passes, -10 to +51 does not. Issue times of
    // zero or below are malformed too, whatever the clock says.
    const struct
    {
        qint64 issued;
        qint64 expires;
        QString expected;
    } cases[] = {
        {kNow, kNow + 60, {}},
        {kNow + 120, kNow + 150, {}},
        {kNow + 121, kNow + 150, kBehind},
        {kNow - 170, kNow - 119, {}},
        {kNow - 170, kNow - 120, kStale},
        {kNow - 10, kNow + 50, {}},
        {kNow - 10, kNow + 51, kMalformed},
        {0, 30, kMalformed},
        {-5, 30, kMalformed},
        {kNow, kNow, kMalformed},
        {kNow + 10, kNow, kMalformed},
    };
    for (const auto &c : cases)
        EXPECT_EQ(verdict(context(c.issued, c.expires).toUtf8().constData()), c.expected) << c.issued - kNow;
}

TEST(AuthChallengeTime, OnlyWholeSafeIntegersAreTimes)
{
    // The times lie 36 seconds apart, within the allowed lifetime, so it is the fraction alone
    // that gets this refused.
    EXPECT_EQ(verdict(R"({"issued":1797253564.0,"expires":1797253600})"), kMalformed);
    EXPECT_EQ(verdict(R"({"issued":"1797253564","expires":1797253600})"), kMalformed);
    EXPECT_EQ(verdict(R"({"issued":1797253564})"), kMalformed);
    EXPECT_EQ(verdict(R"([1797253564,1797253600])"), kMalformed);
    // Past 2^53 - 1 a time is refused before the clock is even compared.
    EXPECT_EQ(verdict(R"({"issued":9007199254740962,"expires":9007199254740992})"), kMalformed);
    // The largest allowed expiry passes the format check, so the refusal now comes from the clock,
    // which is far behind the issue time.
    EXPECT_EQ(verdict(R"({"issued":9007199254740961,"expires":9007199254740991})"), kBehind);
    EXPECT_EQ(verdict(R"({"issued":18446744073709551615,"expires":18446744073709551615})"), kMalformed);
}

TEST(AuthChallengeTime, ClockBeforeTheEpochIsRefused)
{
    // A clock reading of zero is refused although the challenge itself is well formed; one second
    // later the same challenge passes.
    EXPECT_EQ(verdict(R"({"issued":1,"expires":2})", clockAt(0, 0)), kMalformed);
    EXPECT_EQ(verdict(R"({"issued":1,"expires":2})", clockAt(1, 0)), QString());
}

TEST(AuthAccessRefresh, RenewsFromTwoHundredTenSecondsBeforeExpiry)
{
    const AuthClock clock = clockAt(kNow, 0);
    EXPECT_TRUE(shouldRefreshAuthAccess(double(kNow + 210), clock));
    EXPECT_FALSE(shouldRefreshAuthAccess(double(kNow + 211), clock));
    EXPECT_TRUE(shouldRefreshAuthAccess(std::nullopt, clock));
    EXPECT_TRUE(shouldRefreshAuthAccess(double(kNow - 5), clock));
    // The clock's milliseconds count: 0.5 s later the same expiry is due.
    EXPECT_FALSE(shouldRefreshAuthAccess(kNow + 210.4, clockAt(kNow, 0)));
    // 210.4 - 0.5 leaves 209.9 seconds, inside the 210 second margin.
    EXPECT_TRUE(shouldRefreshAuthAccess(kNow + 210.4, clockAt(kNow, 500000)));
}

TEST(AuthAccessRefresh, SystemClockIsTheWallClock)
{
    const qint64 seconds = systemAuthClock() / 1000000;
    // The two clocks are read one after the other, so a few seconds of difference are allowed.
    EXPECT_NEAR(double(seconds), double(QDateTime::currentSecsSinceEpoch()), 5.0);
    EXPECT_TRUE(shouldRefreshAuthAccess(double(seconds)));
    EXPECT_FALSE(shouldRefreshAuthAccess(double(seconds + 3600)));
}
