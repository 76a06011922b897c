// The agent-account card. Remote: a chosen host's account changed by relayed commands
// over the stand-in relay, each journaled in "account-command.json" before it is posted
// and followed through the relay's job list, never resent. Local: this computer's account
// over a controller whose agent is the scripted fake agent.
#include "../agent/agentrules.h"
#include "agent/codexbridge.h"
#include "common/statefile.h"
#include "console/accountcontrolsstate.h"
#include "consolefixture.h"
#include "relay/linkdevices.h"

#include <QFile>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kFakeAgent = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/fake-agent/fake-agent");

Json account(const char *email, bool confirmationRequired = false)
{
    Json map = Json::object();
    map["email"] = email;
    map["plan"] = "plus";
    map["signed_in"] = true;
    map["confirmation_required"] = confirmationRequired;
    map["identity"] = std::string("id-") + email;
    return map;
}

class AccountControlsTest : public ConsoleFixture
{
protected:
    void SetUp() override
    {
        // The base fixture must run first: it starts the relay and assigns each host's whole view,
        // which would wipe out the account keys added below if they were set earlier.
        ConsoleFixture::SetUp();
        for (const char *host : {"host-1", "host-2"}) {
            console.hosts[host]["account_controls"] = true;
            console.hosts[host]["account_browser"] = true;
            // One side is a std::string, so this compares the text and not the two pointers.
            console.hosts[host]["account"] = account(host == std::string("host-1") ? "anna@example.com" : "work@example.com");
        }
        // The card takes its hosts from the device list kept for the link, and its own refresh
        // does not load that list. It has to be read here, before the card first settles, or there
        // would be no host to choose.
        runSync(LinkDevices::of(link.get())->refresh(), 20000);
        card = std::make_unique<AccountControlsState>();
        card->setLink(link.get());
        card->setPollInterval(3600000);
        card->start();
        settle();
    }
    // The card was given a raw pointer to the link, so it goes first, while the base fixture's
    // link still exists.
    void TearDown() override { card.reset(); }

    void settle() { runSync(card->refresh(), 20000); }

    // Reads the journal from disk and not from the card, so the tests check exactly what a
    // restarted card would find. The result is empty until a command has been journaled, so tests
    // dereference it only after a perform().
    std::optional<Json> journal() const
    {
        const auto bytes = StateFile::read(profile() + QStringLiteral("/account-command.json"), QString(), StateFile::MiB);
        if (!bytes)
            return std::nullopt;
        return parseJsonObject(*bytes);
    }

    std::vector<Json> accountCommands() const
    {
        std::vector<Json> found;
        for (const Json &command : console.commands) {
            if (command.value("project_id", Json()) == Json("account-control-v1"))
                found.push_back(command);
        }
        return found;
    }

    // Tests replace this object to play a program restart: the new card shares the link and the
    // profile directory, and whatever it knows of an earlier command comes from the journal.
    std::unique_ptr<AccountControlsState> card;
};

TEST_F(AccountControlsTest, ChoosesTheFirstOnlineHostAndShowsItsAccount)
{
    // The online flag lives both in the host's view and in its device record, so both are changed.
    // "host-1" comes first in the device list, so choosing "host-2" shows that being online
    // decides, not the order alone.
    console.hosts["host-1"]["online"] = false;
    (*pairing.device(QStringLiteral("host-1")))["online"] = false;
    (*pairing.device(QStringLiteral("host-2")))["online"] = true;
    runSync(LinkDevices::of(link.get())->refresh(), 20000);
    // A fresh card is needed because the one from SetUp has already settled with "host-1" online.
    card = std::make_unique<AccountControlsState>();
    card->setLink(link.get());
    settle();
    EXPECT_EQ(card->hostId(), QStringLiteral("host-2"));
    // The offline host stays in the list and can still be chosen by hand, as below.
    EXPECT_EQ(card->hosts().size(), 2);
    EXPECT_EQ(card->accountLine(), QStringLiteral("work@example.com · plus"));
    EXPECT_TRUE(card->canSignInOther());

    // Another host: its view is empty until it arrives, so nothing is claimed meanwhile.
    card->chooseHost(QStringLiteral("host-1"));
    EXPECT_EQ(card->accountLine(), QStringLiteral("Аккаунт не подтверждён"));
    settle();
    EXPECT_EQ(card->accountLine(), QStringLiteral("anna@example.com · plus"));
    // The last published account of an offline host is still shown, but no action is offered on
    // it.
    EXPECT_FALSE(card->hostAvailable());
    EXPECT_FALSE(card->canSignInOther());
}

