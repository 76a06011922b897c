// The sign-in card over a real console link and the stand-in relay: what it offers before
// and after sign-in, linking a method with a recent confirmation instead of the password,
// and the password change with its checks.
#include "console/identitylogincardstate.h"
#include "networkpagefixture.h"
#include "relay/networklinksession.h"
#include "security/identitylogin.h"

#include <QDateTime>

using namespace tessary;
using namespace tessary::test;

namespace {

// Stands in for the browser opener: a coroutine that ignores the address it is given and finishes
// at once. No real browser starts, so a sign-in flow stays waiting until the test cancels it.
QCoro::Task<> noBrowser(QString)
{
    co_return;
}

class IdentityLoginCardTest : public NetworkPageFixture
{
protected:
    void SetUp() override { start(true); }
    void TearDown() override
    {
        // The card was handed a raw pointer to the fixture's link, so it is destroyed before the
        // base class takes its own objects down.
        card.reset();
        NetworkPageFixture::TearDown();
    }
    // Returns only once the relay's answer has made Google available. A test whose relay withholds
    // Google or drops the request has to build the card itself, because this wait could not
    // succeed there.
    void openCard()
    {
        card = std::make_unique<IdentityLoginCardState>();
        card->setLink(link.get());
        card->start();
        card->controller()->setOpenBrowser(&noBrowser);
        ASSERT_TRUE(spinUntil([this] { return card->googleOffered(); }, 20000));
    }
    void giveStepUp()
    {
        auth.stepUps[QStringLiteral("step-up-token-1")] = QStringLiteral("anna");
        // The expiry is an absolute time in seconds since the epoch. Five minutes ahead
        // comfortably outlasts the 20-second waits.
        NetworkLinkSession::of(link.get())
            ->setStepUp(QStringLiteral("step-up-token-1"), double(QDateTime::currentSecsSinceEpoch() + 300));
    }
    size_t passwordPosts() const { return relay.requestsTo("POST", QStringLiteral("/api/auth/password")).size(); }

