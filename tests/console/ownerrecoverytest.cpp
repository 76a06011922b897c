// Owner recovery over a real console link, its device vault on the real security broker and
// the stand-in relay: the card's status checks, the journaled exchange in the vault (each
// state saved before the relay call that depends on it), its refusals, and a recovery on a
// remembered session whose renewal is due, which must not wait for its own vault section.
#include "common/crypto.h"
#include "console/ownerrecoverycardstate.h"
#include "networkpagefixture.h"
#include "relay/linkdevices.h"
#include "relay/networklinksession.h"
#include "security/devicevault.h"
#include "security/ownermembershiprecovery.h"

#include <QRegularExpression>
#include <set>

using namespace tessary;
using namespace tessary::test;

namespace {

// A free coroutine that takes its path and body by value, so both live in its own frame while the
// call is suspended. The link is a bare pointer and must outlive the task. It calls
// callWithoutRenewal because the exchange runs inside the vault's section, and a renewal started
// there would wait for that same section.
QCoro::Task<Json> relayCall(NetworkLink *link, QString path, Json body)
{
    co_return co_await link->callWithoutRenewal(path, body);
}

class OwnerRecoveryTest : public NetworkPageFixture
{
protected:
    void SetUp() override
    {
        start(true);
        signIn(false);
        vault = link->deviceVault();
        recovery.keys[QStringLiteral("console-1")] = runSync(vault->publicKey(), 20000);
        relay.clearRequests();
    }
    // The card was given a bare pointer to the link, so the card goes first, then this class's
    // share of the vault, and only then does the fixture take down the rest.
    void TearDown() override
    {
        card.reset();
        vault.reset();
        NetworkPageFixture::TearDown();
    }

    // One run of the exchange as the link makes it; its failure's text, empty on success.
    QString recover()
    {
        using namespace std::placeholders;
        // link.get() is read on each run, so a test that replaces the link gets the current one.
        // The placeholders leave path and body to be supplied by the exchange.
        const OwnerMembershipRecovery::RelayCall call = std::bind(relayCall, link.get(), _1, _2);
        return failureOf(OwnerMembershipRecovery::recoverLegacyMembership(call, QStringLiteral("console-1"),
                                                                          QStringLiteral("net-1"), vault),
                         30000);
    }
    Json state() { return runSync(vault->state(), 20000); }
    // Gives null when no request is open. contains() on null is false, so a check that no proof is
    // stored also holds when there is no request at all.
    Json stored() { return state().value("owner_recovery", Json()); }

    std::shared_ptr<DeviceVault> vault;
    std::unique_ptr<OwnerRecoveryCardState> card;
};

// Every wrong answer still says eligible is true, so a refusal can only come from the field that
// was altered.
TEST_F(OwnerRecoveryTest, TheCardAcceptsOnlyAnAnswerAboutThisInstallation)
{
    const struct
    {
        // A null value means the key is taken out of the answer. The first row therefore shows
        // that a missing inherits_native_grants is not read as false.
        const char *key;
        Json value;
    } wrong[] = {{"inherits_native_grants", Json()}, {"inherits_native_grants", Json(true)}, {"device", Json("console-2")},
                 {"network", Json("net-2")},        {"scope", Json("all")}};
    for (const auto &item : wrong) {
        relay.override("GET", QStringLiteral("/api/auth/owner-recovery/status"), [&](const StandinRequest &) {
            Json answer = Json::parse(R"({"device":"console-1","network":"net-1","scope":"self-directory-membership",
                                          "inherits_native_grants":false,"eligible":true})");
            if (item.value.is_null())
                answer.erase(item.key);
            else
                answer[item.key] = item.value;
            return StandinReply::json(answer);
        }, 1);
        // Each round needs a new card: a failed check keeps what was accepted earlier, so a reused
        // card could carry one round's result into the next.
        card = std::make_unique<OwnerRecoveryCardState>();
        card->setLink(link.get());
        EXPECT_TRUE(card->shown());
        card->start();
        // This wait relies on start() making the card busy before it returns; otherwise it would
        // end at once and the checks would look at an untouched card.
        ASSERT_TRUE(spinUntil([&] { return !card->busy(); }, 20000));
        EXPECT_FALSE(card->status()) << item.key;
        EXPECT_FALSE(card->eligible()) << item.key;
        EXPECT_TRUE(card->line().startsWith(QStringLiteral("Проверяем, можно ли безопасно подключить"))) << item.key;
        EXPECT_EQ(card->message(), QStringLiteral("Не удалось проверить восстановление. Сохранённый вход не удалён."));
    }