TEST_F(AccountControlsTest, NoTrustedHostFetchesNothingAndOffersNoSwitch)
{
    // "host-1" is present but untrusted, so this covers an account that has a host the card must
    // not use, and not merely an empty device list.
    pairing.devices = {device("phone-1", "phone"), device("host-1", "host", false)};
    runSync(LinkDevices::of(link.get())->refresh(), 20000);
    // Cleared after the device refresh, so the count of zero below speaks for the card's own
    // requests alone.
    relay.clearRequests();
    card = std::make_unique<AccountControlsState>();
    card->setLink(link.get());
    settle();
    EXPECT_TRUE(card->hosts().isEmpty());
    EXPECT_TRUE(card->hostId().isEmpty());
    EXPECT_EQ(relay.requests().size(), 0u);
    EXPECT_FALSE(card->switchSupported());
    EXPECT_FALSE(card->canSignInOther());
}

TEST_F(AccountControlsTest, JournalsSubmittingBeforeThePostAndFollowsTheJob)
{
    std::optional<Json> seenWhilePosting;
    relay.override("POST", QStringLiteral("/api/commands"), [&](const StandinRequest &request) {
        seenWhilePosting = journal();
        Json answer = Json::object();
        answer["job_id"] = "job-9";
        answer["state"] = "queued";
        Json job = Json::object();
        job["id"] = "job-9";
        // The job repeats the command id from the request; this is what ties an entry in the job
        // list to the journaled command.
        job["command_id"] = request.json()["command_id"];
        job["host_id"] = "host-1";
        job["state"] = "queued";
        console.addJob(job);
        // The override stands in front of the console's own handler, so the command is recorded by
        // hand for accountCommands() to find it.
        console.commands.push_back(request.json());
        return StandinReply::json(answer);
    }, 1);
    runSync(card->perform(QStringLiteral("account_browser")), 20000);

    ASSERT_TRUE(seenWhilePosting);
    EXPECT_EQ(seenWhilePosting->value("state", Json()), Json("submitting"));
    const std::vector<Json> posted = accountCommands();
    ASSERT_EQ(posted.size(), 1u);
    const Json &body = posted.front();
    // The id in the journal and the id in the post must be the same, or the command could not be
    // followed after a lost answer or a restart.
    EXPECT_EQ(body.value("command_id", Json()), seenWhilePosting->value("command_id", Json()));
    EXPECT_EQ(body["command_id"].get<std::string>().size(), 40u);
    EXPECT_EQ(body.value("host_id", Json()), Json("host-1"));
    EXPECT_EQ(body.value("action", Json()), Json("account_browser"));
    EXPECT_EQ(body.value("text", Json()), Json(""));
    EXPECT_EQ(body.value("full_access", Json()), Json(false));
    // The identity belongs to "account_confirm"; a browser sign-in is posted without it.
    EXPECT_FALSE(body.contains("account_identity"));

    EXPECT_EQ(journal()->value("state", Json()), Json("queued"));
    EXPECT_TRUE(card->pending());
    EXPECT_EQ(card->pendingLine(), QStringLiteral("Проверяем результат: queued. Повторная команда не отправляется."));
    EXPECT_FALSE(card->canSignInOther());
    // A pending command blocks every account action: nothing more is posted.
    runSync(card->perform(QStringLiteral("account_switch")), 20000);
    EXPECT_EQ(accountCommands().size(), 1u);

    ASSERT_TRUE(console.advance(QString::fromStdString(body["command_id"].get<std::string>()), QStringLiteral("completed")));
    settle();
    EXPECT_EQ(journal()->value("state", Json()), Json("completed"));
    EXPECT_FALSE(card->pending());
    EXPECT_TRUE(card->canSignInOther());
    EXPECT_TRUE(card->error().isEmpty());
}

