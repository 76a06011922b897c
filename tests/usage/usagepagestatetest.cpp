// The usage page's state over a console's ledger and the stand-in relay's report: the
// period and its refusal, the quick periods, paging, what a change of a setting drops,
// the choosers, an answer for an earlier identity, and how figures and words are written.
#include "usage/usagepagestate.h"
#include "usage/usagereportformat.h"
#include "usagefixture.h"

using namespace tessary;
using namespace tessary::test;

namespace {

// The test sets what the relay will answer first and only then opens the page, because a page
// opened with viewing granted sends its first report request at once.
class UsagePageStateTest : public UsageFixture
{
protected:
    void SetUp() override
    {
        open(true);
        // Viewing is granted before any ledger exists, so the first access check already finds it.
        // A test that needs a refusal overwrites this value before it calls openPage.
        usage.access = Json::object({{"can_view", true}});
    }
    // A page opened over a ledger whose first sync step is over.
    std::unique_ptr<UsagePageState> openPage(bool waitForLoad = true)
    {
        // Acquires the ledger, lets its access check settle and only then gives it to a new page,
        // so the page knows from the start whether it may view. The checks here are EXPECT because
        // gtest's ASSERT macros return without a value and cannot be used in a function that
        // returns a pointer.
        ledger = acquire();
        // Both conditions are needed: a request on record shows only that the relay was asked, and
        // syncing() alone could be false before the first step has begun.
        EXPECT_TRUE(spinUntil([&] { return !relay.requestsTo("GET", QStringLiteral("/api/usage/access")).empty()
                                           && !ledger->syncing(); }, 15000));
        auto page = std::make_unique<UsagePageState>();
        page->setLedger(ledger);
        // A test without viewing passes false, as no load is expected there to wait for.
        if (waitForLoad) {
            EXPECT_TRUE(loaded(*page));
        }
        return page;
    }
    // Says only that no load is running. It also holds after a failure or when nothing was
    // started, so a caller that needs a result checks hasReport(), error() or the rows as well.
    bool loaded(UsagePageState &page) { return spinUntil([&] { return !page.loading(); }, 15000); }
    // Counts the report requests that reached the relay, whatever came of them. Tests compare it
    // before and after a step to prove that the step asked for nothing.
    std::size_t reports() const { return relay.requestsTo("GET", QStringLiteral("/api/usage/report")).size(); }
    // A report answer with exactly these keys over it.
    void answer(const Json &report)
    {
        // No count is given here, unlike the overrides below that pass 1 for a single odd answer,
        // so the same answer can serve several loads in a row. A second call puts a new answer in
        // place.
        relay.override("GET", QStringLiteral("/api/usage/report"), StandinReply::json(report));
    }

    // Null until openPage has run.
    UsageAccounting *ledger = nullptr;
};

} // namespace

TEST_F(UsagePageStateTest, OpensOnTodayAndLoadsAtOnceWhenViewingIsGranted)
{
    usage.seed(3, QDateTime::currentDateTimeUtc());
    auto page = openPage();
    // Both bounds are in local time: the period starts at today's midnight and ends 86400 seconds
    // later.
    const QDateTime today(QDate::currentDate(), QTime(0, 0));
    EXPECT_EQ(page->start(), today);
    EXPECT_EQ(page->end(), today.addSecs(86400));
    EXPECT_EQ(page->startText(), QStringLiteral("С: ") + today.toString(QStringLiteral("dd.MM.yyyy HH:mm")));
    ASSERT_TRUE(page->hasReport());
    // Opening costs exactly one request, which is the starting count for tests that measure later
    // ones.
    EXPECT_EQ(reports(), 1u);
    // The order matters to setOperation, which takes a position in this list: 0 is all operations
    // and 1 is coding.
    EXPECT_EQ(page->operations(), QStringList({QStringLiteral("Все операции"), QStringLiteral("кодинг"), QStringLiteral("бытовуха")}));
    // Matches the fourteen cells that each row has in TheReportIsWrittenAsTheRelayGaveIt.
    EXPECT_EQ(page->columns().size(), 14);
}