    card = std::make_unique<OwnerRecoveryCardState>();
    card->setLink(link.get());
    card->start();
    ASSERT_TRUE(spinUntil([&] { return !card->busy(); }, 20000));
    EXPECT_TRUE(card->eligible());
    EXPECT_TRUE(card->message().isEmpty());
    EXPECT_EQ(card->line(), QStringLiteral("Старые доверенные входы истекли. Можно снова подключить это устройство без "
                                           "удаления сети."));

    // A later failed check keeps what was accepted and says it failed.
    relay.override("GET", QStringLiteral("/api/auth/owner-recovery/status"), StandinReply::error(500, QStringLiteral("x")), 1);
    runSync(card->checkStatus(), 20000);
    EXPECT_TRUE(card->eligible());
    EXPECT_EQ(card->message(), QStringLiteral("Не удалось проверить восстановление. Сохранённый вход не удалён."));

    // Being ineligible is a valid answer, not a failure: the error message is cleared and the
    // reason picks the explanatory line.
    recovery.eligible = false;
    recovery.reason = QStringLiteral("use_existing_trusted_device");
    runSync(card->checkStatus(), 20000);
    EXPECT_FALSE(card->eligible());
    EXPECT_TRUE(card->message().isEmpty());
    EXPECT_EQ(card->line(), QStringLiteral("В сети уже есть подтверждённое устройство. Используйте его для добавления "
                                           "этого телефона или компьютера."));

    // Signed out, or trusted: the card has nothing to show.
    link->setSession(link->token(), link->deviceId(), link->networkId(), link->username(), true);
    EXPECT_FALSE(card->shown());
}

TEST_F(OwnerRecoveryTest, ASecondCheckWhileOneRunsIsIgnored)
{
    // The stalled reply never completes, so only these limits end the call. They have to stay well
    // below the 20-second wait further down.
    link->setCallLimits(Millis(2000), Millis(600));
    relay.override("GET", QStringLiteral("/api/auth/owner-recovery/status"), StandinReply::stalled(), 1);
    card = std::make_unique<OwnerRecoveryCardState>();
    card->setLink(link.get());
    card->start();
    EXPECT_TRUE(card->busy());
    card->check();
    ASSERT_TRUE(spinUntil([&] { return !card->busy(); }, 20000));
    // The override covers a single request, but the relay logs all of them, so a second check that
    // got through would show here as 2.
    EXPECT_EQ(relay.requestsTo("GET", QStringLiteral("/api/auth/owner-recovery/status")).size(), 1u);
}

// The whole path through the card: a status check, then the exchange, then the link's own state.
// Trust gained by the link is what hides the card again, and the journal entry gives way to a
// receipt.
TEST_F(OwnerRecoveryTest, TheCardRecoversAndTheLinkBecomesTrusted)
{
    card = std::make_unique<OwnerRecoveryCardState>();
    card->setLink(link.get());
    card->start();
    ASSERT_TRUE(spinUntil([&] { return card->eligible() && !card->busy(); }, 20000));
    runSync(card->runRecovery(), 60000);
    EXPECT_EQ(card->message(), QStringLiteral("Подключение восстановлено. Остальные устройства добавляйте через «Моя сеть»."));
    EXPECT_TRUE(link->trusted());
    EXPECT_FALSE(card->shown());
    EXPECT_FALSE(link->accountChangeBlocked());
    EXPECT_EQ(recovery.count(QStringLiteral("begin")), 1);
    EXPECT_EQ(recovery.count(QStringLiteral("finish")), 1);
    EXPECT_EQ(recovery.count(QStringLiteral("result")), 0);
    const Json saved = state();
    EXPECT_FALSE(saved.contains("owner_recovery"));
    EXPECT_EQ(saved.value("owner_recovery_receipt", Json()).value("restored", Json()), Json(true));
}