TEST_F(AccountControlsTest, RefusedPostIsJournaledRejectedAndFreesTheCard)
{
    relay.override("POST", QStringLiteral("/api/commands"),
                   StandinReply::error(409, QStringLiteral("На компьютере уже идёт вход")), 1);
    runSync(card->perform(QStringLiteral("account_switch")), 20000);
    EXPECT_EQ(journal()->value("state", Json()), Json("rejected"));
    EXPECT_EQ(card->error(), QStringLiteral("На компьютере уже идёт вход"));
    EXPECT_FALSE(card->pending());
    EXPECT_TRUE(card->canSignInOther());

    runSync(card->perform(QStringLiteral("account_switch")), 20000);
    // Two posts were made, but the refused one was answered by the override and not recorded, so
    // one command is expected here.
    EXPECT_EQ(accountCommands().size(), 1u) << "the second action is a new command";
    EXPECT_EQ(journal()->value("state", Json()), Json("queued"));
}

TEST_F(AccountControlsTest, FailedJobShowsTheActionsFailureText)
{
    const struct
    {
        const char *action;
        const char *state;
        const char *text;
    } cases[] = {
        {"account_browser", "failed",
         "Не удалось открыть вход на компьютере. Проверьте браузер на выбранном ПК. Вход автоматически не повторяется."},
        {"account_switch", "rejected", "Действие аккаунта не выполнено. Проверьте связь и состояние хоста."},
    };
    // Both rounds use the same card, so the second also shows that a failed job leaves it free to
    // act and that the new failure text replaces the old one.
    for (const auto &item : cases) {
        runSync(card->perform(QString::fromUtf8(item.action)), 20000);
        // Read after perform(), because each action journals a new command id and the journal then
        // holds the latest command.
        const QString id = jsonString(*journal(), "command_id");
        ASSERT_TRUE(console.advance(id, QString::fromUtf8(item.state)));
        settle();
        EXPECT_EQ(card->error(), QString::fromUtf8(item.text)) << item.action;
        EXPECT_EQ(journal()->value("state", Json()), Json(item.state));
        EXPECT_FALSE(card->pending());
    }
}

TEST_F(AccountControlsTest, ConfirmationCarriesTheHostsAccountIdentity)
{
    // The account changes after SetUp's refresh, so the card must settle again before it knows the
    // identity it has to send.
    console.hosts["host-1"]["account"] = account("new@example.com", true);
    settle();
    EXPECT_TRUE(card->confirmationRequired());
    EXPECT_TRUE(card->showUseAccount());
    runSync(card->perform(QStringLiteral("account_confirm")), 20000);
    ASSERT_EQ(accountCommands().size(), 1u);
    EXPECT_EQ(accountCommands().front().value("account_identity", Json()), Json("id-new@example.com"));
}