TEST_F(UsagePageStateTest, WithoutViewingNothingLoadsAndAGrantLaterLoadsOnlyWhenAsked)
{
    usage.access = Json::object({{"can_view", false}});
    auto page = openPage(false);
    EXPECT_FALSE(page->canView());
    page->fetch();
    // Proving that nothing was sent needs some time with the event loop running, or a request
    // still on its way would be missed.
    spin(100);
    EXPECT_EQ(reports(), 0u);

    // The relay grants it: a new identity is checked at once.
    usage.access = Json::object({{"can_view", true}});
    // A changed session makes the ledger check access again, so the test need not wait for the
    // next periodic check.
    link->setSession(QStringLiteral("token"), QStringLiteral("phone-2"), QStringLiteral("net-1"), QStringLiteral("anna"), true);
    ASSERT_TRUE(spinUntil([&] { return page->canView(); }, 15000));
    spin(100);
    // The grant alone loads nothing. Only a page that has viewing when it opens loads by itself;
    // here the report comes after an explicit fetch().
    EXPECT_FALSE(page->hasReport());
    EXPECT_EQ(reports(), 0u);
    page->fetch();
    ASSERT_TRUE(spinUntil([&] { return page->hasReport(); }, 15000));
}

TEST_F(UsagePageStateTest, APeriodEndingBeforeItStartsIsRefusedWithoutAsking)
{
    auto page = openPage();
    const std::size_t before = reports();
    // The first argument picks the bound: false sets the end, true the start. The start is still
    // today's midnight, so an end in 2020 lies before it.
    page->setBound(false, 2020, 1, 1, 8, 30);
    EXPECT_EQ(page->end(), QDateTime(QDate(2020, 1, 1), QTime(8, 30)));
    page->fetch();
    EXPECT_EQ(page->error(), QStringLiteral("Конец периода должен быть позже начала"));
    // Checked with no wait after fetch(): the refusal is made on the spot, before any load begins.
    EXPECT_FALSE(page->loading());
    EXPECT_EQ(reports(), before);
    page->setBound(true, 2020, 2, 30, 0, 0);   // no such day: nothing changes
    // Guards against the date rolling over: February 2020 has 29 days, so a 30th counted onwards
    // would become 1 March.
    EXPECT_NE(page->start().date(), QDate(2020, 3, 1));
}

TEST_F(UsagePageStateTest, QuickPeriodsEndAtTheNextMidnight)
{
    auto page = openPage();
    // Periods are counted back from the coming midnight, so today is included whole. On the 10th,
    // seven days end on the 11th at 00:00 and start on the 4th, which is today minus 6, not minus
    // 7.
    const QDateTime tomorrow(QDate::currentDate().addDays(1), QTime(0, 0));
    page->quickPeriod(1);
    EXPECT_EQ(page->start(), tomorrow.addSecs(-86400));
    EXPECT_EQ(page->end(), tomorrow);
    page->quickPeriod(7);
    EXPECT_EQ(page->start(), tomorrow.addSecs(-7 * 86400));
    EXPECT_EQ(page->start().date(), QDate::currentDate().addDays(-6));
}

TEST_F(UsagePageStateTest, ThreePagesForwardAndBackAndAChangeStartsOverWithoutLoading)
{
    // 120 records at 50 to a page make pages of 50, 50 and 20, at offsets 0, 50 and 100.
    usage.seed(120, QDateTime::currentDateTimeUtc().addSecs(-60), {QStringLiteral("anna"), QStringLiteral("boris")});
    auto page = openPage();
    // Today alone might not hold all the records if they reach back past midnight; a week does.
    // Changing the period does not load, hence the fetch() that follows.
    page->quickPeriod(7);
    page->fetch();
    ASSERT_TRUE(loaded(*page));
    EXPECT_EQ(page->rows().size(), 50);
    EXPECT_EQ(page->pageText(), QStringLiteral("Страница 1"));
    EXPECT_FALSE(page->canGoBack());
    ASSERT_TRUE(page->canGoNext());
    page->nextPage();
    ASSERT_TRUE(loaded(*page));
    EXPECT_EQ(page->pageText(), QStringLiteral("Страница 2"));
    page->nextPage();
    ASSERT_TRUE(loaded(*page));
    EXPECT_EQ(page->pageText(), QStringLiteral("Страница 3"));
    EXPECT_EQ(page->rows().size(), 20);
    EXPECT_FALSE(page->canGoNext());
    page->previousPage();
    ASSERT_TRUE(loaded(*page));
    // One page back from offset 100.
    EXPECT_EQ(page->offset(), 50);

    // Taken before the change, so the check after the spin shows that choosing an operation clears
    // the report and the offset locally, without asking the relay.
    const std::size_t asked = reports();
    page->setOperation(1);
    EXPECT_FALSE(page->hasReport());
    EXPECT_EQ(page->offset(), 0);
    EXPECT_EQ(page->operation(), QStringLiteral("coding"));
    spin(100);
    EXPECT_EQ(reports(), asked);
    page->fetch();
    ASSERT_TRUE(loaded(*page));
    // The page's own state is not enough: this checks that the filter and the reset offset really
    // went out in the last request.
    const StandinRequest last = relay.requestsTo("GET", QStringLiteral("/api/usage/report")).back();
    EXPECT_EQ(last.query.queryItemValue(QStringLiteral("operation")), QStringLiteral("coding"));
    EXPECT_EQ(last.query.queryItemValue(QStringLiteral("offset")), QStringLiteral("0"));
}

