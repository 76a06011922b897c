#include "relay/autohostruntime.h"
#include "relay/hostsession.h"
#include "relay/hostsnapshot.h"
#include "relay/remotecommands.h"
#include "relaytestfixture.h"

#include "common/crypto.h"

#include <QDateTime>
#include <QFile>

using namespace tessary;
using namespace tessary::test;
using namespace std::chrono_literals;

namespace {

// Returns the challenge's issue time as the proof, so the frame at the relay shows which challenge
// was answered. The context comes by value because a coroutine may resume after its caller's
// object is gone.
QCoro::Task<Json> fixedProof(Json context)
{
    Json proof = Json::object();
    proof["signed"] = context["issued"];
    co_return proof;
}

// Must stay equal to the public_key in the challenge test's context, or that challenge would no
// longer match this host.
QCoro::Task<QString> fixedKey()
{
    co_return QStringLiteral("public-key-1");
}

} // namespace

// Holds the session by a plain pointer and never deletes it here. The link gets the same pointer,
// so both work with one object.
class HostSessionTest : public RelayFixture
{
protected:
    void SetUp() override
    {
        startRelay(false);
        session = new HostSession(link.get(), controller.get());
        link->setHostSession(session);
        timing.watchdog = 40ms;
        timing.connect = 3000ms;
        timing.ready = 3000ms;
        // The length of one "second" in the retry delays: at 50 ms, a two-second retry falls due
        // after 100 ms. Tests that check real delays put it back to 1000 ms.
        timing.second = 50ms;
        session->setTiming(timing);
    }

    void enableAndWaitReady()
    {
        // A test may have changed the timing since SetUp, as the ones for ping and silence do;
        // this hands over the current values before the session starts.
        session->setTiming(timing);
        session->enable();
        // A failed assertion here leaves only this helper, and the calling test runs on with its
        // own checks.
        ASSERT_TRUE(spinUntil([&] { return session->connected(); }, 5000)) << link->status().toStdString();
    }

    HostSession::Timing timing;
    HostSession *session = nullptr;
};

