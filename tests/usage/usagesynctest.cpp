// The ledger and the stand-in relay over real HTTP: the access check, uploads of at most 40
// changed rows with their acknowledgements, the repair from receipts after a conflict, the
// agent account sent once tracking is on, the report's query, and the agent account read.
#include "../agent/agentrules.h"
#include "usagefixture.h"
#include "common/isotime.h"
#include "relay/relayfailure.h"
#include "scopedenv.h"

#include <QElapsedTimer>
#include <QFile>

using namespace tessary;
using namespace tessary::test;

namespace {

// Joined from adjacent literals at compile time, so TESSARY_TEST_BINARY_DIR has to be defined as a
// string literal. Only the test that reads the agent account starts this program.
const QString kFakeAgent = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/fake-agent/fake-agent");

// Runs a real ledger against the relay. Relay answers, sign-in and ledger file are prepared before
// acquire(), because the ledger starts its first step by itself: it checks access and then
// uploads. A test waits for that step and then drives later ones singly with
// runSync(ledger->sync()), so each ingest body can be tied to one step.
class UsageSyncTest : public UsageFixture
{
protected:
    void SetUp() override { open(); }

    // `count` settled rows of thread "t<n>", unsent, in the profile's ledger file.
    void writeRows(int count, const std::function<void(int, Json &)> &adjust = {})
    {
        // Row n starts n seconds after row 0 and is also added after it, so "the first 40 rows"
        // means rows 0 to 39.
        Json rows = Json::object();
        for (int n = 0; n < count; ++n) {
            const QString thread = QStringLiteral("t%1").arg(n);
            Json row = Json::object();
            // The id is computed from thread and turn just as requestIdOf() does it, so a test can
            // name a row by its number alone.
            row["request_id"] = toStd(UsageAccounting::requestId(thread, QStringLiteral("u")));
            row["revision"] = 1;
            // The fractions .5 and .25 are exact in binary, so the times survive the trip through
            // JSON and can be compared with ==.
            row["started_at"] = 1768471200.5 + n;
            row["ended_at"] = 1768471260.25 + n;
            row["status"] = "completed";
            row["operation"] = "coding";
            // Keys that begin with an underscore belong to the ledger alone; the list of sent keys
            // in FortyFiveChangedRowsGoAsFortyThenFive has none of them.
            row["_category_version"] = 2;
            row["ai_account"] = nullptr;
            row["model"] = "gpt-5.5";
            row["provider"] = "openai";
            row["quality"] = "reported";
            row["counts"] = usageCountsOf(100 + n, 10);
            row["max_step_input_tokens"] = 100 + n;
            row["mixed_models"] = false;
            row["segments"] = 1;
            row["_scope"] = toStd(scope());
            row["_thread"] = toStd(thread);
            row["_turn"] = "u";
            row["_parts"] = Json::object();
            // A row is due for upload while _ack is below revision. Here 0 stands against 1, so
            // each row counts as unsent unless adjust changes one of the two.
            row["_ack"] = 0;
            // Runs after all the defaults so that it can overrule any of them, and before the row
            // is copied into rows, since a later change would not reach the file.
            if (adjust)
                adjust(n, row);
            rows[toStd(keyOf(thread, QStringLiteral("u")))] = row;
        }
        // The scope is read when the file is written, so the rows belong to whoever is signed in
        // at that moment. A test that changes the sign-in later counts on this.
        Json file = Json::object({{"schema", 1}, {"scope", toStd(scope())}, {"device", "host-1"}, {"rows", rows}});
        QFile out(profile() + QStringLiteral("/token-usage-v1.json"));
        // ASSERT_TRUE leaves only this helper, not the test, and compiles only because the helper
        // returns void. The file is closed, and so flushed, on return, before the caller goes on
        // to acquire().
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(compactJsonBytes(file));
    }
    // key() finds a row inside the ledger, while requestIdOf() is the name that the relay knows
    // the same row by. They are not interchangeable.
    QString key(int n) const { return keyOf(QStringLiteral("t%1").arg(n), QStringLiteral("u")); }
    QString requestIdOf(int n) const { return UsageAccounting::requestId(QStringLiteral("t%1").arg(n), QStringLiteral("u")); }
    // Waits for the upload to arrive and for the step to end. The relay sees a request before the
    // ledger has applied the answer, so the count alone would let a test read _ack too early.
    // Uploads answered by relay.override() do not show up in ingests(); tests that use one count
    // relay.requestsTo() instead.
    bool uploaded(std::size_t count, UsageAccounting *ledger)
    {
        return spinUntil([&] { return ingests().size() >= count && !ledger->syncing(); }, 15000);
    }
    // Keeps only the usage requests, in the order the relay lists them, so that other traffic
    // cannot shift the positions a test looks at.
    std::vector<QString> paths() const
    {
        std::vector<QString> seen;
        for (const StandinRequest &request : relay.requests()) {
            if (request.path.startsWith(QLatin1String("/api/usage/")))
                seen.push_back(QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path);
        }
        return seen;
    }
};

} // namespace