TEST_F(UsagePageStateTest, BackFromAnOddOffsetStopsAtTheFirstPage)
{
    // The next offset comes from the relay's answer, not from adding a page size. With 30, the
    // page number is 30 / 50 + 1 = 1 in whole numbers, and going back gives 30 - 50 = -20, which
    // must stop at 0.
    answer(Json::object({{"items", Json::array()}, {"has_more", true}, {"next_offset", 30}}));
    auto page = openPage();
    page->nextPage();
    ASSERT_TRUE(loaded(*page));
    EXPECT_EQ(page->offset(), 30);
    EXPECT_EQ(page->pageText(), QStringLiteral("Страница 1"));
    page->previousPage();
    ASSERT_TRUE(loaded(*page));
    EXPECT_EQ(page->offset(), 0);
}

TEST_F(UsagePageStateTest, ChoosersOfUsersAndAgentAccounts)
{
    // The first id appears twice: it stays a single choice, in its first place, with the later
    // label "(2)". The entry that is not an object is skipped, as is the 5 among the users.
    Json accounts = Json::array({Json::object({{"id", "aaaaaaaa"}, {"label", "an***@x"}, {"username", "anna"}}),
                                 Json::object({{"id", "bbbb"}, {"label", "bo***@y"}}),
                                 Json::object({{"id", "aaaaaaaa"}, {"label", "an***@x (2)"}}),
                                 Json("not an object")});
    answer(Json::object({{"items", Json::array()},
                         {"accounts", Json::array({Json::object({{"user_id", 1}, {"username", "anna"}}),
                                                   Json::object({{"user_id", 2}, {"username", "boris"}}), 5})},
                         {"codex_accounts", accounts}}));
    auto page = openPage();
    QStringList users;
    for (const QVariant &entry : page->userChoices())
        users.append(entry.toMap().value(QStringLiteral("text")).toString());
    EXPECT_EQ(users, QStringList({QStringLiteral("Все пользователи"), QStringLiteral("anna"), QStringLiteral("boris")}));
    QStringList agents;
    for (const QVariant &entry : page->accountChoices())
        agents.append(entry.toMap().value(QStringLiteral("text")).toString());
    EXPECT_EQ(agents, QStringList({QStringLiteral("Все аккаунты Codex"), QStringLiteral("Аккаунт не зафиксирован"),
                                   QStringLiteral("an***@x (2)"), QStringLiteral("bo***@y")}));

    // Positions count the two fixed entries first: 0 is all accounts, 1 is unrecorded, 2 is
    // "aaaaaaaa" and 3 is "bbbb".
    page->setAccount(3);
    EXPECT_EQ(page->accountFilter(), QStringLiteral("bbbb"));
    page->setUser(2);
    EXPECT_EQ(page->userFilter(), 2);
    EXPECT_FALSE(page->accountFilter());   // a user's choice clears the account's
    EXPECT_EQ(page->summaryHeading(), QStringLiteral("Пользователь: boris"));

    // An account the next answer no longer lists stays on offer.
    page->setAccount(3);
    // The chosen id "bbbb" is missing from this answer. The chooser adds it after the two fixed
    // entries, so it moves from position 3 to 2 while the filter itself stays in force.
    answer(Json::object({{"items", Json::array()}, {"codex_accounts", Json::array()}}));
    page->fetch();
    ASSERT_TRUE(loaded(*page));
    const QVariantList choices = page->accountChoices();
    ASSERT_EQ(choices.size(), 3);
    EXPECT_EQ(choices[2].toMap().value(QStringLiteral("text")).toString(), QStringLiteral("Выбранный аккаунт (нет записей)"));
    EXPECT_EQ(page->accountIndex(), 2);
    // The user and account filters are sent together when the account is chosen after the user.
    const StandinRequest last = relay.requestsTo("GET", QStringLiteral("/api/usage/report")).back();
    EXPECT_EQ(last.query.queryItemValue(QStringLiteral("ai_account_id")), QStringLiteral("bbbb"));
    EXPECT_EQ(last.query.queryItemValue(QStringLiteral("user_id")), QStringLiteral("2"));
}

