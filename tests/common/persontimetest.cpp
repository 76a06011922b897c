// The one form in which the screens show a moment to a person: local time, day first,
// minutes last.
#include "common/persontime.h"

#include "scopedenv.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace tessary;
using namespace tessary::test;

TEST(PersonTime, ALocalDayAndMinuteWhateverTheMomentsZone)
{
    {
        ScopedEnv zone("TZ", "Europe/Moscow");
        ::tzset();
        const struct
        {
            QDateTime moment;
            QString shown;
        } cases[] = {
            {QDateTime(QDate(2026, 12, 15), QTime(18, 20, 59, 999), Qt::UTC), QStringLiteral("15.12.2026 · 21:20")},
            // Past local midnight and into a new year.
            {QDateTime(QDate(2026, 12, 31), QTime(22, 30), Qt::UTC), QStringLiteral("01.01.2027 · 01:30")},
            {QDateTime(QDate(2026, 12, 15), QTime(21, 20), Qt::LocalTime), QStringLiteral("15.12.2026 · 21:20")},
            {QDateTime(), QString()},
        };
        for (const auto &item : cases) {
            SCOPED_TRACE(item.moment.toString(Qt::ISODateWithMs).toStdString());
            EXPECT_EQ(personTime(item.moment), item.shown);
        }
    }
    ::tzset();
}