TEST_F(UsageSyncTest, TheFirstStepChecksAccessThenUploadsAtOnce)
{
    // Tracking comes as a number: 0 here must read as off, and 1 in
    // TrackingTurnedOnSendsRowsWithAnAccountOnceMore as on.
    usage.access = Json::object({{"can_view", true}, {"ai_account_tracking", 0}});
    UsageAccounting *ledger = acquire();
    ASSERT_TRUE(uploaded(1, ledger));
    EXPECT_TRUE(ledger->canView());
    EXPECT_FALSE(ledger->aiAccountTracking());
    const std::vector<QString> seen = paths();
    // Ends the test before seen[0] and seen[1] could be read past the end. More requests than two
    // are allowed.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], QStringLiteral("GET /api/usage/access"));
    EXPECT_EQ(seen[1], QStringLiteral("POST /api/usage/ingest"));
    // The whole text is compared, which fixes two things: a ledger without rows still posts, and
    // the ai_account key is absent, not null, while tracking is off.
    EXPECT_EQ(compactJson(ingests()[0]), R"({"protocol":1,"app_version":"0.24.2+133","requests":[]})");
}

TEST_F(UsageSyncTest, WithoutATrustedSignInNothingIsAsked)
{
    // The last argument is the only thing wrong with this sign-in, and it has to be in place
    // before acquire() begins the first step.
    link->setSession(QStringLiteral("token"), QStringLiteral("host-1"), QStringLiteral("net-1"), QStringLiteral("anna"), false);
    // The relay would grant the report, so canView() staying false shows that it was not asked,
    // not that it refused.
    usage.access = Json::object({{"can_view", true}});
    UsageAccounting *ledger = acquire();
    runSync(ledger->sync());
    // An absence is being proved, so a request that starts late gets some time to arrive.
    spin(200);
    EXPECT_TRUE(paths().empty());
    EXPECT_FALSE(ledger->canView());
}

TEST_F(UsageSyncTest, FortyFiveChangedRowsGoAsFortyThenFive)
{
    writeRows(45);
    UsageAccounting *ledger = acquire();
    ASSERT_TRUE(uploaded(1, ledger));
    // Of 45 due rows one step sends 40; the other five wait for the next step and do not follow in
    // the same one.
    ASSERT_EQ(ingests()[0]["requests"].size(), 40u);
    EXPECT_EQ(ingests()[0]["requests"][0]["request_id"], toStd(requestIdOf(0)));
    const Json wire = ingests()[0]["requests"][0];
    Json keys = Json::array();
    for (const auto &[name, value] : wire.items())
        keys.push_back(name);
    // Compared in order, as an exact list: a local key or the account slipping into the upload
    // fails here just as a lost key does.
    EXPECT_EQ(keys, Json::array({"request_id", "revision", "started_at", "ended_at", "status", "operation", "model",
                                 "provider", "quality", "counts", "max_step_input_tokens", "mixed_models", "segments"}));
    EXPECT_EQ(wire["started_at"], 1768471200.5);
    // Only rows that were in the answered upload are acknowledged: row 39 is the last of the
    // forty, row 40 the first left behind.
    EXPECT_EQ((*ledger->row(key(39)))["_ack"], 1);
    EXPECT_EQ((*ledger->row(key(40)))["_ack"], 0);

    runSync(ledger->sync());
    ASSERT_EQ(ingests().size(), 2u);
    ASSERT_EQ(ingests()[1]["requests"].size(), 5u);
    // Index 4 of the second upload is row 40 + 4 = 44, so nothing was skipped or sent twice
    // between the two.
    EXPECT_EQ(ingests()[1]["requests"][4]["request_id"], toStd(requestIdOf(44)));
    // With all rows acknowledged a step still posts, but with an empty list. The relay then holds
    // 40 + 5 = 45 records.
    runSync(ledger->sync());
    EXPECT_TRUE(ingests()[2]["requests"].empty());
    EXPECT_EQ(usage.records.size(), 45u);
}