TEST_F(UsagePageStateTest, AnAnswerForAnEarlierIdentityIsNeverShown)
{
    auto page = openPage();
    ASSERT_TRUE(page->hasReport());
    // The account changes while the relay prepares the answer.
    relay.override("GET", QStringLiteral("/api/usage/report"), [this](const StandinRequest &) {
        // Switching the session inside the handler guarantees the order: the request left under
        // the old identity, and its answer can only arrive under the new one.
        link->setSession(QStringLiteral("token"), QStringLiteral("phone-1"), QStringLiteral("net-2"), QStringLiteral("anna"), true);
        return StandinReply::json(Json::object({{"items", Json::array()}, {"summary", Json::object({{"requests", 99}})}}));
    }, 1);
    page->fetch();
    // Waits for the relay to receive the second request rather than for loading() to end, since
    // the identity change may end the load before the answer arrives. The spin after it gives the
    // stale answer time to come in.
    ASSERT_TRUE(spinUntil([&] { return relay.requestsTo("GET", QStringLiteral("/api/usage/report")).size() == 2; }, 15000));
    spin(300);
    EXPECT_FALSE(page->hasReport());
    EXPECT_FALSE(page->loading());
    // An answer dropped for its identity is not a failure, so no error text is shown.
    EXPECT_EQ(page->error(), QString());
}

TEST_F(UsagePageStateTest, AFailedLoadSaysSoAndClearsTheReport)
{
    auto page = openPage();
    ASSERT_TRUE(page->hasReport());
    // Applies to one request only. The page shows its own fixed text, not the message from the
    // relay's error, and the report from the first load must go too.
    relay.override("GET", QStringLiteral("/api/usage/report"), StandinReply::error(500, QStringLiteral("Сбой")), 1);
    page->fetch();
    ASSERT_TRUE(loaded(*page));
    EXPECT_FALSE(page->hasReport());
    EXPECT_EQ(page->error(), QStringLiteral("Не удалось получить статистику. Проверьте связь и доступ."));
}