// Begin is made to fail, so whatever is in the vault afterwards must have been written before the
// call. Without that order, a lost answer would leave a request the console has no record of and
// could not repeat.
TEST_F(OwnerRecoveryTest, TheRequestIsSavedBeforeBeginIsPosted)
{
    relay.override("POST", QStringLiteral("/api/auth/owner-recovery/begin"), StandinReply::error(503, QStringLiteral("Позже")), 1);
    EXPECT_EQ(recover(), QStringLiteral("Позже"));
    const Json request = stored();
    ASSERT_TRUE(request.is_object());
    const QString id = jsonString(request, "request_id");
    // The prefix has 8 characters and the random part 24, so an id is 32 characters long. The
    // random part uses the URL-safe base64 alphabet, in which 24 characters carry 18 bytes.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^recover-[A-Za-z0-9_-]{24}$")).match(id).hasMatch()) << id.toStdString();
    EXPECT_EQ(request.value("device", Json()), Json("console-1"));
    EXPECT_EQ(request.value("network", Json()), Json("net-1"));
    EXPECT_EQ(request.value("origin", Json()), Json(toStd(relay.base().toString())));
    const auto begins = relay.requestsTo("POST", QStringLiteral("/api/auth/owner-recovery/begin"));
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_EQ(begins[0].json().value("request_id", Json()), Json(toStd(id)));
    EXPECT_FALSE(request.contains("proof"));

    // The next run asks again under the same request, then finishes.
    EXPECT_EQ(recover(), QString());
    ASSERT_FALSE(recovery.posts.empty());
    EXPECT_EQ(recovery.posts[0].value("request_id", Json()), Json(toStd(id)));
    EXPECT_EQ(recovery.count(QStringLiteral("finish")), 1);
    EXPECT_EQ(state().value("owner_recovery_receipt", Json()).value("request_id", Json()), Json(toStd(id)));
}

