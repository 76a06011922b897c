// The limits card's lines for a quota snapshot as the console receives it from a host.
#include "common/jsonvariant.h"
#include "usage/quotacardstate.h"

#include "scopedenv.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>

using namespace tessary;
using namespace tessary::test;

namespace {

QVariantMap snapshot(const char *json)
{
    return jsonToVariant(parseJson(QByteArray(json))).toMap();
}

QString at(const QVariant &list, int index, const char *key)
{
    return list.toList().at(index).toMap().value(QString::fromLatin1(key)).toString();
}

QStringList names(const QuotaCardState &card)
{
    QStringList found;
    for (const QVariant &bucket : card.buckets())
        found.append(bucket.toMap().value(QStringLiteral("name")).toString());
    return found;
}

// A person's time zone three hours east of UTC for one test; the card writes local time.
class EastOfUtc
{
public:
    EastOfUtc() { ::tzset(); }
    ~EastOfUtc()
    {
        _zone.reset();
        ::tzset();
    }

private:
    std::optional<ScopedEnv> _zone{std::in_place, "TZ", QByteArray("Europe/Moscow")};
};

} // namespace

TEST(QuotaCardState, EachLimitShowsWhatIsLeftPerWindowAndWhenItResets)
{
    EastOfUtc zone;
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
    EXPECT_EQ(codex[QStringLiteral("name")], QStringLiteral("Основной лимит"));
    const QVariant windows = codex[QStringLiteral("windows")];
    ASSERT_EQ(windows.toList().size(), 2);
    EXPECT_EQ(at(windows, 0, "label"), QStringLiteral("5 ч.: осталось 63%"));
    EXPECT_DOUBLE_EQ(windows.toList()[0].toMap()[QStringLiteral("fraction")].toDouble(), 0.625) << "unrounded";
    // 13:05:07 UTC, read in Moscow time, as every other screen writes a moment.
    EXPECT_EQ(at(windows, 0, "reset"), QStringLiteral("Обновление: 14.06.2026 · 16:05"));
    EXPECT_EQ(at(windows, 1, "label"), QStringLiteral("7 дн.: осталось 10%"));
    EXPECT_EQ(at(windows, 1, "reset"), QString());
    EXPECT_EQ(codex[QStringLiteral("unreported")], false);
    EXPECT_EQ(buckets[1].toMap()[QStringLiteral("name")], QStringLiteral("Другой лимит"));
    EXPECT_EQ(buckets[1].toMap()[QStringLiteral("unreported")], true);
}

// A limit reads by the name the agent gave it; a bare id (the agent's fallback) never
// reaches the screen.
TEST(QuotaCardState, EveryLimitHasANameAPersonReads)
{
    const struct
    {
        const char *buckets;
        QStringList names;
    } cases[] = {
        {R"([{"id":"codex","name":"codex","primary":null,"secondary":null}])", {"Основной лимит"}},
        {R"([{"id":"codex","name":"Codex","primary":null,"secondary":null},
             {"id":"codex_spark","name":"GPT-5.3-Codex-Spark","primary":null,"secondary":null}])",
         {"Основной лимит", "GPT-5.3-Codex-Spark"}},
        {R"([{"id":"extra","name":"extra","primary":null,"secondary":null}])", {"Дополнительный лимит"}},
        {R"([{"id":"codex","name":"codex","primary":null,"secondary":null},
             {"id":"a","name":"a","primary":null,"secondary":null},
             {"id":"b","name":"  ","primary":null,"secondary":null}])",
         {"Основной лимит", "Дополнительный лимит 1", "Дополнительный лимит 2"}},
        {R"([{"primary":null,"secondary":null}])", {"Основной лимит"}},
    };
    for (const auto &item : cases) {
        SCOPED_TRACE(item.buckets);
        QuotaCardState card;
        card.setSnapshot(snapshot((std::string(R"({"buckets":)") + item.buckets + "}").c_str()));
        EXPECT_EQ(names(card), item.names);
    }
}

// Nothing to list: read and none there (an account without limits, said plainly), a read
// that failed before any arrived, or nothing read at all (no agent).
TEST(QuotaCardState, AnEmptyCardSaysWhyItIsEmpty)
{
    const struct
    {
        const char *snapshot;
        QString empty;
        QString error;
    } cases[] = {
        {R"({"buckets":[],"checked_at":"2026-12-14T14:05:07.123Z"})", "Этот аккаунт Codex не сообщает лимиты.", ""},
        {R"({"buckets":[],"checked_at":"2026-12-14T14:05:07.123Z","error":"Не удалось обновить лимиты Codex"})",
         "Этот аккаунт Codex не сообщает лимиты.", "Не удалось обновить лимиты Codex"},
        {R"({"error":"Не удалось обновить лимиты Codex"})", "Лимиты пока не получены.", "Не удалось обновить лимиты Codex"},
        {R"({})", "Лимиты пока недоступны. Подключите Codex на компьютере.", ""},
    };
    for (const auto &item : cases) {
        SCOPED_TRACE(item.snapshot);
        QuotaCardState card;
        card.setSnapshot(snapshot(item.snapshot));
        EXPECT_EQ(card.emptyText(), item.empty);
        EXPECT_EQ(card.errorText(), item.error);
    }
}