// A post whose answer never came keeps the command pending and is followed through the
// job list; when the list never shows it (or shows it only as "unknown"), it ends as
// unconfirmed after the bounded wait, and the card may act again. Nothing is resent.
TEST_F(AccountControlsTest, ACommandTheRelayNeverListsEndsUnconfirmedWithoutResending)
{
    // Short limits make the stalled post give up well inside the 20000 allowed to runSync.
    link->setCallLimits(Millis(2000), Millis(800));
    relay.override("POST", QStringLiteral("/api/commands"), StandinReply::stalled(), 1);
    // A wait this short runs out during the spin(1200) below, so the next refresh finds it over.
    card->setCommandWait(1);
    runSync(card->perform(QStringLiteral("account_browser")), 20000);
    EXPECT_EQ(card->error(), QStringLiteral("Действие не подтверждено. Проверьте результат; автоматически не повторяем."));
    // With no answer it is not known whether the relay took the command, so the journal keeps
    // "submitting" and the card stays blocked. The start of the wait is written to the journal
    // too, as "unsettled_since".
    EXPECT_EQ(journal()->value("state", Json()), Json("submitting"));
    EXPECT_TRUE(card->pending());
    EXPECT_FALSE(card->canSignInOther());
    EXPECT_TRUE(journal()->value("unsettled_since", Json()).is_number_integer());

    spin(1200);
    settle();
    EXPECT_FALSE(card->pending());
    EXPECT_EQ(journal()->value("state", Json()), Json("unknown"));
    // "unknown" alone does not free the card, as the next test shows; this mark in the journal
    // records that the wait is over, and the restarted card below reads as free.
    EXPECT_EQ(journal()->value("settled", Json()), Json(true));
    EXPECT_FALSE(card->unconfirmedLine().isEmpty());
    EXPECT_TRUE(card->canSignInOther());
    EXPECT_EQ(relay.requestsTo("POST", QStringLiteral("/api/commands")).size(), 1u);

    // A restart reads the same: the card stays free.
    card = std::make_unique<AccountControlsState>();
    card->setLink(link.get());
    settle();
    EXPECT_FALSE(card->pending());
    EXPECT_EQ(relay.requestsTo("POST", QStringLiteral("/api/commands")).size(), 1u);
}

TEST_F(AccountControlsTest, AJobListedAsUnknownAlsoEndsAfterTheWait)
{
    card->setCommandWait(1);
    runSync(card->perform(QStringLiteral("account_switch")), 20000);
    const QString id = jsonString(*journal(), "command_id");
    // A listed "unknown" is not treated as an end: the card keeps checking until the wait has
    // passed, then reports the command as unconfirmed.
    ASSERT_TRUE(console.advance(id, QStringLiteral("unknown")));
    settle();
    EXPECT_TRUE(card->pending());
    EXPECT_EQ(card->pendingLine(), QStringLiteral("Проверяем результат: unknown. Повторная команда не отправляется."));
    spin(1200);
    settle();
    EXPECT_FALSE(card->pending());
    EXPECT_FALSE(card->unconfirmedLine().isEmpty());
}

TEST_F(AccountControlsTest, AJournalLeftRunningKeepsTheCardWaitingAfterARestart)
{
    runSync(card->perform(QStringLiteral("account_switch")), 20000);
    const QString id = jsonString(*journal(), "command_id");
    ASSERT_TRUE(console.advance(id, QStringLiteral("running")));
    settle();
    // Destroyed before the new card is made; a plain assignment would build the new one while the
    // old one still existed.
    card.reset();

    card = std::make_unique<AccountControlsState>();
    card->setLink(link.get());
    settle();
    EXPECT_TRUE(card->pending());
    EXPECT_FALSE(card->canSignInOther());
    // The new card was never told this id; it matches the finished job through the journal left by
    // the old one.
    ASSERT_TRUE(console.advance(id, QStringLiteral("completed")));
    settle();
    EXPECT_FALSE(card->pending());
    EXPECT_EQ(accountCommands().size(), 1u);
}

TEST_F(AccountControlsTest, ARefreshFailureKeepsTheLastView)
{
    // Fails one view request after SetUp has already loaded the account, so the error text appears
    // beside the earlier account line and does not blank it.
    relay.override("GET", QStringLiteral("/api/hosts/host-1/view"), StandinReply::error(500, QStringLiteral("Ошибка")), 1);
    settle();
    EXPECT_EQ(card->error(), QStringLiteral("Не удалось проверить аккаунт. Повторите проверку связи."));
    EXPECT_EQ(card->accountLine(), QStringLiteral("anna@example.com · plus"));
}

// ---- this computer ----