TEST_F(UsagePageStateTest, TheReportIsWrittenAsTheRelayGaveIt)
{
    // The first item is well formed and the second is full of gaps: a number for a username,
    // nulls, an empty model and unknown words. Some summary fields, such as the mean cost, are
    // left out on purpose to show their placeholders.
    Json report = Json::parse(R"({
        "summary": {"requests": 3, "users": 2, "measured_requests": 2,
                    "tokens": {"sum": 12.25, "min": 12.0, "max": 3000, "mean": 1500.5, "median": 1500, "range": 2988,
                               "totals": {"input_tokens": 100, "cached_input_tokens": 10, "cache_write_input_tokens": 0,
                                          "output_tokens": 20, "reasoning_output_tokens": 5}},
                    "api_equivalent": {"sum_usd": 0.5, "min_usd": 0.1, "max_usd": 0.4, "priced_requests": 2},
                    "ai_account_coverage": {"observed_requests": 2, "unknown_requests": 1}},
        "groups": {"coding": {"requests": 2, "tokens": {"mean": 12.25}}, "household": {"requests": 1, "tokens": {}}},
        "coverage": {"reporting_sources": 2, "recent_sources": 1, "unreported_ai_hosts": 1},
        "items": [{"started_at": 1768471200.4996, "username": "anna",
                   "ai_account": {"state": "observed", "kind": "chatgpt", "id": "abc", "label": "an***@x"},
                   "operation": "coding", "model": "gpt-5.5",
                   "counts": {"input_tokens": 12.0, "cached_input_tokens": 12.25, "cache_write_input_tokens": 0,
                              "output_tokens": 3, "reasoning_output_tokens": 1, "total_tokens": 15},
                   "api_equivalent_usd": 0.5, "quality": "partial", "status": "unknown"},
                  {"started_at": 1768471200, "username": 5, "ai_account": null, "operation": "household", "model": "",
                   "counts": null, "api_equivalent_usd": null, "quality": "odd", "status": "odd"}],
        "has_more": false, "next_offset": 50, "accounts": [], "codex_accounts": []})");
    answer(report);
    auto page = openPage();
    ASSERT_TRUE(page->hasReport());
    QStringList tiles;
    for (const QVariant &tile : page->tiles())
        tiles.append(tile.toMap().value(QStringLiteral("caption")).toString() + QLatin1Char('=')
                     + tile.toMap().value(QStringLiteral("value")).toString());
    // Figures have at most one decimal, and a whole value loses its fraction: 12.0 becomes 12. The
    // tie 12.25 becomes 12.3, where rounding half to even would give 12.2.
    EXPECT_EQ(tiles.join(QLatin1Char('|')),
              QStringLiteral("Поручений всего=3|Пользователей с записями=2|С полным учётом=2|Всего токенов=12.3|"
                             "Вход всего=100|Из кэша=10|Запись кэша=0|Выход всего=20|Рассуждения в выходе=5|"
                             "Минимум на поручение=12|Максимум на поручение=3000|Среднее=1500.5|Медиана=1500|"
                             "Разброс: максимум − минимум=2988"));
    EXPECT_EQ(page->accountCoverage(),
              QStringLiteral("Аккаунт Codex зафиксирован у 2 поручений; не зафиксирован или менялся у 1."));
    EXPECT_EQ(page->apiEstimate(), QStringLiteral("Оценка API: USD 0.500000 · минимум USD 0.100000 · максимум USD 0.400000 · среднее —"));
    // The second 2 is measured_requests, not the 3 requests in all.
    EXPECT_EQ(page->pricedLine(),
              QStringLiteral("Тариф известен для 2 из 2 измеренных поручений. Проверка тарифов: нет данных."));
    EXPECT_EQ(page->groupLines(), QStringList({QStringLiteral("кодинг: 2 поручений · среднее 12.3 токенов"),
                                               QStringLiteral("бытовуха: 1 поручений · среднее — токенов")}));
    EXPECT_EQ(page->sourcesLine(), QStringLiteral("Источников учёта: 2; недавно на связи: 1."));
    EXPECT_EQ(page->unreportedLine(), QStringLiteral("AI-исполнителей без свежего учёта: 1. Обновите эти устройства."));
    EXPECT_EQ(page->summaryHeading(), QStringLiteral("Все пользователи · выбранный период"));
    const QVariantList rows = page->rows();
    ASSERT_EQ(rows.size(), 2);
    // Start times are seconds with a fraction, rounded to the millisecond: 1768471200.4996 s is
    // 1768471200499.6 ms, so 500 and not 499.
    EXPECT_EQ(rows[0].toStringList(),
              QStringList({UsageReportFormat::dateTime(QDateTime::fromMSecsSinceEpoch(1768471200500LL)), "anna",
                           "an***@x · abc", "кодинг", "gpt-5.5", "12", "12.3", "0", "3", "1", "15", "USD 0.500000",
                           "частичный", "не подтверждено"}));
    // Each gap has its own placeholder: a dash for a username that is not text, for missing
    // figures and for an unknown status, but words for the account, the model and the quality.
    EXPECT_EQ(rows[1].toStringList(),
              QStringList({UsageReportFormat::dateTime(QDateTime::fromMSecsSinceEpoch(1768471200000LL)), "—",
                           "Не зафиксирован", "бытовуха", "неизвестна", "—", "—", "—", "—", "—", "—", "—",
                           "нет данных", "—"}));
}

