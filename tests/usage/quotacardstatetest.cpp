// The limits card's lines for a quota snapshot as the console receives it from a host.
#include "common/jsonvariant.h"
#include "usage/quotacardstate.h"

#include <gtest/gtest.h>


using namespace tessary;

namespace {

QVariantMap snapshot(const char *json)
{
    return jsonToVariant(parseJson(QByteArray(json))).toMap();
}

QString at(const QVariant &list, int index, const char *key)
{
    return list.toList().at(index).toMap().value(QString::fromLatin1(key)).toString();
}

} // namespace

TEST(QuotaCardState, EachLimitShowsWhatIsLeftPerWindowAndWhenItResets)
{
    QuotaCardState card;
    card.setSnapshot(snapshot(R"({"buckets":[
        {"id":"codex","name":"Codex","primary":{"usedPercent":37.5,"windowDurationMins":300,"resetsAt":1781442307.25},
         "secondary":{"usedPercent":90,"windowDurationMins":10080}},
        {"id":"other","name":"Другой лимит","primary":null,"secondary":null}]})"));
    EXPECT_EQ(card.title(), QStringLiteral("Остаток лимитов Codex"));
    EXPECT_EQ(card.emptyText(), QString());
    const QVariantList buckets = card.buckets();
    ASSERT_EQ(buckets.size(), 2);
    const QVariantMap codex = buckets[0].toMap();
    EXPECT_EQ(codex[QStringLiteral("name")], QStringLiteral("Codex"));
    const QVariant windows = codex[QStringLiteral("windows")];
    ASSERT_EQ(windows.toList().size(), 2);
    EXPECT_EQ(at(windows, 0, "label"), QStringLiteral("5 ч.: осталось 63%"));
    EXPECT_DOUBLE_EQ(windows.toList()[0].toMap()[QStringLiteral("fraction")].toDouble(), 0.625) << "unrounded";
    EXPECT_EQ(at(windows, 0, "reset"), QStringLiteral("Обновление: 2026-06-14 13:05:07.250"));
    EXPECT_EQ(at(windows, 1, "label"), QStringLiteral("7 дн.: осталось 10%"));
    EXPECT_EQ(at(windows, 1, "reset"), QString());
    EXPECT_EQ(codex[QStringLiteral("unreported")], false);
    EXPECT_EQ(buckets[1].toMap()[QStringLiteral("unreported")], true);
}

TEST(QuotaCardState, EmptyErrorAndCheckLines)
{
    QuotaCardState card;
    EXPECT_EQ(card.emptyText(), QStringLiteral("Лимиты пока недоступны. Подключите Codex на компьютере."));
    EXPECT_EQ(card.checkedLine(), QString());
    card.setSnapshot(snapshot(R"({"buckets":[],"checked_at":"2026-12-14T14:05:07.123456Z","error":"Не удалось обновить лимиты Codex"})"));
    EXPECT_EQ(card.errorText(), QStringLiteral("Не удалось обновить лимиты Codex"));
    const QDateTime checked(QDate(2026, 12, 14), QTime(14, 5, 7, 123), Qt::UTC);
    EXPECT_EQ(card.checkedLine(checked.addSecs(179)), QStringLiteral("Проверено: 2026-12-14 14:05:07.123456"));
    EXPECT_EQ(card.checkedLine(checked.addSecs(180)), QStringLiteral("Данные устарели. Проверено: 2026-12-14 14:05:07.123456"));
    card.setSnapshot(snapshot(R"({"buckets":[],"checked_at":"вчера","error":null})"));
    EXPECT_EQ(card.checkedLine(), QString()) << "a time that does not parse hides the line";
    EXPECT_EQ(card.errorText(), QString());
}