class LocalAccountTest : public ::testing::Test
{
protected:
    // Leaves the card and the agent to each test, since one of them needs a card whose agent has
    // not started yet.
    void SetUp() override
    {
        profile = dir.path() + QStringLiteral("/studio");
        QDir().mkpath(profile);
        controller = std::make_unique<TessaryController>(profile);
    }
    void TearDown() override
    {
        // The card points at the controller, so it is released before the controller is disposed.
        // The scenario variable belongs to the whole process and is removed so that later tests do
        // not inherit it.
        card.reset();
        controller->dispose();
        qunsetenv("FAKE_AGENT_SCENARIO");
    }

    // Starts the fake agent with the given rules. The scenario file and the variable naming it
    // must be in place before the start, because a child process receives its environment at
    // launch.
    void startAgent(const Json &rules)
    {
        dir.write(QStringLiteral("scenario.json"), QByteArray::fromStdString(rules.dump()));
        qputenv("FAKE_AGENT_SCENARIO", dir.file(QStringLiteral("scenario.json")).toUtf8());
        runSync(controller->bridge->start(kFakeAgent, dir.path()), 15000);
        // The bridge is started directly and not through the controller, so the connected flag is
        // set by hand.
        controller->connected = true;
    }

    TempDir dir;
    QString profile;
    std::unique_ptr<TessaryController> controller;
    std::unique_ptr<AccountControlsState> card;
};

TEST_F(LocalAccountTest, AFailedActionKeepsItsTextUntilTheNextAction)
{
    Json read = Json::object();
    read["account"] = Json::parse(R"({"type":"chatgpt","email":"anna@example.com","planType":"pro"})");
    read["userId"] = "user-1";
    Json rules = Json::array();
    rules.push_back(rule("account/read", Json::array({answerWith(read)})));
    rules.push_back(rule("account/logout", Json::array({answerWith(Json::object())})));
    // Logout is answered normally and the login is refused, so the switch fails at starting the
    // login while "account/read" goes on succeeding.
    rules.push_back(rule("account/login/start", Json::array({refuseWith("login is not available")})));
    startAgent(rules);

    card = std::make_unique<AccountControlsState>();
    card->setController(controller.get());
    card->setPollInterval(3600000);
    card->start();
    runSync(card->refresh(), 15000);
    EXPECT_FALSE(card->remote());
    // This is the card's own journal, which stays empty for a local account; the check at the end
    // confirms that no file is written even after an action.
    EXPECT_TRUE(card->journal().isEmpty());
    EXPECT_EQ(card->accountLine(), QStringLiteral("anna@example.com · pro"));

    runSync(card->perform(QStringLiteral("account_switch")), 15000);
    const QString failure = QStringLiteral("Вход не завершён. Откройте браузерный вход повторно или проверьте выбранный "
                                           "аккаунт. Если идёт задача, дождитесь её завершения.");
    EXPECT_EQ(card->error(), failure);
    // The refresh after the action, and a later one, read the account successfully: the
    // failure stays.
    runSync(card->refresh(), 15000);
    EXPECT_EQ(card->error(), failure);
    EXPECT_FALSE(QFile::exists(profile + QStringLiteral("/account-command.json")));
}

TEST_F(LocalAccountTest, AFailedCheckShowsItsOwnTextAndASuccessfulOneClearsIt)
{
    // No agent has been started yet, so the first check fails and gives the error that the later
    // check must clear.
    card = std::make_unique<AccountControlsState>();
    card->setController(controller.get());
    card->setPollInterval(3600000);
    card->start();
    runSync(card->refresh(), 15000);
    EXPECT_EQ(card->error(), QStringLiteral("Не удалось проверить вход Codex. Проверьте подключение."));
    EXPECT_FALSE(card->hostAvailable());

    Json read = Json::object();
    // A null account is a successful read with nobody signed in: the error goes away, yet the
    // account line still says it is not confirmed.
    read["account"] = Json();
    Json rules = Json::array();
    rules.push_back(rule("account/read", Json::array({answerWith(read)})));
    startAgent(rules);
    runSync(card->refresh(), 15000);
    EXPECT_TRUE(card->error().isEmpty());
    EXPECT_EQ(card->accountLine(), QStringLiteral("Аккаунт не подтверждён"));
}

} // namespace