TEST_F(UsagePageStateTest, AFloodOfRowsUsersAndAccountsIsKeptToAPageAndAFewLines)
{
    // What no relay sends for one page: thousands of rows, users and agent accounts, with
    // texts longer than any line.
    const std::string longName(100000, 'n');
    // Only entry 0 has the oversized text, so the checks on cutting look at the first row and the
    // first account.
    const auto name = [&](int n) { return n == 0 ? longName : "user-" + std::to_string(n); };
    Json items = Json::array();
    for (int n = 0; n < 5000; ++n)
        items.push_back(Json::object({{"started_at", 1768471200 + n}, {"username", name(n)}, {"model", name(n)},
                                      {"ai_account", Json::object({{"state", "observed"}, {"label", name(n)}, {"id", "abcdef"}})}}));
    Json users = Json::array();
    Json accounts = Json::array();
    for (int n = 0; n < 1000; ++n) {
        users.push_back(Json::object({{"user_id", n}, {"username", name(n)}}));
        // An array where a username belongs must come out as a dash in the account's title, not as
        // dumped JSON.
        accounts.push_back(Json::object({{"id", "id-" + std::to_string(n)}, {"label", name(n)}, {"username", Json::array({1, 2})}}));
    }
    answer(Json::object({{"items", items}, {"accounts", users}, {"codex_accounts", accounts}, {"has_more", true},
                         {"next_offset", 50}, {"coverage", Json::object({{"reporting_sources", longName},
                                                                         {"recent_sources", Json::object({{"x", 1}})}})}}));
    auto page = openPage();
    ASSERT_TRUE(page->hasReport());
    const QVariantList rows = page->rows();
    ASSERT_EQ(rows.size(), 50) << "one page of rows, never more";
    const QStringList first = rows[0].toStringList();
    // The longest text shown: shownText characters and then an ellipsis. Using the constant keeps
    // the test valid if the limit changes.
    const QString cut = QString(UsageReportFormat::shownText, QLatin1Char('n')) + QStringLiteral("…");
    EXPECT_EQ(first[1], cut);
    EXPECT_EQ(first[2], cut + QStringLiteral(" · abcdef"));
    EXPECT_EQ(first[4], cut);
    EXPECT_EQ(page->usersRows().size(), 200);
    // The limit of 200 covers entries from the relay; the fixed ones come on top. Users have one
    // ("all") and make 201, accounts have two ("all" and "unrecorded") and make 202.
    EXPECT_EQ(page->userChoices().size(), 201);
    EXPECT_EQ(page->codexAccounts().size(), 200);
    EXPECT_EQ(page->accountChoices().size(), 202);
    EXPECT_EQ(page->codexAccounts()[0].toMap().value(QStringLiteral("title")).toString(), cut + QStringLiteral(" · —"));
    // The title counts the users kept, not the 1000 that were sent.
    EXPECT_EQ(page->usersTitle(), QStringLiteral("Логины Тессари: 200"));
    // A text in place of a number is shown, but cut like any other, while an object becomes a
    // dash.
    EXPECT_EQ(page->sourcesLine(), QStringLiteral("Источников учёта: ") + cut + QStringLiteral("; недавно на связи: —."));
    EXPECT_TRUE(page->canGoNext());
}

TEST(UsageReportFormat, AccountLabelsAndStatusWords)
{
    using namespace UsageReportFormat;
    // Only the first six characters of the id are shown: "0123456789" becomes "012345".
    EXPECT_EQ(aiAccountLabel(Json::object({{"state", "observed"}, {"label", "an***@x"}, {"id", "0123456789"}})),
              QStringLiteral("an***@x · 012345"));
    EXPECT_EQ(aiAccountLabel(Json::object({{"state", "observed"}, {"label", "an***@x"}})), QStringLiteral("an***@x · "));
    EXPECT_EQ(aiAccountLabel(Json::object({{"state", "mixed"}})), QStringLiteral("Аккаунт менялся / не подтверждён"));
    // For an unknown state the kind decides the wording: "apiKey" has its own text, and without a
    // kind the general one is used.
    EXPECT_EQ(aiAccountLabel(Json::object({{"state", "unknown"}, {"kind", "apiKey"}})), QStringLiteral("API: аккаунт не передан"));
    EXPECT_EQ(aiAccountLabel(Json::object({{"state", "unknown"}})), QStringLiteral("Не определён"));
    EXPECT_EQ(aiAccountLabel(Json("x")), QStringLiteral("Не зафиксирован"));
    EXPECT_EQ(status(Json("running")), QStringLiteral("в работе"));
    EXPECT_EQ(status(Json("completed")), QStringLiteral("завершено"));
    EXPECT_EQ(status(Json("failed")), QStringLiteral("ошибка"));
    EXPECT_EQ(status(Json("interrupted")), QStringLiteral("отменено"));
    EXPECT_EQ(quality(Json("reported")), QStringLiteral("полный"));
    EXPECT_EQ(coverage(Json("has_records")), QStringLiteral("Есть записи"));
    EXPECT_EQ(coverage(Json("no_records_in_period")), QStringLiteral("Нет записей за период"));
    EXPECT_EQ(coverage(Json(nullptr)), QStringLiteral("Счётчики ещё не поступали"));
    EXPECT_EQ(number(Json(12.0)), QStringLiteral("12"));
    EXPECT_EQ(number(Json(12.25)), QStringLiteral("12.3"));
    // A number sent as text is not converted; it counts as missing.
    EXPECT_EQ(number(Json("12")), QStringLiteral("—"));
    EXPECT_EQ(money(Json(0.5)), QStringLiteral("USD 0.500000"));
    EXPECT_EQ(money(Json(nullptr)), QStringLiteral("—"));
}