TEST_F(UsageSyncTest, AcksSetWhatTheRelayHoldsAndANewerRecordReplacesTheRow)
{
    // Both rows start with _ack 0, so both go out in the first upload, row 0 at revision 5 and row
    // 1 at revision 6.
    writeRows(2, [](int n, Json &row) { row["revision"] = n == 0 ? 5 : 6; });
    // Newer than the local row 1 (7 against 6) and different in nearly every field, so a partly
    // copied record would show.
    Json newer = Json::object();
    newer["request_id"] = toStd(requestIdOf(1));
    newer["revision"] = 7;
    newer["started_at"] = 1768400000.0;
    newer["ended_at"] = 1768400100.0;
    newer["status"] = "interrupted";
    newer["operation"] = "household";
    newer["model"] = "gpt-5.5-mini";
    newer["provider"] = "openai";
    newer["quality"] = "partial";
    newer["counts"] = usageCountsOf(7, 7);
    newer["max_step_input_tokens"] = 7;
    newer["mixed_models"] = true;
    newer["segments"] = 2;
    // Answers one upload only; the next is handled by the relay as usual. Row 0 is acknowledged at
    // 3, below its 5. Row 1 gets 7 with a record. The last entry names row 1 again with the text
    // "8", which must not count as a number, so _ack stays 7.
    relay.override("POST", QStringLiteral("/api/usage/ingest"),
                   StandinReply::json(Json::object({{"acks", Json::array({
                       Json::object({{"request_id", toStd(requestIdOf(0))}, {"revision", 3}}),
                       Json::object({{"request_id", toStd(requestIdOf(1))}, {"revision", 7}, {"record", newer}}),
                       Json::object({{"request_id", toStd(requestIdOf(1))}, {"revision", "8"}}),
                   })}})), 1);
    UsageAccounting *ledger = acquire();
    ASSERT_TRUE(spinUntil([&] { return relay.requestsTo("POST", QStringLiteral("/api/usage/ingest")).size() == 1
                                       && !ledger->syncing(); }, 15000));
    const Json &older = *ledger->row(key(0));
    EXPECT_EQ(older["_ack"], 3);   // sent again with the next upload
    const Json &replaced = *ledger->row(key(1));
    EXPECT_EQ(replaced["revision"], 7);
    EXPECT_EQ(replaced["_ack"], 7);
    // Marks a row whose content was taken from the relay. Revision and _ack are both 7, so the row
    // is not due again.
    EXPECT_EQ(replaced["_reconcile"], true);
    EXPECT_EQ(replaced["status"], "interrupted");
    EXPECT_EQ(replaced["counts"], usageCountsOf(7, 7));
    EXPECT_EQ(replaced["_thread"], "t1");   // local keys stay

    runSync(ledger->sync());
    // Only row 0 is still due: its _ack 3 is below revision 5, while row 1 stands at 7 and 7.
    ASSERT_EQ(ingests().size(), 1u);
    ASSERT_EQ(ingests()[0]["requests"].size(), 1u);
    EXPECT_EQ(ingests()[0]["requests"][0]["request_id"], toStd(requestIdOf(0)));
}