    std::unique_ptr<IdentityLoginCardState> card;
};

TEST_F(IdentityLoginCardTest, OffersTheQuickSignInBeforeAndTheMethodsAfter)
{
    openCard();
    EXPECT_EQ(card->title(), QStringLiteral("Быстрый вход"));
    EXPECT_EQ(card->googleLabel(), QStringLiteral("Продолжить с Google"));
    EXPECT_EQ(card->passkeyLabel(), QStringLiteral("Войти по ключу доступа"));
    EXPECT_FALSE(card->showGoogleHint());
    EXPECT_TRUE(card->accountLine().isEmpty());
    EXPECT_FALSE(card->beginNeedsPassword());
    EXPECT_FALSE(card->flowUnderWay()) << "no check or cancel before a browser sign-in begins";
    EXPECT_TRUE(card->methodsMissing().isEmpty());

    signIn(true);
    // A fresh card is opened after signing in, so the second half checks what a card shows when it
    // starts on a signed-in link.
    card.reset();
    openCard();
    // openCard waits only for the sign-in methods; the account line is filled separately and needs
    // its own wait.
    ASSERT_TRUE(spinUntil([this] { return !card->accountLine().isEmpty(); }, 20000));
    EXPECT_EQ(card->title(), QStringLiteral("Способы входа в VELMIRAN"));
    EXPECT_EQ(card->googleLabel(), QStringLiteral("Привязать Google"));
    EXPECT_EQ(card->passkeyLabel(), QStringLiteral("Добавить ключ доступа"));
    EXPECT_EQ(card->accountLine(), QStringLiteral("Google: не привязан · Ключей доступа: 0"));
    EXPECT_TRUE(card->beginNeedsPassword());
}

TEST_F(IdentityLoginCardTest, WithoutGoogleTheCardSaysSo)
{
    // The reply leaves "google" out altogether instead of setting it to false, so a missing entry
    // must count as not offered.
    relay.override("GET", QStringLiteral("/api/auth/methods"), StandinReply::json(Json::parse(R"({"passkey":true})")));
    card = std::make_unique<IdentityLoginCardState>();
    card->setLink(link.get());
    card->start();
    // Waiting for the passkey proves the answer has arrived. Without that, googleOffered() being
    // false could just mean that nothing was known yet.
    ASSERT_TRUE(spinUntil([this] { return card->passkeyOffered(); }, 20000));
    EXPECT_FALSE(card->googleOffered());
    EXPECT_TRUE(card->showGoogleHint());
}

// Without an answer about the methods (the relay out of reach) the card says what it needs.
TEST_F(IdentityLoginCardTest, AnUnreachableRelaySaysWhatTheQuickSignInNeeds)
{
    StandinReply dropped;
    dropped.drop = true;
    relay.override("GET", QStringLiteral("/api/auth/methods"), dropped);
    card = std::make_unique<IdentityLoginCardState>();
    card->setLink(link.get());
    card->start();
    ASSERT_TRUE(spinUntil([this] { return !card->methodsMissing().isEmpty(); }, 20000));
    EXPECT_EQ(card->methodsMissing(), QStringLiteral("Быстрый вход через Google или ключ доступа станет доступен, когда "
                                                     "будет связь с сервером VELMIRAN. Пока войдите по имени и паролю ниже."));
    EXPECT_FALSE(card->googleOffered());
    EXPECT_FALSE(card->flowUnderWay());
}

TEST_F(IdentityLoginCardTest, ARecentConfirmationLinksAMethodWithoutThePassword)
{
    signIn(true);
    openCard();
    giveStepUp();
    EXPECT_FALSE(card->beginNeedsPassword());
    card->begin(QStringLiteral("google"));
    ASSERT_TRUE(spinUntil([this] { return auth.lastFlowRequest.is_object(); }, 20000));
    EXPECT_EQ(auth.lastFlowRequest.value("purpose", Json()), Json("link"));
    EXPECT_EQ(auth.lastFlowRequest.value("step_up", Json()), Json("step-up-token-1"));
    EXPECT_FALSE(auth.lastFlowRequest.contains("password"));
    // "Отменить вход" is offered once the flow waits for the browser, and only while a
    // flow is under way.
    ASSERT_TRUE(spinUntil([this] { return card->waiting(); }, 20000));
    EXPECT_TRUE(card->flowUnderWay());
    EXPECT_TRUE(card->cancelEnabled());
    EXPECT_FALSE(card->methodEnabled());
    card->cancel();
    ASSERT_TRUE(spinUntil([this] { return card->status() == QStringLiteral("Вход отменён."); }, 20000))
        << card->status().toStdString();
    // The cancelled status can appear before the flow has settled, hence a second wait.
    ASSERT_TRUE(spinUntil([this] { return !card->flowUnderWay(); }, 20000)) << "a settled flow offers no check";
}

TEST_F(IdentityLoginCardTest, AnEmptyPasswordStillStartsTheLinkFlow)
{
    signIn(true);
    openCard();
    card->beginWithPassword(QStringLiteral("passkey"), QString());
    ASSERT_TRUE(spinUntil([this] { return auth.lastFlowRequest.is_object(); }, 20000));
    // The empty password travels as an empty string and is not left out: the card leaves the
    // refusal to the relay.
    EXPECT_EQ(auth.lastFlowRequest.value("password", Json()), Json(""));
    EXPECT_EQ(auth.lastFlowRequest.value("method", Json()), Json("passkey"));
    ASSERT_TRUE(spinUntil([this] { return card->waiting(); }, 20000));
    card->cancel();
    ASSERT_TRUE(spinUntil([this] { return !card->busy(); }, 20000));
}

TEST_F(IdentityLoginCardTest, PasswordsThatDoNotFitSendNothing)
{
    signIn(true);
    openCard();
    const QString text = QStringLiteral("Пароли должны совпадать и содержать не менее 10 символов.");
    // Two equal entries of nine characters fail on length alone; the next call uses ten characters
    // each, differing in the last digit, and fails on the mismatch alone.
    card->changePassword(kPassword, QStringLiteral("123456789"), QStringLiteral("123456789"), false);
    EXPECT_EQ(card->error(), text);
    card->changePassword(kPassword, QStringLiteral("1234567890"), QStringLiteral("1234567891"), false);
    EXPECT_EQ(card->error(), text);
    EXPECT_EQ(passwordPosts(), 0u);
}

TEST_F(IdentityLoginCardTest, ChangesThePasswordWithTheCurrentOneOrARecentConfirmation)
{
    signIn(true);
    openCard();
    // The new password has 14 characters and matches its repeat, so it passes the card's own
    // checks and the refusal comes from the relay.
    card->changePassword(QStringLiteral("wrong password"), QStringLiteral("Новый пароль 1"), QStringLiteral("Новый пароль 1"), false);
    ASSERT_TRUE(spinUntil([this] { return !card->error().isEmpty(); }, 20000));
    EXPECT_EQ(card->error(), IdentityLoginCardState::failureLine());
    EXPECT_TRUE(auth.passwordIs(QStringLiteral("anna"), kPassword));

    card->changePassword(kPassword, QStringLiteral("Новый пароль 1"), QStringLiteral("Новый пароль 1"), false);
    ASSERT_TRUE(spinUntil([this] { return !card->status().isEmpty(); }, 20000));
    EXPECT_EQ(card->status(), QStringLiteral("Пароль VELMIRAN изменён. Текущие подключения сохранены."));
    EXPECT_TRUE(card->error().isEmpty());
    EXPECT_TRUE(auth.passwordIs(QStringLiteral("anna"), QStringLiteral("Новый пароль 1")));
    // The refused attempt was posted as well, so back() picks the latest request, the one that
    // succeeded.
    Json body = relay.requestsTo("POST", QStringLiteral("/api/auth/password")).back().json();
    EXPECT_EQ(body.value("current_password", Json()), Json(toStd(kPassword)));
    EXPECT_FALSE(body.contains("step_up"));

    giveStepUp();
    EXPECT_TRUE(card->stepUpValid());
    // The last argument selects the confirmation in place of the current password, which is why
    // the first may be empty.
    card->changePassword(QString(), QStringLiteral("Третий пароль 3"), QStringLiteral("Третий пароль 3"), true);
    ASSERT_TRUE(spinUntil([this] { return auth.passwordIs(QStringLiteral("anna"), QStringLiteral("Третий пароль 3")); }, 20000));
    body = relay.requestsTo("POST", QStringLiteral("/api/auth/password")).back().json();
    EXPECT_EQ(body.value("step_up", Json()), Json("step-up-token-1"));
    EXPECT_FALSE(body.contains("current_password"));
}

TEST_F(IdentityLoginCardTest, AConfirmationWhileAccountChangesWaitOnlyClearsTheErrorLine)
{
    signIn(true);
    openCard();
    // Five characters are too few, which leaves an error line for the later confirmation to clear.
    card->changePassword(QString(), QStringLiteral("short"), QStringLiteral("short"), false);
    ASSERT_FALSE(card->error().isEmpty());
    QObject owner;
    // A guard that answers true reports account changes under way, and the card blocks its methods
    // for as long as it does.
    link->registerAccountGuard(&owner, [] { return true; });
    EXPECT_TRUE(card->blocked());
    EXPECT_FALSE(card->methodEnabled());
    card->confirm(QStringLiteral("google"));
    // A request that must not happen gives no condition to wait for, so the event loop runs for a
    // fixed time in which a wrongly started flow could reach the relay.
    spin(200);
    EXPECT_TRUE(card->error().isEmpty());
    EXPECT_TRUE(relay.requestsTo("POST", QStringLiteral("/api/auth/flows")).empty());
}

} // namespace
