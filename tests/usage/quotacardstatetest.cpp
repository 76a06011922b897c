// The limits card's lines for a quota snapshot as the console receives it from a host.
#include "common/jsonvariant.h"
#include "usage/quotacardstate.h"

#include "scopedzone.h"

#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

namespace {

// Takes the snapshot through JSON text and then QVariant, so the card sees numbers, nulls and
// lists as the conversion yields them. A top-level value that is not an object would become an
// empty map.
QVariantMap snapshot(const char *json)
{
    return jsonToVariant(parseJson(QByteArray(json))).toMap();
}

// A missing key yields an invalid QVariant, whose text is empty, so comparing with QString()
// covers both an absent and an empty value. The index must be in range, which is why callers
// assert the list's size first.
QString at(const QVariant &list, int index, const char *key)
{
    return list.toList().at(index).toMap().value(QString::fromLatin1(key)).toString();
}

// Keeps the card's order and any duplicates, so a comparison also checks how many limits are
// listed.
QStringList names(const QuotaCardState &card)
{
    QStringList found;
    for (const QVariant &bucket : card.buckets())
        found.append(bucket.toMap().value(QStringLiteral("name")).toString());
    return found;
}

} // namespace

TEST(QuotaCardState, EachLimitShowsWhatIsLeftPerWindowAndWhenItResets)
{
    // A person three hours east of UTC; the card writes local time.
    ScopedZone zone("Europe/Moscow");
    QuotaCardState card;
    // The first limit has one window with a reset time and one without, and the second has no
    // windows, so one snapshot covers all three forms.
    card.setSnapshot(snapshot(R"({"buckets":[
        {"id":"codex","name":"Codex","primary":{"usedPercent":37.5,"windowDurationMins":300,"resetsAt":1781442307.25},
         "secondary":{"usedPercent":90,"windowDurationMins":10080}},
        {"id":"other","name":"Другой лимит","primary":null,"secondary":null}]})"));
    EXPECT_EQ(card.title(), QStringLiteral("Остаток лимитов Codex"));
    EXPECT_EQ(card.emptyText(), QString());
    const QVariantList buckets = card.buckets();
    // Stops the test here on a wrong size, since the lines below index into the list.
    ASSERT_EQ(buckets.size(), 2);
    const QVariantMap codex = buckets[0].toMap();
    EXPECT_EQ(codex[QStringLiteral("name")], QStringLiteral("Codex"));
    const QVariant windows = codex[QStringLiteral("windows")];
    ASSERT_EQ(windows.toList().size(), 2);
    // 300 minutes are 5 hours, and 100 - 37.5 leaves 62.5, which the label rounds to 63.
    EXPECT_EQ(at(windows, 0, "label"), QStringLiteral("5 ч.: осталось 63%"));
    // The fraction is taken from the share itself: 62.5 / 100 is 0.625, where the label's rounded
    // figure would give 0.63.
    EXPECT_DOUBLE_EQ(windows.toList()[0].toMap()[QStringLiteral("fraction")].toDouble(), 0.625) << "unrounded";
    // 13:05:07.250 UTC, read in Moscow time, to the millisecond.
    EXPECT_EQ(at(windows, 0, "reset"), QStringLiteral("Обновление: 2026-06-14 16:05:07.250"));
    // 10080 minutes are 7 days of 1440 minutes, so the label changes unit with the length, and 100
    // - 90 leaves 10.
    EXPECT_EQ(at(windows, 1, "label"), QStringLiteral("7 дн.: осталось 10%"));
    EXPECT_EQ(at(windows, 1, "reset"), QString());
    EXPECT_EQ(codex[QStringLiteral("unreported")], false);
    EXPECT_EQ(buckets[1].toMap()[QStringLiteral("name")], QStringLiteral("Другой лимит"));
    // Set when a limit has no window to show; the limit stays in the list under its own name.
    EXPECT_EQ(buckets[1].toMap()[QStringLiteral("unreported")], true);
}