TEST_F(UsageSyncTest, AConflictFetchesOneReceiptPerRowAndOnlyNewerOnesReplace)
{
    writeRows(3, [](int, Json &row) { row["revision"] = 4; });
    // The relay holds a newer copy of row 0 and an older one of row 1; row 2 it never saw.
    for (const auto &[n, revision] : std::vector<std::pair<int, int>>{{0, 9}, {1, 2}}) {
        Json copy = Json::object({{"request_id", toStd(requestIdOf(n))}, {"revision", revision}, {"status", "failed"},
                                  {"counts", nullptr}, {"quality", "missing"}});
        usage.records[requestIdOf(n)] = copy;
        usage.order.push_back(requestIdOf(n));
    }
    // One refusal is enough: the same step that got the 409 asks for the receipts, with no further
    // sync() from the test.
    relay.override("POST", QStringLiteral("/api/usage/ingest"), StandinReply::error(409, QStringLiteral("Конфликт")), 1);
    UsageAccounting *ledger = acquire();
    ASSERT_TRUE(spinUntil([&] { return relay.requestsTo("POST", QStringLiteral("/api/usage/ingest")).size() == 1
                                       && !ledger->syncing(); }, 15000));
    // Each receipt has a path of its own, so they are counted by prefix. Three means one per
    // uploaded row, including row 2, which the relay does not hold.
    int receipts = 0;
    for (const StandinRequest &request : relay.requests())
        receipts += request.path.startsWith(QLatin1String("/api/usage/receipt/")) ? 1 : 0;
    EXPECT_EQ(receipts, 3);
    EXPECT_EQ((*ledger->row(key(0)))["revision"], 9);
    EXPECT_EQ((*ledger->row(key(0)))["_ack"], 9);
    EXPECT_EQ((*ledger->row(key(0)))["status"], "failed");
    // Null counts in a relay record are taken over as they are and replace the numbers the row
    // had.
    EXPECT_TRUE((*ledger->row(key(0)))["counts"].is_null());
    // An older receipt changes nothing, not even _ack: the relay's revision 2 is not noted, and
    // the row stays at 4 and 0, due as before.
    EXPECT_EQ((*ledger->row(key(1)))["revision"], 4);
    EXPECT_EQ((*ledger->row(key(1)))["_ack"], 0);
    EXPECT_EQ((*ledger->row(key(1)))["status"], "completed");

    // What no receipt repaired goes out again.
    runSync(ledger->sync());
    ASSERT_EQ(ingests().size(), 1u);
    // Rows 1 and 2 go again. Row 0 took revision 9 with _ack 9 and is settled.
    EXPECT_EQ(ingests()[0]["requests"].size(), 2u);
}

TEST_F(UsageSyncTest, ARelayRecordOfTheWrongKindIsNotTaken)
{
    writeRows(1, [](int, Json &row) { row["revision"] = 2; });
    // Newer by revision, 5 against 2, but with a status the ledger does not accept, so only the
    // content check can keep it out.
    Json odd = Json::object({{"request_id", toStd(requestIdOf(0))}, {"revision", 5}, {"status", "deleted"}});
    relay.override("POST", QStringLiteral("/api/usage/ingest"),
                   StandinReply::json(Json::object({{"acks", Json::array({Json::object(
                       {{"request_id", toStd(requestIdOf(0))}, {"revision", 5}, {"record", odd}})})}})), 1);
    UsageAccounting *ledger = acquire();
    ASSERT_TRUE(spinUntil([&] { return relay.requestsTo("POST", QStringLiteral("/api/usage/ingest")).size() == 1
                                       && !ledger->syncing(); }, 15000));
    EXPECT_EQ((*ledger->row(key(0)))["status"], "completed");
    // The acknowledgement counts although its record was refused, but it goes no higher than the
    // row's own revision: 5 from the relay against a local 2 gives 2.
    EXPECT_EQ((*ledger->row(key(0)))["_ack"], 2);
}