TEST(QuotaCardState, TheCheckLineTellsWhenAndWhetherItIsStale)
{
    EastOfUtc zone;
    QuotaCardState card;
    EXPECT_EQ(card.checkedLine(), QString());
    card.setSnapshot(snapshot(R"({"buckets":[],"checked_at":"2026-12-14T14:05:07.123456Z","error":"Не удалось обновить лимиты Codex"})"));
    const QDateTime checked(QDate(2026, 12, 14), QTime(14, 5, 7, 123), Qt::UTC);
    EXPECT_EQ(card.checkedLine(checked.addSecs(179)), QStringLiteral("Проверено: 14.12.2026 · 17:05"));
    EXPECT_EQ(card.checkedLine(checked.addSecs(180)), QStringLiteral("Данные устарели. Проверено: 14.12.2026 · 17:05"));
    card.setSnapshot(snapshot(R"({"buckets":[],"checked_at":"вчера","error":null})"));
    EXPECT_EQ(card.checkedLine(), QString()) << "a time that does not parse hides the line";
    EXPECT_EQ(card.errorText(), QString());
}

TEST(QuotaCardState, SnapshotsOfAnyShapeFromAnotherComputerAreDrawnWithoutFailing)
{
    // What a host may publish as its "quota", down to shapes no host of ours writes. Each
    // line: the snapshot, then the card's buckets as "name: window label | …" per limit.
    struct Case
    {
        const char *name;
        const char *snapshot;
        const char *drawn;
    };
    const Case cases[] = {
        {"an empty window", R"({"buckets":[{"name":"Codex","primary":{}}]})", "Основной лимит: —"},
        {"a window without its share", R"({"buckets":[{"name":"Codex","primary":{"windowDurationMins":300,"resetsAt":1}}]})",
         "Основной лимит: —"},
        {"a share as text", R"({"buckets":[{"name":"Codex","primary":{"usedPercent":"40"}}]})", "Основной лимит: —"},
        {"a share out of range", R"({"buckets":[{"name":"Codex","primary":{"usedPercent":140},"secondary":{"usedPercent":-1}}]})",
         "Основной лимит: —"},
        {"a window as a list", R"({"buckets":[{"name":"Codex","primary":[1,2],"secondary":"x"}]})", "Основной лимит: —"},
        {"odd minutes and reset", R"({"buckets":[{"name":"Codex","primary":{"usedPercent":40,"windowDurationMins":"300","resetsAt":1e300}}]})",
         "Основной лимит: Окно: осталось 60%"},
        {"a bucket that is no map", R"({"buckets":[7,null,{"primary":{"usedPercent":0}}]})", "Основной лимит: Окно: осталось 100%"},
        {"lengths no limit has", R"({"buckets":[{"name":"Codex","primary":{"usedPercent":40,"windowDurationMins":1e300},"secondary":{"usedPercent":1e-300,"windowDurationMins":-1e300,"resetsAt":-1e300}}]})",
         "Основной лимит: Окно: осталось 60% | Окно: осталось 100%"},
        {"a tiny length and a share of hundreds of digits",
         R"({"buckets":[{"name":"Codex","primary":{"usedPercent":1e300,"windowDurationMins":1e-300},"secondary":{"usedPercent":99.99999999999,"windowDurationMins":59.99999999}}]})",
         "Основной лимит: 60 мин.: осталось 0%"},
        {"a name that is no text", R"({"buckets":[{"name":{"a":1},"primary":{"usedPercent":50}}]})", "Основной лимит: Окно: осталось 50%"},
        {"buckets that are no list", R"({"buckets":{"0":{"primary":{"usedPercent":50}}}})", ""},
        {"no buckets at all", R"({"checked_at":5,"error":{"x":1}})", ""},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        QuotaCardState card;
        card.setSnapshot(snapshot(each.snapshot));
        QStringList drawn;
        for (const QVariant &bucket : card.buckets()) {
            QStringList windows;
            for (const QVariant &window : bucket.toMap().value(QStringLiteral("windows")).toList())
                windows << window.toMap().value(QStringLiteral("label")).toString();
            drawn << bucket.toMap().value(QStringLiteral("name")).toString() + QStringLiteral(": ")
                         + (windows.isEmpty() ? QStringLiteral("—") : windows.join(QStringLiteral(" | ")));
        }
        EXPECT_EQ(drawn.join(QStringLiteral(" / ")), QString::fromUtf8(each.drawn));
        EXPECT_EQ(card.emptyText().isEmpty(), !drawn.isEmpty());
        EXPECT_EQ(card.checkedLine(), QString());
        for (const QVariant &bucket : card.buckets())
            EXPECT_EQ(bucket.toMap().value(QStringLiteral("unreported")).toBool(),
                      bucket.toMap().value(QStringLiteral("windows")).toList().isEmpty());
    }
}

TEST(QuotaCardState, AFloodOfLimitsAndLongTextsIsDrawnWithinALine)
{
    Json buckets = Json::array();
    for (int n = 0; n < 5000; ++n)
        buckets.push_back(Json::object({{"name", std::string(10000, 'x')}, {"primary", Json::object({{"usedPercent", 10}})}}));
    QuotaCardState card;
    card.setSnapshot(jsonToVariant(Json::object({{"buckets", buckets}, {"error", std::string(100000, 'e')}})).toMap());
    const QVariantList drawn = card.buckets();
    EXPECT_EQ(drawn.size(), 20);
    EXPECT_EQ(drawn[0].toMap().value(QStringLiteral("name")).toString().size(), 201);
    EXPECT_EQ(card.errorText().size(), 201);
}