// A limit reads by the name its bucket carries, its id when the agent named it no more; a
// host's bucket without a name of text reads as the agent's default "Codex".
TEST(QuotaCardState, EachLimitReadsByTheNameItsBucketCarries)
{
    // In the last case both limits read "Codex": one has no name, the other has the number 7 for a
    // name, and its id "b" is not used in its place.
    const struct
    {
        const char *buckets;
        QStringList names;
    } cases[] = {
        {R"([{"id":"codex","name":"codex","primary":null,"secondary":null}])", {"codex"}},
        {R"([{"id":"codex","name":"Codex","primary":null,"secondary":null},
             {"id":"codex_spark","name":"GPT-5.3-Codex-Spark","primary":null,"secondary":null},
             {"id":"extra","name":"extra","primary":null,"secondary":null}])",
         {"Codex", "GPT-5.3-Codex-Spark", "extra"}},
        {R"([{"primary":null,"secondary":null},{"id":"b","name":7}])", {"Codex", "Codex"}},
    };
    for (const auto &item : cases) {
        SCOPED_TRACE(item.buckets);
        QuotaCardState card;
        // The joined string is a temporary that lives until the end of this statement, so the
        // pointer from c_str() stays valid while the snapshot is parsed.
        card.setSnapshot(snapshot((std::string(R"({"buckets":)") + item.buckets + "}").c_str()));
        EXPECT_EQ(names(card), item.names);
    }
}

// Nothing to list says so in one line, whatever the reason; a failed read adds its own line.
TEST(QuotaCardState, AnEmptyCardSaysLimitsAreNotAvailableYet)
{
    const QString none = QStringLiteral("Лимиты пока недоступны. Подключите Codex на компьютере.");
    const struct
    {
        const char *snapshot;
        // An empty string here means no error line is expected; Qt treats empty and null strings
        // as equal in comparisons.
        QString error;
    } cases[] = {
        {R"({"buckets":[],"checked_at":"2026-12-14T14:05:07.123Z"})", ""},
        {R"({"buckets":[],"checked_at":"2026-12-14T14:05:07.123Z","error":"Не удалось обновить лимиты Codex"})",
         "Не удалось обновить лимиты Codex"},
        {R"({"error":"Не удалось обновить лимиты Codex"})", "Не удалось обновить лимиты Codex"},
        {R"({})", ""},
    };
    for (const auto &item : cases) {
        SCOPED_TRACE(item.snapshot);
        QuotaCardState card;
        card.setSnapshot(snapshot(item.snapshot));
        // The same text is expected for an empty list and for a missing one, with or without an
        // error, so the error never replaces it.
        EXPECT_EQ(card.emptyText(), none);
        EXPECT_EQ(card.errorText(), item.error);
    }
}