TEST_F(UsageSyncTest, AcknowledgementsOfAnyShapeChangeOnlyTheRowsTheyName)
{
    writeRows(2, [](int, Json &row) { row["revision"] = 2; });
    // Entries that are no objects, or lack a usable request_id or revision. Those that name row 0
    // must neither settle it nor spoil the proper entry for it further down.
    Json acks = Json::array({7, nullptr, Json::array(), Json::object({{"request_id", 5}, {"revision", 2}}),
                             Json::object({{"request_id", toStd(requestIdOf(0))}, {"revision", "2"}}),
                             Json::object({{"request_id", toStd(requestIdOf(0))}}),
                             Json::object({{"revision", 2}})});
    // Many more entries than rows were sent, none of them for a row of this ledger.
    for (int n = 0; n < 50000; ++n)
        acks.push_back(Json::object({{"request_id", "unknown-" + std::to_string(n)}, {"revision", 1}}));
    // A record whose agent account carries more than an account record does.
    Json swollen = Json::object({{"request_id", toStd(requestIdOf(1))}, {"revision", 9}, {"status", "failed"},
                                 {"counts", nullptr},
                                 {"ai_account", Json::object({{"state", "observed"}, {"label", std::string(300, 'l')}})}});
    // The entry itself is good and settles row 1 at 2; only the record attached to it is refused.
    // The next entry does the same for row 0 with a record that is a list.
    acks.push_back(Json::object({{"request_id", toStd(requestIdOf(1))}, {"revision", 2}, {"record", swollen}}));
    acks.push_back(Json::object({{"request_id", toStd(requestIdOf(0))}, {"revision", 2}, {"record", Json::array({1})}}));
    relay.override("POST", QStringLiteral("/api/usage/ingest"), StandinReply::json(Json::object({{"acks", acks}})), 1);
    UsageAccounting *ledger = acquire();
    ASSERT_TRUE(spinUntil([&] { return relay.requestsTo("POST", QStringLiteral("/api/usage/ingest")).size() == 1
                                       && !ledger->syncing(); }, 15000));
    EXPECT_EQ((*ledger->row(key(0)))["_ack"], 2);
    EXPECT_EQ((*ledger->row(key(1)))["_ack"], 2);
    EXPECT_EQ((*ledger->row(key(1)))["revision"], 2) << "the swollen record is not taken";
    EXPECT_EQ((*ledger->row(key(1)))["status"], "completed");
    // No mark means the replacement never began, so the row was not left half changed.
    EXPECT_FALSE(ledger->row(key(1))->contains("_reconcile"));
    // None of the 50000 unknown ids made a new row.
    EXPECT_EQ(ledger->rowKeys().size(), 2u);
}

TEST_F(UsageSyncTest, TrackingTurnedOnSendsRowsWithAnAccountOnceMore)
{
    writeRows(3, [](int n, Json &row) {
        // Equal to the revision, so without the change in tracking none of these rows would be
        // sent. Row 1 has no account and has to stay at home.
        row["_ack"] = 1;
        if (n != 1)
            row["ai_account"] = Json::object({{"state", "observed"}, {"kind", "chatgpt"}, {"id", "ab"}, {"label", "an***@x"}});
    });
    // The report is refused while tracking is on: the two answers are independent, and sending
    // accounts does not wait for the right to view.
    usage.access = Json::object({{"can_view", false}, {"ai_account_tracking", 1}});
    UsageAccounting *ledger = acquire();
    ASSERT_TRUE(uploaded(1, ledger));
    EXPECT_TRUE(ledger->aiAccountTracking());
    const Json body = ingests()[0];
    ASSERT_TRUE(body.contains("ai_account"));
    EXPECT_TRUE(body["ai_account"].is_null());   // no agent to ask
    ASSERT_EQ(body["requests"].size(), 2u);
    EXPECT_EQ(body["requests"][0]["request_id"], toStd(requestIdOf(0)));
    // The revision was raised from 1 to 2 while _ack stayed at 1, which makes the row due by the
    // usual rule.
    EXPECT_EQ(body["requests"][0]["revision"], 2);
    EXPECT_EQ(body["requests"][0]["ai_account"]["id"], "ab");
    EXPECT_EQ(body["requests"][1]["request_id"], toStd(requestIdOf(2)));
    runSync(ledger->sync());
    // The raise happens once; a second step with tracking still on finds nothing due.
    EXPECT_TRUE(ingests()[1]["requests"].empty());
}