TEST_F(HostSessionTest, ReadyPublishesASnapshotWithItsKeysInOrderAndLimits)
{
    // The hidden model stands first on purpose: with "m0" at index 0 of the snapshot, it was
    // filtered out and not merely cut off by the limit. The 60 visible models shrink to 50 and the
    // 100 files to 80.
    Json models = Json::array();
    Json hidden = Json::object();
    hidden["model"] = "hidden-model";
    hidden["hidden"] = true;
    models.push_back(hidden);
    for (int index = 0; index < 60; ++index) {
        Json model = Json::object();
        model["model"] = "m" + std::to_string(index);
        model["displayName"] = "M";
        models.push_back(model);
    }
    controller->models = models;
    for (int index = 0; index < 100; ++index)
        controller->files.append(QStringLiteral("f%1.txt").arg(index));
    Json request = Json::object();
    // A number here, yet the snapshot must carry it as the text "7".
    request["id"] = 7;
    request["method"] = "item/commandExecution/requestApproval";
    request["params"] = Json::object({{"reason", "нужно"}, {"command", "ls"}});
    controller->requests = Json::array({request});

    enableAndWaitReady();
    ASSERT_TRUE(spinUntil([&] { return !relay.bridgeMessagesOfType("snapshot").empty(); }, 5000));
    const Json snapshot = relay.bridgeMessagesOfType("snapshot").front();
    // The keys are collected as the parsed frame yields them. The expected list is not
    // alphabetical, so the comparison also relies on Json keeping the order in which keys were
    // sent.
    std::vector<std::string> keys;
    for (const auto &[key, value] : snapshot.items())
        keys.push_back(key);
    const std::vector<std::string> expected = {
        "type", "resource_protocol", "projects", "selected_id", "security_core_required", "security_core_protocol",
        "project_selection", "full_access", "model_selection", "account_controls", "account_browser", "account",
        "model", "effort", "thread_id", "thread_title", "app_version", "conversation_routing", "connection_status",
        "models", "file_transfer", "photo_import", "chat_attachments", "dictation", "quota", "vscode_chats",
        "vscode_error", "vscode_checked_at", "messages", "phase", "busy", "files", "codex_connected", "requests",
        "active_job", "finished_jobs"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(snapshot["active_job"], nullptr);
    EXPECT_EQ(snapshot["finished_jobs"], Json::array());
    ASSERT_EQ(snapshot["models"].size(), 50u);
    EXPECT_EQ(snapshot["models"][0]["model"], "m0");
    // The models above name no reasoning efforts; the snapshot still gives each consumer a list to
    // read, here an empty one.
    EXPECT_EQ(snapshot["models"][0]["supportedReasoningEfforts"], Json::array());
    EXPECT_EQ(snapshot["files"].size(), 80u);
    EXPECT_EQ(snapshot["requests"][0]["id"], "7");
    EXPECT_EQ(snapshot["requests"][0]["reason"], "нужно");
    EXPECT_EQ(snapshot["connection_status"], "Пульт подключён");
    EXPECT_EQ(snapshot["app_version"], "0.24.2+133");
}

// Ten notifications without a turn of the event loop must merge into one snapshot. It shows "шаг
// 9", so its content is read when it is built and not at the first notification.
TEST_F(HostSessionTest, ABurstOfControllerChangesYieldsOneSnapshot)
{
    enableAndWaitReady();
    // Waits for the opening snapshot first; otherwise it could absorb the burst and the count of
    // two below would not hold.
    ASSERT_TRUE(spinUntil([&] { return relay.bridgeMessagesOfType("snapshot").size() == 1; }, 5000));
    // All within one pass of the event loop: a machine however slow never spreads the
    // burst past the pause a snapshot waits for.
    for (int index = 0; index < 10; ++index) {
        controller->phase = QStringLiteral("шаг %1").arg(index);
        controller->notifyListeners();
    }
    // A fixed wait, because the test must also see that no third snapshot follows.
    spin(700);
    const auto snapshots = relay.bridgeMessagesOfType("snapshot");
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_EQ(snapshots.back()["phase"], "шаг 9");
}

// An answer streams as a change every few milliseconds, far more often than the pause a
// snapshot waits for: the console still sees part of it while it streams, not only once
// the agent falls silent, and the whole answer after that.
TEST_F(HostSessionTest, AStreamedAnswerReachesTheConsoleWhileItStreams)
{
    Json message = Json::object();
    message["role"] = "assistant";
    message["text"] = "";
    message["streaming"] = true;
    controller->projects.append(std::make_shared<TessaryProject>(
        TessaryProject{.id = QStringLiteral("project-1"), .name = QStringLiteral("Проект"), .messages = Json::array({message})}));
    // The snapshot takes its messages from the selected project, so without this line the streamed
    // text would never show.
    controller->selectedId = QStringLiteral("project-1");
    // The channel's keep-alive publishes too; far off, it cannot stand in for the changes'.
    timing.ping = std::chrono::minutes(10);
    enableAndWaitReady();
    ASSERT_TRUE(spinUntil([&] { return !relay.bridgeMessagesOfType("snapshot").empty(); }, 5000));

    // Reads the last message of the newest snapshot, and gives an empty text when there is none.
    // Calling back() needs at least one snapshot, which the wait above ensures.
    const auto shownText = [&] {
        const Json messages = relay.bridgeMessagesOfType("snapshot").back().value("messages", Json::array());
        return messages.empty() ? std::string() : messages.back().value("text", std::string());
    };
    std::string streamed;
    bool seenWhileStreaming = false;
    // Ten seconds of pieces at least; a snapshot is due within a quarter of one.
    for (int piece = 0; piece < 2000 && !seenWhileStreaming; ++piece) {
        streamed += "кусок " + std::to_string(piece) + " ";
        // The message began with an empty text, so any text in a snapshot proves that it was built
        // after a piece arrived.
        controller->project()->messages[0]["text"] = streamed;
        controller->notifyListeners();
        spin(5);
        seenWhileStreaming = !shownText().empty();
    }
    ASSERT_TRUE(seenWhileStreaming) << "no snapshot went out while the answer streamed";
    const std::string partial = shownText();
    // The snapshot may lag behind: with "кусок 0 кусок 1 " streamed, "кусок 0 " is a valid
    // partial. Comparing only the partial's length accepts that, but fails on altered or reordered
    // text.
    EXPECT_EQ(streamed.compare(0, partial.size(), partial), 0) << "the snapshot shows a beginning of the answer";

    streamed += "конец";
    controller->project()->messages[0]["text"] = streamed;
    controller->project()->messages[0]["streaming"] = false;
    controller->notifyListeners();
    ASSERT_TRUE(spinUntil([&] { return shownText() == streamed; }, 5000)) << "the whole answer follows";
}

// A remote job that ends while the channel is closed sends its end into nothing; the next
// channel's snapshot carries it (and which job runs), so the relay still hears of it.
TEST_F(HostSessionTest, AJobsEndSentWhileTheChannelIsClosedRidesTheNextSnapshot)
{
    link->setActiveJob(QStringLiteral("job-run"));
    enableAndWaitReady();
    ASSERT_TRUE(spinUntil([&] { return !relay.bridgeMessagesOfType("snapshot").empty(); }, 5000));
    EXPECT_EQ(relay.bridgeMessagesOfType("snapshot").back()["active_job"], "job-run");
    // This close code is no refusal, so the session comes back by itself, which the second half of
    // the test needs.
    relay.closeBridges(1001, QStringLiteral("restart"));
    ASSERT_TRUE(spinUntil([&] { return !session->connected(); }, 5000));

    // The wait above returns as soon as the loss is seen, and these lines do not spin the event
    // loop themselves, so the report is made before a reconnect. The phase set here becomes the
    // finished job's detail.
    controller->phase = QStringLiteral("Готово");
    session->commands()->finalReport();
    EXPECT_TRUE(link->activeJob().isEmpty());
    EXPECT_TRUE(relay.bridgeMessagesOfType("job_state").empty()) << "nothing could be sent";

    // Snapshots from earlier channels stay in the relay's list, so only a growing count shows that
    // the new channel has sent its own.
    const std::size_t before = relay.bridgeMessagesOfType("snapshot").size();
    ASSERT_TRUE(spinUntil([&] { return session->connected() && relay.bridgeMessagesOfType("snapshot").size() > before; }, 10000));
    const Json snapshot = relay.bridgeMessagesOfType("snapshot").back();
    EXPECT_EQ(snapshot["active_job"], nullptr);
    EXPECT_EQ(snapshot["finished_jobs"],
              Json::array({Json{{"job_id", "job-run"}, {"state", "completed"}, {"detail", "Готово"}}}));
}

// Calls the builder directly, with no channel open. Transcribing alone turns busy on, but its
// phase gives way as soon as the controller itself is busy.
TEST_F(HostSessionTest, TranscribingShowsBusyWithTheVoicePhase)
{
    // The session's intake sets these while it recognises a dictation (its own test).
    HostSnapshot::Link state;
    state.dictationAvailable = true;
    state.transcribing = true;
    Json snapshot = HostSnapshot::build(*controller, state);
    EXPECT_EQ(snapshot["busy"], true);
    EXPECT_EQ(snapshot["dictation"], true);
    EXPECT_EQ(snapshot["phase"], "Распознаём голос на ПК");
    // A turn of the agent keeps its own phase.
    controller->busy = true;
    controller->phase = QStringLiteral("Работаем");
    snapshot = HostSnapshot::build(*controller, state);
    EXPECT_EQ(snapshot["phase"], "Работаем");
}

TEST_F(HostSessionTest, HistoryOfAnotherNetworkSendsNoSnapshot)
{
    QFile owner(profile() + QStringLiteral("/conversation-source-owner.json"));
    ASSERT_TRUE(owner.open(QIODevice::WriteOnly));
    // The scope joins a relay address and a network id with a bar. It must be on disk before the
    // session is enabled, and it differs from this link's scope, so the profile counts as another
    // network's.
    owner.write(R"({"scope":"https://other.example/|net-2"})");
    owner.close();
    // The channel still becomes ready; only the snapshot is held back, and the link's detail gives
    // the reason.
    enableAndWaitReady();
    controller->notifyListeners();
    spin(400);
    EXPECT_TRUE(relay.bridgeMessagesOfType("snapshot").empty());
    EXPECT_EQ(link->detail(), QStringLiteral("Этот локальный профиль принадлежит другой сети. Используйте отдельный "
                                             "профиль для другого аккаунта."));
}

// A close code of the relay and the status text the person should then see, kept as UTF-8 bytes.
struct RefusalCase
{
    int code;
    const char *status;
};

class HostSessionRefusal : public HostSessionTest, public ::testing::WithParamInterface<RefusalCase>
{
};

// Both codes mean that trying again by itself would not help; a further code of that kind needs
// only another entry here.
INSTANTIATE_TEST_SUITE_P(CloseCodes, HostSessionRefusal,
                         ::testing::Values(RefusalCase{4009, "Этот хост уже подключён другим экземпляром"},
                                           RefusalCase{4003, "Доступ отключён — проверьте вход и доверие"}));

TEST_P(HostSessionRefusal, CloseCodeStopsReconnecting)
{
    enableAndWaitReady();
    relay.closeBridges(GetParam().code, QStringLiteral("refused"));
    ASSERT_TRUE(spinUntil([&] { return !session->connected(); }, 5000));
    EXPECT_EQ(link->status(), QString::fromUtf8(GetParam().status));
    EXPECT_TRUE(link->signInRequired());
    // An ordinary loss would be retried after 100 ms with this timing, so 600 ms without a second
    // bridge shows that reconnecting has stopped. bridgeCount does not fall when a bridge closes,
    // hence the 1.
    spin(600);
    EXPECT_EQ(relay.bridgeCount(), 1);
}

TEST_F(HostSessionTest, PlainLossReconnectsAfterTwoSeconds)
{
    enableAndWaitReady();
    // Taken before the close, so the measured span can only be longer than the delay itself, never
    // shorter on a slow machine.
    const qint64 lostAt = session->now();
    relay.closeBridges(1000);
    ASSERT_TRUE(spinUntil([&] { return !session->connected(); }, 5000));
    EXPECT_EQ(link->status(), QStringLiteral("Связь потеряна. Переподключаемся автоматически…"));
    ASSERT_TRUE(session->retryAt().has_value());
    EXPECT_GE(*session->retryAt() - lostAt, 2 * timing.second.count());
    ASSERT_TRUE(spinUntil([&] { return session->connected() && relay.bridgeCount() == 2; }, 5000));
}

TEST_F(HostSessionTest, ARelayWithoutReadyBacksOffTwoFourEightSixteenThirty)
{
    qint64 fakeNow = 1000000;
    // Retry times are now set and compared on a clock that only this test moves, so a 30-second
    // delay costs no real waiting.
    session->setClock([&fakeNow] { return fakeNow; });
    relay.setWithholdReady(true);
    // Giving up on a missing ready must run on real time, since fakeNow stands still during an
    // attempt; a short limit keeps the six attempts quick.
    timing.ready = 150ms;
    timing.second = 1000ms;
    session->setTiming(timing);
    session->enable();
    std::vector<qint64> delays;
    for (int attempt = 1; attempt <= 6; ++attempt) {
        // Both conditions matter: once recovering is over, retryAt belongs to this attempt and not
        // to the one before.
        ASSERT_TRUE(spinUntil([&] { return session->retryAttempt() == attempt && !session->recovering(); }, 5000));
        delays.push_back((*session->retryAt() - fakeNow) / 1000);
        EXPECT_EQ(relay.bridgeCount(), attempt);
        // Not due yet: the watchdog leaves it alone.
        spin(120);
        EXPECT_EQ(relay.bridgeCount(), attempt);
        // Moves the clock exactly to the due moment, which starts the next attempt. The delay
        // doubles from 2 to 16; the next step would be 32 and is capped at 30, where it stays.
        fakeNow = *session->retryAt();
    }
    EXPECT_EQ(delays, (std::vector<qint64>{2, 4, 8, 16, 30, 30}));
    EXPECT_EQ(link->status(), QStringLiteral("Связь потеряна. Повтор через 30 с"));
}

TEST_F(HostSessionTest, WatchdogClosesASilentChannelAndReconnects)
{
    timing.silence = 300ms;
    enableAndWaitReady();
    // Nothing in the test closes the channel, so a second bridge can come only from the watchdog.
    // More than two are allowed, because the new channel may fall silent as well.
    ASSERT_TRUE(spinUntil([&] { return relay.bridgeCount() >= 2; }, 5000));
    ASSERT_TRUE(spinUntil([&] { return session->connected(); }, 5000));
}

TEST_F(HostSessionTest, RememberedChallengeIsAnsweredOnlyWhenItMatches)
{
    session->setProofSigner(fixedProof, fixedKey);
    enableAndWaitReady();
    const qint64 issued = QDateTime::currentSecsSinceEpoch();
    // Each field agrees with this host: its device, network, relay address and key, and the hash
    // of the token it holds now. The 60 seconds between issued and expires are still accepted.
    Json context = Json::object();
    context["version"] = 1;
    context["kind"] = "remembered-session";
    context["purpose"] = "bridge";
    context["device"] = "host-1";
    context["network"] = "net-1";
    context["audience"] = link->base().toString().toStdString();
    context["public_key"] = "public-key-1";
    context["result_key_hash"] = resourceHash(link->token().toUtf8()).toStdString();
    context["issued"] = issued;
    context["expires"] = issued + 60;
    relay.sendToBridge(Json::object({{"type", "remembered_challenge"}, {"context", context}}));
    ASSERT_TRUE(spinUntil([&] { return !relay.bridgeMessagesOfType("remembered_proof").empty(); }, 5000));
    EXPECT_EQ(relay.bridgeMessagesOfType("remembered_proof").front()["proof"]["signed"], issued);

    // Only the lifetime changes, from 60 to 61 seconds, so the refusal can have no other cause.
    // The session drops the channel and opens a second one, and the number of proofs stays at one.
    context["expires"] = issued + 61;
    relay.sendToBridge(Json::object({{"type", "remembered_challenge"}, {"context", context}}));
    ASSERT_TRUE(spinUntil([&] { return relay.bridgeCount() == 2; }, 5000));
    EXPECT_EQ(relay.bridgeMessagesOfType("remembered_proof").size(), 1u);
}

// Needs no session, as bridgeUrl works on the address alone: https becomes wss, http becomes ws
// for a loopback host only, and port and path are kept with "bridge" appended. Any other http host
// throws, so no token is sent there.
TEST(HostSessionAddress, TokenTravelsInTheClearOnlyToThisComputer)
{
    EXPECT_EQ(HostSession::bridgeUrl(QUrl(QStringLiteral("https://relay.example/tessary/"))).toString(),
              QStringLiteral("wss://relay.example/tessary/bridge"));
    EXPECT_EQ(HostSession::bridgeUrl(QUrl(QStringLiteral("http://127.0.0.1:81/t/"))).toString(),
              QStringLiteral("ws://127.0.0.1:81/t/bridge"));
    EXPECT_EQ(HostSession::bridgeUrl(QUrl(QStringLiteral("http://localhost/"))).scheme(), QStringLiteral("ws"));
    EXPECT_THROW(HostSession::bridgeUrl(QUrl(QStringLiteral("http://relay.example/"))), Failure);
}

TEST_F(HostSessionTest, TrustedHostPulsesTheAutoHostLease)
{
    Json lease = Json::object();
    lease["protocol"] = "auto-host-v1";
    lease["epoch"] = 2;
    lease["owner"] = "host-1";
    lease["owner_instance"] = "i-1";
    lease["server_time"] = 1000;
    lease["lease_until"] = 1030;
    lease["execution_enabled"] = false;
    // Set before the session is enabled, so that its very first pulse already gets this lease.
    relay.override("POST", QStringLiteral("/api/auto-host/pulse"), StandinReply::json(lease));
    enableAndWaitReady();
    ASSERT_TRUE(spinUntil([&] { return session->autoHost()->lastLease().has_value(); }, 5000));
    const auto pulses = relay.requestsTo("POST", QStringLiteral("/api/auto-host/pulse"));
    ASSERT_FALSE(pulses.empty());
    EXPECT_EQ(pulses[0].json()["platform"], "linux");
    // The relay must see the same instance id that the runtime reports about itself, since the
    // lease names its owner by instance too.
    EXPECT_EQ(pulses[0].json()["instance_id"], session->autoHost()->instanceId().toStdString());
}