TEST(QuotaCardState, TheCheckLineTellsWhenAndWhetherItIsStale)
{
    // A person three hours east of UTC; the card writes local time.
    ScopedZone zone("Europe/Moscow");
    QuotaCardState card;
    // Before any snapshot is set there is no check time, hence no line.
    EXPECT_EQ(card.checkedLine(), QString());
    card.setSnapshot(snapshot(R"({"buckets":[],"checked_at":"2026-12-14T14:05:07.123456Z","error":"Не удалось обновить лимиты Codex"})"));
    // QDateTime holds no more than milliseconds, so the digits 456 in the expected lines cannot
    // come from a value like this one.
    const QDateTime checked(QDate(2026, 12, 14), QTime(14, 5, 7, 123), Qt::UTC);
    // Passing the current time in keeps the result independent of the clock. At 179 seconds the
    // data still counts as fresh; at 180 the line gains its stale prefix, so the limit itself is
    // already stale.
    EXPECT_EQ(card.checkedLine(checked.addSecs(179)), QStringLiteral("Проверено: 2026-12-14 17:05:07.123456"));
    EXPECT_EQ(card.checkedLine(checked.addSecs(180)), QStringLiteral("Данные устарели. Проверено: 2026-12-14 17:05:07.123456"));
    // Microseconds of zero are not written; milliseconds always are.
    card.setSnapshot(snapshot(R"({"buckets":[],"checked_at":"2026-12-14T14:05:07.000000Z"})"));
    EXPECT_EQ(card.checkedLine(checked), QStringLiteral("Проверено: 2026-12-14 17:05:07.000"));
    card.setSnapshot(snapshot(R"({"buckets":[],"checked_at":"вчера","error":null})"));
    EXPECT_EQ(card.checkedLine(), QString()) << "a time that does not parse hides the line";
    // A null error gives an empty line, not the word "null".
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
        // A dash stands for a limit without windows, " / " separates limits, and an empty string
        // means that no limit is drawn.
        const char *drawn;
    };
    // A share that is missing, not a number or outside 0 to 100 removes its window, even beside a
    // good length. A bad length or reset costs only that detail, and the label falls back to the
    // general word for a window. Lengths are rounded: 59.99999999 reads as 60 minutes, and
    // 99.99999999999 percent used leaves 0.
    const Case cases[] = {
        {"an empty window", R"({"buckets":[{"name":"Codex","primary":{}}]})", "Codex: —"},
        {"a window without its share", R"({"buckets":[{"name":"Codex","primary":{"windowDurationMins":300,"resetsAt":1}}]})",
         "Codex: —"},
        {"a share as text", R"({"buckets":[{"name":"Codex","primary":{"usedPercent":"40"}}]})", "Codex: —"},
        {"a share out of range", R"({"buckets":[{"name":"Codex","primary":{"usedPercent":140},"secondary":{"usedPercent":-1}}]})",
         "Codex: —"},
        {"a window as a list", R"({"buckets":[{"name":"Codex","primary":[1,2],"secondary":"x"}]})", "Codex: —"},
        {"odd minutes and reset", R"({"buckets":[{"name":"Codex","primary":{"usedPercent":40,"windowDurationMins":"300","resetsAt":1e300}}]})",
         "Codex: Окно: осталось 60%"},
        {"a bucket that is no map", R"({"buckets":[7,null,{"primary":{"usedPercent":0}}]})", "Codex: Окно: осталось 100%"},
        {"lengths no limit has", R"({"buckets":[{"name":"Codex","primary":{"usedPercent":40,"windowDurationMins":1e300},"secondary":{"usedPercent":1e-300,"windowDurationMins":-1e300,"resetsAt":-1e300}}]})",
         "Codex: Окно: осталось 60% | Окно: осталось 100%"},
        {"a tiny length and a share of hundreds of digits",
         R"({"buckets":[{"name":"Codex","primary":{"usedPercent":1e300,"windowDurationMins":1e-300},"secondary":{"usedPercent":99.99999999999,"windowDurationMins":59.99999999}}]})",
         "Codex: 60 мин.: осталось 0%"},
        {"a name that is no text", R"({"buckets":[{"name":{"a":1},"primary":{"usedPercent":50}}]})", "Codex: Окно: осталось 50%"},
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
        // The empty-card text and the list exclude each other: exactly one of them is shown for
        // each snapshot.
        EXPECT_EQ(card.emptyText().isEmpty(), !drawn.isEmpty());
        // Just one of these snapshots has a check time, the number 5, and it must give no line
        // either.
        EXPECT_EQ(card.checkedLine(), QString());
        // The flag has to agree with the window list for each limit, including those whose windows
        // were all dropped.
        for (const QVariant &bucket : card.buckets())
            EXPECT_EQ(bucket.toMap().value(QStringLiteral("unreported")).toBool(),
                      bucket.toMap().value(QStringLiteral("windows")).toList().isEmpty());
    }
}

TEST(QuotaCardState, AFloodOfLimitsAndLongTextsIsDrawnWithinALine)
{
    // About 50 million characters of names in 5000 limits, far beyond what a card can usefully
    // draw.
    Json buckets = Json::array();
    for (int n = 0; n < 5000; ++n)
        buckets.push_back(Json::object({{"name", std::string(10000, 'x')}, {"primary", Json::object({{"usedPercent", 10}})}}));
    QuotaCardState card;
    card.setSnapshot(jsonToVariant(Json::object({{"buckets", buckets}, {"error", std::string(100000, 'e')}})).toMap());
    const QVariantList drawn = card.buckets();
    // Of the 5000 limits 20 are kept, and names of 10000 characters come out 201 long. The error
    // text is cut to the same length from 100000, so what is drawn does not grow with the
    // snapshot.
    EXPECT_EQ(drawn.size(), 20);
    EXPECT_EQ(drawn[0].toMap().value(QStringLiteral("name")).toString().size(), 201);
    EXPECT_EQ(card.errorText().size(), 201);
}