TEST_F(UsageSyncTest, AnAnswerForAnEarlierIdentityIsDropped)
{
    writeRows(1);
    // While the relay answers the access check for the first network (granted), the device
    // signs in to another one, where the report is not granted.
    usage.access = Json::object({{"can_view", false}});
    // The sign-in changes inside the handler, before the answer goes out, so the grant surely
    // arrives under the new identity. The override serves one request; the second gets the refusal
    // set above.
    relay.override("GET", QStringLiteral("/api/usage/access"), [this](const StandinRequest &) {
        signIn(QStringLiteral("net-2"));
        return StandinReply::json(Json::object({{"can_view", true}}));
    }, 1);
    UsageAccounting *ledger = acquire();
    bool everGranted = false;
    // Watches each change, because a grant that was taken and then corrected would no longer show
    // in canView() at the end.
    QObject::connect(ledger, &UsageAccounting::changed, ledger, [&] { everGranted = everGranted || ledger->canView(); });
    // The new network is asked at once, by a step right after the one the sign-in cut short.
    ASSERT_TRUE(spinUntil([&] { return relay.requestsTo("GET", QStringLiteral("/api/usage/access")).size() >= 2 && !ledger->syncing(); },
                          15000));
    EXPECT_FALSE(everGranted) << "the first network's answer was taken for the second";
    EXPECT_FALSE(ledger->canView());
    // The first network's rows never go out for the second.
    runSync(ledger->sync());
    // Without at least one upload the loop below would pass without checking anything.
    ASSERT_FALSE(ingests().empty());
    for (const Json &body : ingests())
        EXPECT_TRUE(body["requests"].empty()) << body.dump();
}

TEST_F(UsageSyncTest, TheReportAsksForExactlyThePeriodFiltersAndPage)
{
    const QDateTime start(QDate(2026, 1, 15), QTime(10, 0), Qt::UTC);
    const QDateTime end(QDate(2026, 1, 16), QTime(9, 30, 15, 250), Qt::UTC);
    // Times are written in UTC with three decimals, even .000, and their colons escaped. Each of
    // the two optional filters appears only when it is given.
    EXPECT_EQ(UsageAccounting::reportPath(start, end, QStringLiteral("coding"), 50, std::nullopt, 7),
              QStringLiteral("/api/usage/report?start=2026-01-15T10%3A00%3A00.000Z&end=2026-01-16T09%3A30%3A15.250Z"
                             "&operation=coding&offset=50&limit=50&user_id=7"));
    EXPECT_EQ(UsageAccounting::reportPath(start, end, QStringLiteral("all"), 0, QStringLiteral("a b/c"), std::nullopt),
              QStringLiteral("/api/usage/report?start=2026-01-15T10%3A00%3A00.000Z&end=2026-01-16T09%3A30%3A15.250Z"
                             "&operation=all&offset=0&limit=50&ai_account_id=a%20b%2Fc"));

    usage.access = Json::object({{"can_view", true}});
    // Of 60 seeded records a page at offset 50 holds the last 10, so has_more is false. The period
    // ends 60 seconds ahead so that records stamped now fall inside it.
    usage.seed(60, QDateTime::currentDateTimeUtc());
    UsageAccounting *ledger = acquire();
    const QDateTime now = QDateTime::currentDateTime();
    const Json answer = runSync(ledger->report(now.addDays(-1), now.addSecs(60), QStringLiteral("all"), 50, std::nullopt,
                                              std::nullopt));
    EXPECT_EQ(answer["items"].size(), 10u);
    EXPECT_EQ(answer["has_more"], false);
    const std::vector<StandinRequest> asked = relay.requestsTo("GET", QStringLiteral("/api/usage/report"));
    ASSERT_EQ(asked.size(), 1u);
    // now is local time, so this also checks the conversion to UTC.
    EXPECT_EQ(asked[0].query.queryItemValue(QStringLiteral("start"), QUrl::FullyDecoded), isoUtc(now.addDays(-1)));

    usage.access = Json::object({{"can_view", false}});
    // The relay's refusal reaches the caller as an exception, not as an empty report.
    EXPECT_THROW(runSync(ledger->report(now.addDays(-1), now, QStringLiteral("all"), 0, std::nullopt, std::nullopt)),
                 RelayFailure);
}