// Two kinds of refusal are told apart: a context of the wrong shape is malformed, while a
// well-formed one with wrong values is a mismatch. In both, no proof may be saved and no finish
// sent.
TEST_F(OwnerRecoveryTest, ContextsAreCheckedBeforeAnythingIsSigned)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString malformed = QStringLiteral("Некорректный контекст восстановления");
    const QString mismatch = QStringLiteral("Восстановление не соответствует ключу и сети этого устройства");
    // The usual descriptor members, added in an order that is not alphabetical. The hash covers
    // the bytes of dump(), so the order of members matters as much as their values.
    Json unsorted = Json::object();
    unsorted["version"] = 1;
    unsorted["kind"] = "local-reenrollment-v1";
    unsorted["network"] = "net-1";
    unsorted["device"] = "console-1";
    unsorted["public_key"] = toStd(recovery.keys[QStringLiteral("console-1")]);
    unsorted["scope"] = "self-directory-membership";
    unsorted["inherits_native_grants"] = false;
    const struct
    {
        // Two numbers sit right on a limit: 9007199254740992 is 2^53, one more than the largest
        // generation allowed, and from now - 1 to now + 60 is 61 seconds, one too many.
        const char *name;
        Json changes;
        QString expected;
    } cases[] = {
        {"a 14th key", Json::parse(R"({"extra":1})"), malformed},
        {"a 31-byte nonce", Json::object({{"nonce", toStd(deviceRandom(31))}}), malformed},
        {"a negative generation", Json::parse(R"({"generation":-1})"), malformed},
        {"a generation past 2^53-1", Json::parse(R"({"generation":9007199254740992})"), malformed},
        {"a missing key", Json::parse(R"({"purpose":null})"), malformed},
        {"61 seconds", Json::object({{"issued", now - 1}, {"expires", now + 60}}), mismatch},
        {"another audience", Json::parse(R"({"audience":"https://other.example/tessary/"})"), mismatch},
        {"an unsorted descriptor",
         Json::object({{"result_key_hash", toStd(resourceHash(QByteArray::fromStdString(unsorted.dump())))}}), mismatch},
        {"another purpose", Json::parse(R"({"purpose":"login"})"), mismatch},
    };
    // Nothing is reset between cases. Each run picks up the request saved by the first, and the
    // finish count is cumulative, so zero holds for all the runs so far.
    for (const auto &item : cases) {
        recovery.contextChanges = item.changes;
        EXPECT_EQ(recover(), item.expected) << item.name;
        EXPECT_FALSE(stored().contains("proof")) << item.name;
        EXPECT_EQ(recovery.count(QStringLiteral("finish")), 0) << item.name;
    }
    // The same request throughout: a refused context changes nothing that was saved.
    std::set<std::string> ids;
    for (const Json &post : recovery.posts)
        ids.insert(post.value("request_id", Json()).dump());
    EXPECT_EQ(ids.size(), 1u);

    // From now - 1 to now + 59 is 60 seconds, so the limit itself is included. This run also shows
    // that the request refused so far can still be completed.
    recovery.contextChanges = Json::object({{"issued", now - 1}, {"expires", now + 59}});
    EXPECT_EQ(recover(), QString()) << "exactly 60 seconds apart is accepted";
}

// Follows one request through three answers: no reply to finish, then a result still pending, then
// not admitted. Once finish may have arrived, the console must ask for the result and not send
// finish again.
TEST_F(OwnerRecoveryTest, ASentRequestIsAskedAboutFirstAndArchivedWhenItHadNoEffect)
{
    // The finish reaches the relay, which drops it without acting.
    relay.override("POST", QStringLiteral("/api/auth/owner-recovery/finish"), [](const StandinRequest &) {
        StandinReply reply;
        reply.drop = true;
        return reply;
    }, -1);
    // The text of a dropped connection comes from the transport, so only the presence of a failure
    // is checked.
    EXPECT_FALSE(recover().isEmpty());
    const Json sent = stored();
    EXPECT_EQ(sent.value("phase", Json()), Json("finish_sent"));
    EXPECT_TRUE(sent.contains("proof"));
    // The count is taken as found and compared later, so the test does not depend on how often the
    // transport tried.
    const size_t finishes = relay.requestsTo("POST", QStringLiteral("/api/auth/owner-recovery/finish")).size();

    // While the outcome is unknown the journal must stay exactly as it was, since the device may
    // yet turn out to be admitted.
    recovery.unfinishedPhase = QStringLiteral("pending");
    EXPECT_EQ(recover(), QStringLiteral("Результат пока не известен. Проверьте тот же запрос позже."));
    EXPECT_EQ(stored(), sent);
    EXPECT_EQ(recovery.posts.back().value("_path", Json()), Json("/result"));
    EXPECT_EQ(relay.requestsTo("POST", QStringLiteral("/api/auth/owner-recovery/finish")).size(), finishes);

    recovery.unfinishedPhase = QStringLiteral("not_admitted");
    EXPECT_EQ(recover(), QStringLiteral("Запрос истёк. Нажмите восстановление ещё раз; старый запрос сохранён."));
    const Json archived = state();
    EXPECT_FALSE(archived.contains("owner_recovery"));
    ASSERT_EQ(archived.value("owner_recovery_archive", Json()).size(), 1u);
    // The request moves to the archive whole, with its proof and phase, so nothing about what was
    // sent is lost.
    EXPECT_EQ(archived["owner_recovery_archive"][0], sent);

    // The run after that starts a new request.
    recover();
    ASSERT_FALSE(recovery.posts.empty());
    const Json newBegin = recovery.posts.back();
    EXPECT_EQ(newBegin.value("_path", Json()), Json("/begin"));
    EXPECT_NE(newBegin.value("request_id", Json()), sent.value("request_id", Json()));
}

TEST_F(OwnerRecoveryTest, RefusalsOfTheJournal)
{
    // A receipt that would carry grants over is not taken; the request waits for "result".
    recovery.receiptChanges = Json::parse(R"({"inherits_native_grants":true})");
    // The altered receipt is refused both as the answer to finish and as the answer to result. The
    // saved phase sends the second run to result.
    EXPECT_EQ(recover(), QStringLiteral("Результат восстановления не подтверждён"));
    EXPECT_EQ(stored().value("phase", Json()), Json("finish_sent"));
    EXPECT_EQ(recover(), QStringLiteral("Результат восстановления не подтверждён"));
    EXPECT_EQ(recovery.posts.back().value("_path", Json()), Json("/result"));

    // Eight abandoned requests are the most the journal keeps.
    Json full = state();
    full["owner_recovery_archive"] = Json::array();
    for (int i = 0; i < 8; ++i)
        full["owner_recovery_archive"].push_back(Json::object({{"request_id", "recover-old-" + std::to_string(i)}}));
    runSync(vault->save(full), 20000);
    recovery.forgetRequests();
    EXPECT_EQ(recover(), QStringLiteral("История восстановления требует проверки"));
    EXPECT_TRUE(state().contains("owner_recovery"));

    // A request made for another relay endpoint is never continued here.
    Json other = state();
    // The archive is still full and the phase is still finish_sent, yet the error is about the
    // origin and no post is made: the origin is compared before the relay is asked anything.
    other["owner_recovery"]["origin"] = "https://other.example/tessary/";
    runSync(vault->save(other), 20000);
    const size_t posts = recovery.posts.size();
    EXPECT_EQ(recover(), QStringLiteral("Восстановление относится к другой установке"));
    EXPECT_EQ(recovery.posts.size(), posts);
}

// This goes through LinkDevices because recover() calls the exchange directly and would bypass the
// link's own entry point. A guard returning true must stop the recovery before the first post.
TEST_F(OwnerRecoveryTest, TheLinkRefusesWhileAnAccountChangeMustWait)
{
    QObject owner;
    link->registerAccountGuard(&owner, [] { return true; });
    EXPECT_EQ(failureOf(LinkDevices::of(link.get())->recoverOwnerMembership(), 20000),
              QStringLiteral("Сначала завершите текущую операцию"));
    EXPECT_TRUE(recovery.posts.empty());
}

// A remembered session whose access is due is renewed before the recovery enters the
// vault's section; inside it no call renews, since the renewal waits for that section.
TEST_F(OwnerRecoveryTest, ADueRenewalHappensBeforeTheSectionAndNeverInsideIt)
{
    // The vault taken in SetUp came from the link disposed here, so this test judges by the new
    // link's trust and the order of requests, not by state().
    link->dispose();
    link.reset(LinkAssembly::build(controller.get(), relay.base(), true, nullptr));
    auth.loginTrusted = false;
    // 100 seconds is below the 210-second threshold from the start, and a renewed access is just
    // as short. A call inside the section that did check for renewal would therefore start one.
    auth.accessLifetime = 100; // always due: renewed when at most 210 seconds are left
    runSync(NetworkLinkSession::of(link.get())->login(QStringLiteral("anna"), kPassword, QStringLiteral("Пульт")), 60000);
    ASSERT_TRUE(link->signedIn());
    ASSERT_FALSE(link->trusted());
    ASSERT_TRUE(link->renewalDue());
    relay.clearRequests();

    runSync(LinkDevices::of(link.get())->recoverOwnerMembership(), 60000);
    EXPECT_TRUE(link->trusted());
    const std::vector<QString> sent = paths();
    // Gives the index of the first request to that path, or the list's size when there was none,
    // so comparing with the size below proves that the request was made.
    const auto position = [&](const QString &path) {
        return std::find(sent.begin(), sent.end(), path) - sent.begin();
    };
    const auto renewal = position(QStringLiteral("/api/auth/remembered/refresh/begin"));
    const auto begin = position(QStringLiteral("/api/auth/owner-recovery/begin"));
    const auto finish = position(QStringLiteral("/api/auth/owner-recovery/finish"));
    ASSERT_LT(renewal, long(sent.size()));
    ASSERT_LT(finish, long(sent.size()));
    EXPECT_LT(renewal, begin);
    // The range includes both ends, so a session renewal anywhere from begin to finish is caught,
    // and the path is printed.
    for (auto i = begin; i <= finish; ++i)
        EXPECT_FALSE(sent[size_t(i)].startsWith(QStringLiteral("/api/auth/remembered/"))) << sent[size_t(i)].toStdString();
}

} // namespace