TEST(UsageAIAccount, AChatGptAddressIsHashedAndMaskedAndAnythingElseIsUnknown)
{
    // The address is trimmed and put in lower case before it is hashed, so spelling does not make
    // a second account. The label keeps two characters of the name and the whole domain; planType
    // is ignored.
    const Json observed = UsageAccounting::usageAIAccount(
        Json::object({{"type", "chatgpt"}, {"email", "  Anna.Smith@Example.COM "}, {"planType", "plus"}}));
    EXPECT_EQ(observed, Json::object({{"state", "observed"}, {"kind", "chatgpt"},
                                      {"id", toStd(resourceHash(QByteArrayLiteral("chatgpt:anna.smith@example.com")))},
                                      {"label", "an***@example.com"}}));
    EXPECT_EQ(UsageAccounting::usageAIAccount(Json::object({{"type", "chatgpt"}, {"email", "a@b.c"}}))["label"], "a***@b.c");
    const std::string longDomain(120, 'd');
    // The domain is cut from 120 characters to 85, which makes a label of 6 + 85 = 91.
    EXPECT_EQ(UsageAccounting::usageAIAccount(Json::object({{"type", "chatgpt"}, {"email", "ab@" + longDomain}}))["label"],
              "ab***@" + std::string(85, 'd'));
    // An address with two @ signs, with 65 characters before the @, or of null gives no id and no
    // label. The three known types keep their kind; any other type, or no account, leaves only the
    // state.
    const struct
    {
        Json account;
        Json expected;
    } cases[] = {
        {Json::object({{"type", "chatgpt"}, {"email", "a@b@c"}}), Json::object({{"state", "unknown"}, {"kind", "chatgpt"}})},
        {Json::object({{"type", "chatgpt"}, {"email", std::string(65, 'a') + "@x.y"}}),
         Json::object({{"state", "unknown"}, {"kind", "chatgpt"}})},
        {Json::object({{"type", "chatgpt"}, {"email", nullptr}}), Json::object({{"state", "unknown"}, {"kind", "chatgpt"}})},
        {Json::object({{"type", "apiKey"}}), Json::object({{"state", "unknown"}, {"kind", "apiKey"}})},
        {Json::object({{"type", "gcp"}}), Json::object({{"state", "unknown"}, {"kind", "gcp"}})},
        {Json::object({{"type", "other"}}), Json::object({{"state", "unknown"}})},
        {Json(nullptr), Json::object({{"state", "unknown"}})},
    };
    for (const auto &each : cases)
        EXPECT_EQ(UsageAccounting::usageAIAccount(each.account), each.expected) << each.account.dump();
}

TEST_F(UsageSyncTest, TheAgentAccountIsReadOnceAMinuteAndNeverLongerThanFiveSeconds)
{
    const Json signedIn = Json::object({{"account", Json::object({{"type", "chatgpt"}, {"email", "anna@example.com"}})}});
    // The first account/read is answered at once, the next one only after 7000 ms, longer than the
    // ledger is willing to wait.
    temp.write(QStringLiteral("scenario.json"),
               compactJsonBytes(Json::array({rule("account/read", Json::array({answerWith(signedIn)}), false),
                                             rule("account/read", Json::array({Json::object({{"sleep", 7000}}),
                                                                               answerWith(signedIn)}), false)})));
    {
        // A child process gets its environment when it starts, so the variable has to be set until
        // start() is done and can go after that.
        ScopedEnv scenario("FAKE_AGENT_SCENARIO", temp.file(QStringLiteral("scenario.json")).toUtf8());
        QDir().mkpath(temp.file(QStringLiteral("work")));
        runSync(controller->bridge->start(kFakeAgent, temp.file(QStringLiteral("work"))), 20000);
    }
    // The bridge was started directly, so the test sets this flag itself, before acquire().
    controller->connected = true;
    UsageAccounting *ledger = acquire();
    ASSERT_TRUE(uploaded(1, ledger));
    const std::optional<Json> first = runSync(ledger->_readAIAccount());
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["state"], "observed");
    // From the cache: the agent, asked again, would be slow.
    EXPECT_EQ(runSync(ledger->_readAIAccount()), first);
    QElapsedTimer waited;
    waited.start();
    // The argument true passes the cache by and asks the slow agent. Running out of time gives an
    // empty result, not the cached account.
    EXPECT_FALSE(runSync(ledger->_readAIAccount(true), 20000));
    // The lower bound shows that it did wait, the upper one that it gave up before the answer at
    // 7000 ms. The margins around 5000 allow for a loaded machine.
    EXPECT_GE(waited.elapsed(), 4500);
    EXPECT_LT(waited.elapsed(), 6900);
    controller->bridge->close();
}
