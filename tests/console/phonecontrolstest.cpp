// The console screen's state and poll against the stand-in relay over real HTTP: which
// host, folder and conversation it follows, the shared selection, the memory on disk, the
// readiness, the VS Code catalogue and the screen's start and end.

#include "phonefixture.h"
#include "relay-standin/historystandin.h"
#include "relay-standin/routesseam.h"

#include "console/conversationscrollback.h"
#include "console/phoneselectionstore.h"

#include <QTcpServer>

using namespace tessary;
using namespace tessary::test;

namespace {

// Renders each request as its method, a space and its path, in the recorded order, so one
// comparison covers which requests were made, how many and in what sequence. Bodies take no part.
QStringList pathsOf(const std::vector<StandinRequest> &requests)
{
    QStringList paths;
    for (const StandinRequest &request : requests)
        paths.append(QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path);
    return paths;
}

Json conversationOf(const char *host, const char *project)
{
    Json record = Json::object();
    record["host_id"] = host;
    record["project_id"] = project;
    return record;
}

} // namespace

// Adds nothing of its own: it gives these tests their suite name. GoogleTest builds a new object
// for each test, so a timing or counter changed in one test does not reach the next.
class PhoneControlsTest : public PhoneFixture
{
};

TEST_F(PhoneControlsTest, UntrustedConsoleOnlyRefreshesItsAccount)
{
    signIn(false);
    startScreen();

    // The relay's profile lists devices by their settings, so the console tells its own.
    const QStringList asked = pathsOf(relay.requests());
    // The whole list is compared, so a further request, such as one for /api/jobs or a host's
    // view, fails the test just as a missing one does.
    EXPECT_EQ(asked, QStringList({QStringLiteral("GET /api/me"), QStringLiteral("GET /api/devices"),
                                  QStringLiteral("GET /api/network/profile"),
                                  QStringLiteral("POST /api/devices/phone-1/settings")}));
    EXPECT_EQ(controls->readiness().code, QStringLiteral("approval"));
    EXPECT_FALSE(controls->host());
}

TEST_F(PhoneControlsTest, WithoutSelectionOrCurrentConversationTheFirstHostAndItsFolderAreTaken)
{
    startScreen();

    EXPECT_EQ(controls->host(), QStringLiteral("host-1"));
    EXPECT_EQ(controls->project(), QStringLiteral("alpha"));
    EXPECT_EQ(controls->conversation(), QStringLiteral("conv-host-1-alpha"));
    EXPECT_TRUE(controls->confirmed());
    EXPECT_EQ(controls->readiness().code, QStringLiteral("ready"));
    EXPECT_EQ(controls->readiness().title, QStringLiteral("Codex готов"));
    EXPECT_TRUE(controls->connectionError().isEmpty());
    // A choice the screen makes by itself is not posted as the account's shared selection, so
    // starting a console does not move other devices. It is still remembered on disk, as the next
    // check shows.
    EXPECT_TRUE(console.selects.empty());
    EXPECT_EQ(readProfileFile(QStringLiteral("phone-selection.json")),
              QByteArray(R"({"host":"host-1","project":"alpha","conversation_id":"conv-host-1-alpha"})"));
    // The screen holds the link's usage ledger while it lives.
    auto *ledger = qobject_cast<UsageAccounting *>(controls->usage());
    // An assertion that ends the test, because the next line dereferences the cast's result.
    ASSERT_TRUE(ledger);
    EXPECT_EQ(ledger->references(), 1);
}

TEST_F(PhoneControlsTest, CurrentConversationOfTheAccountIsFollowed)
{
    console.conversations.put(QStringLiteral("conv-b"), conversationOf("host-2", "gamma"));
    console.current = QStringLiteral("conv-b");
    console.revision = 7;
    startScreen();

    EXPECT_EQ(controls->host(), QStringLiteral("host-2"));
    EXPECT_EQ(controls->project(), QStringLiteral("gamma"));
    EXPECT_EQ(controls->conversation(), QStringLiteral("conv-b"));
    EXPECT_EQ(controls->selectionRevision(), 7);
    EXPECT_EQ(count("GET", QStringLiteral("/api/hosts/host-2/view")), 0);   // the conversation answer says it all
}

TEST_F(PhoneControlsTest, RemovedRememberedHostIsDroppedUntilThePersonPicksOne)
{
    // No listed device is called host-9, so the remembered host counts as removed. Falling back to
    // host-1, as happens with no memory at all, would move the person to a computer they did not
    // pick.
    writeProfileFile(QStringLiteral("phone-selection.json"), R"({"host":"host-9","project":"x","conversation_id":null})");
    startScreen();

    EXPECT_FALSE(controls->host());
    EXPECT_FALSE(controls->project());
    EXPECT_TRUE(controls->hostCleared());
    EXPECT_TRUE(controls->state().empty());
    // A second poll, because the cleared state must outlast the poll that found the host missing.
    poll();
    EXPECT_FALSE(controls->host());   // still nobody is picked on its own
    EXPECT_EQ(count("GET", QStringLiteral("/api/hosts/host-1/view")), 0);

    // An explicit pick ends the cleared state. No folder is named, so host-2's gamma is taken for
    // it.
    controls->changeHost(QStringLiteral("host-2"));
    settle();
    EXPECT_FALSE(controls->hostCleared());
    EXPECT_EQ(controls->host(), QStringLiteral("host-2"));
    EXPECT_EQ(controls->project(), QStringLiteral("gamma"));
}

TEST_F(PhoneControlsTest, HostChangeIsIgnoredWhileATaskIsSentButReadAloudStillStops)
{
    startScreen();
    // The reply never completes, which keeps the send in flight while the host change is tried.
    relay.override("POST", QStringLiteral("/api/conversations/conv-host-1-alpha/commands"), StandinReply::stalled(), 1);
    controls->setComposer(QStringLiteral("Сделай отчёт"));
    controls->sendNow();
    // sendNow does not wait for the send, so the test has to see it under way first. Otherwise the
    // host change could arrive before there is anything to protect.
    ASSERT_TRUE(spinUntil([&] { return controls->sending(); }));
    // Counted just before the change, so that stops from the start or the send do not mix with the
    // one expected below.
    const int stops = speechStops;

    controls->changeHost(QStringLiteral("host-2"));

    // The speech stop does not depend on the change being accepted: it comes exactly once even
    // though host, composer and guard stay as they were.
    EXPECT_EQ(speechStops, stops + 1);
    EXPECT_EQ(controls->host(), QStringLiteral("host-1"));
    EXPECT_EQ(controls->composer(), QStringLiteral("Сделай отчёт"));
    EXPECT_TRUE(link->accountChangeBlocked());
}

TEST_F(PhoneControlsTest, SharedSelectionRefusedWith409FollowsTheOtherDevice)
{
    console.conversations.put(QStringLiteral("conv-a"), conversationOf("host-1", "alpha"));
    console.current = QStringLiteral("conv-a");
    console.revision = 5;
    startScreen();
    ASSERT_EQ(controls->selectionRevision(), 5);

    // Another device moves the account to another chat meanwhile.
    console.conversations.put(QStringLiteral("conv-other"), conversationOf("host-1", "beta"));
    console.current = QStringLiteral("conv-other");
    console.revision = 6;
    controls->changeHost(QStringLiteral("host-2"));
    settle();

    // Ends the test if nothing was posted, since the next line indexes the first post.
    ASSERT_EQ(console.selects.size(), 1u);
    // The post carries the revision the console last saw. With 5 expected and 6 current the relay
    // refuses it, and the other device's choice is not overwritten.
    EXPECT_EQ(console.selects[0]["expected_revision"], 5);
    EXPECT_EQ(controls->error(), QStringLiteral("Чат уже переключён на другом устройстве. Обновляем общий выбор."));
    EXPECT_EQ(controls->connectionError(), QStringLiteral("Не удалось обновить состояние. Повторяем подключение…"));
    // A refusal for an outdated revision drops the selection. Repeating it could not succeed,
    // unlike the server error in the next test, after which the selection stays pending.
    EXPECT_FALSE(controls->selectionPending());

    // The next poll adopts the other device's chat, which also takes the host back from host-2 to
    // host-1, and a successful poll clears the connection error.
    poll();
    EXPECT_EQ(controls->conversation(), QStringLiteral("conv-other"));
    EXPECT_EQ(controls->host(), QStringLiteral("host-1"));
    EXPECT_TRUE(controls->connectionError().isEmpty());
}

TEST_F(PhoneControlsTest, FailedSelectionPostIsRepeatedWithTheSameRevisionAndRequest)
{
    console.conversations.put(QStringLiteral("conv-a"), conversationOf("host-1", "alpha"));
    console.current = QStringLiteral("conv-a");
    startScreen();
    relay.override("POST", QStringLiteral("/api/conversations/conv-host-2-gamma/select"),
                   StandinReply::error(500, QStringLiteral("Ошибка сервера")), 1);
    controls->changeHost(QStringLiteral("host-2"));
    settle();
    // The choice is kept after a server error, and the following poll posts it again without the
    // person doing anything.
    EXPECT_TRUE(controls->selectionPending());

    poll();
    EXPECT_FALSE(controls->selectionPending());
    const auto posts = relay.requestsTo("POST", QStringLiteral("/api/conversations/conv-host-2-gamma/select"));
    ASSERT_EQ(posts.size(), 2u);
    // Comparing whole bodies covers the request id too. A repeat with a new id would look like a
    // second selection if the first had in fact been applied.
    EXPECT_EQ(posts[0].json(), posts[1].json());
    EXPECT_EQ(posts[1].json()["expected_revision"], 1);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // check. The rest of the id is free.
    EXPECT_TRUE(posts[1].json()["request_id"].get<std::string>().rfind("selection-", 0) == 0);
    EXPECT_EQ(console.current, QStringLiteral("conv-host-2-gamma"));
}

TEST_F(PhoneControlsTest, RememberedSelectionIsReadUntilTheFirstFault)
{
    // One file's content and the three values expected from it. An empty optional means that the
    // value was not taken up.
    struct Case
    {
        const char *file;
        std::optional<QString> host;
        std::optional<QString> project;
        std::optional<QString> conversation;
    };
    const QString h = QStringLiteral("host-2");
    const QString p = QStringLiteral("gamma");
    const QString c = QStringLiteral("conv-7");
    // The order of reading is host, project, conversation, and the first unusable value ends it
    // while the earlier ones stay. With project 7, host-2 is kept but the valid conv-7 is dropped,
    // because a conversation without its folder would be a selection nobody made.
    const Case cases[] = {
        {R"({"host":"host-2","project":"gamma","conversation_id":"conv-7"})", h, p, c},
        {R"(["host-2"])", {}, {}, {}},
        {R"({"host":5,"project":"gamma"})", {}, {}, {}},
        {R"({"host":"host-2","project":7,"conversation_id":"conv-7"})", h, {}, {}},
        {R"({"host":"host-2","project":"gamma","conversation_id":9})", h, p, {}},
        {"not json", {}, {}, {}},
        // Ids that could not be used in a relay path are never taken up.
        {R"({"host":"../host-2","project":"gamma"})", {}, {}, {}},
        {R"({"host":"host-2","project":"gamma","conversation_id":"a/b"})", h, p, {}},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.file);
        writeProfileFile(PhoneSelectionStore::selectionName(), each.file);
        // A new store for each case, so the result comes from the file just written and not from
        // an earlier read.
        const PhoneSelection read = PhoneSelectionStore(profile()).readSelection();
        EXPECT_EQ(read.host, each.host);
        EXPECT_EQ(read.project, each.project);
        EXPECT_EQ(read.conversation, each.conversation);
    }
    // The screen starts from what it read.
    writeProfileFile(PhoneSelectionStore::selectionName(), cases[0].file);
    // Made and started by hand, because startScreen would also wait for the first poll, which may
    // replace the remembered values.
    make();
    controls->start();
    // Checked before the event loop runs again, so host and conversation can only come from the
    // file.
    EXPECT_EQ(controls->host(), h);
    EXPECT_EQ(controls->conversation(), c);
    // Lets the poll that start began finish before the test ends.
    settle();
}

TEST_F(PhoneControlsTest, FullAccessWishIsOffOnlyWhenTheFileSaysFalse)
{
    // Only an object whose full_access is the boolean false turns the wish off. A bare false, the
    // string "false", a missing key and broken JSON all read as true, so a damaged file behaves
    // like one that was never written.
    const std::pair<const char *, bool> cases[] = {
        {R"({"full_access":false})", false}, {R"({"full_access":true})", true}, {"false", true},
        {R"({})", true},                     {R"({"full_access":"false"})", true}, {"{", true},
    };
    for (const auto &[file, wish] : cases) {
        SCOPED_TRACE(file);
        writeProfileFile(PhoneSelectionStore::accessName(), file);
        EXPECT_EQ(PhoneSelectionStore(profile()).readFullAccess(), wish);
    }
    writeProfileFile(PhoneSelectionStore::accessName(), R"({"full_access":false})");
    startScreen();
    EXPECT_FALSE(controls->fullAccess());
    controls->setFullAccess(true);
    // Read back without a poll in between: the setter writes the file before it returns.
    EXPECT_EQ(readProfileFile(PhoneSelectionStore::accessName()), QByteArray(R"({"full_access":true})"));
}

TEST_F(PhoneControlsTest, ReadinessTakesTheFirstRuleThatHolds)
{
    // Builds a host that is online with its agent connected. The given fields are written last, so
    // a row can override either of those two.
    const auto host = [](std::initializer_list<std::pair<const char *, Json>> fields) {
        Json state = Json::object();
        state["online"] = true;
        state["codex_connected"] = true;
        for (const auto &[key, value] : fields)
            state[key] = value;
        return state;
    };
    // The inputs under which a healthy host reads ready. Each row starts from these and spoils
    // only what it is about.
    PhoneReadiness::Inputs ready;
    ready.trusted = true;
    ready.selectionConfirmed = true;
    struct Case
    {
        const char *name;
        PhoneReadiness::Inputs inputs;
        Json state;
        const char *code;
    };
    // Works on a copy, so one row's change does not leak into the next.
    auto with = [&](auto change) {
        PhoneReadiness::Inputs inputs = ready;
        change(inputs);
        return inputs;
    };
    const Json requests = Json::array({Json::object({{"id", 1}})});
    // Several rows let more than one rule hold at once, and that fixes the order of the rules. The
    // second is untrusted, disconnected and offline and must read approval; busy with open
    // requests reads waiting; busy while sending reads working. Moving a rule in phoneReadiness
    // shows up here.
    const std::vector<Case> cases = {
        {"all well", ready, host({}), "ready"},
        {"untrusted while the network is down", with([](auto &i) { i.trusted = false; i.connectionLost = true; }),
         host({{"online", false}}), "approval"},
        {"connection lost", with([](auto &i) { i.connectionLost = true; }), host({}), "unknown"},
        {"offline and busy", ready, host({{"online", false}, {"busy", true}}), "offline"},
        {"online only when true", ready, host({{"online", "true"}}), "offline"},
        {"switching", with([](auto &i) { i.switching = true; }), host({}), "selection"},
        {"not confirmed", with([](auto &i) { i.selectionConfirmed = false; }), host({}), "selection"},
        {"agent away", ready, host({{"codex_connected", false}}), "disconnected"},
        {"requests while busy", ready, host({{"requests", requests}, {"busy", true}}), "waiting"},
        {"busy", with([](auto &i) { i.sending = true; }), host({{"busy", true}}), "working"},
        {"sending", with([](auto &i) { i.sending = true; }), host({}), "sending"},
        {"uploading", with([](auto &i) { i.uploading = true; }), host({}), "sending"},
        // The host wants signed tasks and this console's grant from it is not in yet.
        {"grant awaited", with([](auto &i) { i.awaitingGrant = true; }), host({{"security_core_required", true}}),
         "approval"},
        {"grant awaited, unsigned host", with([](auto &i) { i.awaitingGrant = true; }), host({}), "ready"},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        const PhoneReadiness readiness = PhoneControls::phoneReadiness(each.inputs, each.state);
        EXPECT_EQ(readiness.code, QString::fromLatin1(each.code));
        // Sending is allowed with the code ready and with no other, so a new code must not enable
        // it by accident.
        EXPECT_EQ(readiness.canSend, QByteArray(each.code) == "ready");
    }
}

TEST_F(PhoneControlsTest, VscodeCatalogueIsAskedOncePerTenSecondsPerAccountAndHostAndMergedIn)
{
    // The host's own list holds one chat with an extra field and one entry that is no object, to
    // show what the merge keeps and what it drops.
    Json own = Json::array({Json::object({{"id", "a"}, {"name", "Старый"}, {"kept", 1}}), Json("not a chat")});
    console.hosts[QStringLiteral("host-1")]["vscode_chats"] = own;
    std::vector<QString> asked;
    PhoneControls::Services made = services();
    // The outer lambda is no coroutine: it notes the host and calls an inner one that captures
    // nothing. The host goes in as a parameter, which the coroutine frame keeps, whereas captures
    // would live in the lambda object and could be gone by the time the task resumes.
    made.vscodeCatalog = [&asked](QString host) -> QCoro::Task<Json> {
        asked.push_back(host);
        return [](QString) -> QCoro::Task<Json> {
            co_return Json::array({Json::object({{"id", "a"}, {"name", "Новый"}}), Json::object({{"id", "b"}})});
        }(host);
    };
    // Built here and not with make, which would use the fixture's services without this catalogue.
    controls = std::make_unique<PhoneControls>(link.get(), made);
    controls->setTiming(timing);
    controls->start();
    settle();
    // This second poll comes well within ten seconds of the first, so it must reuse the catalogue
    // already fetched.
    poll();
    EXPECT_EQ(asked, std::vector<QString>({QStringLiteral("host-1")}));
    const Json chats = controls->state()["vscode_chats"];
    ASSERT_EQ(chats.size(), 2u);
    // Chats are matched by id. For "a" the catalogue's name replaces the old one while the field
    // it does not mention, kept, survives; "b" is unknown to the host and is appended.
    EXPECT_EQ(chats[0], Json::object({{"id", "a"}, {"name", "Новый"}, {"kept", 1}}));
    EXPECT_EQ(chats[1], Json::object({{"id", "b"}}));

    // The wait applies to each host separately, so the new host is asked at once although host-1's
    // ten seconds are not over.
    controls->changeHost(QStringLiteral("host-2"));
    settle();
    EXPECT_EQ(asked, std::vector<QString>({QStringLiteral("host-1"), QStringLiteral("host-2")}));
}

TEST_F(PhoneControlsTest, TheLinksOwnCatalogueBringsTheHostsArchivedChats)
{
    // The history routes are added to the same relay, and the chat is archived before the start so
    // that the first poll can find it.
    HistoryStandin history(relay);
    localrelay::RoutesSeam::archiveChat(history, QStringLiteral("host-1"), QStringLiteral("chat-x"), Json::array(),
                                        Json("Из архива"));
    PhoneControls::Services made = services();
    // Only the catalogue comes from the link's real services. Usage, speech and the file chooser
    // stay the fixture's.
    made.vscodeCatalog = PhoneControls::linkServices(link.get()).vscodeCatalog;
    controls = std::make_unique<PhoneControls>(link.get(), made);
    controls->setTiming(timing);
    controls->start();
    settle();
    const auto asked = relay.requestsTo("GET", QStringLiteral("/api/vscode-history/catalog"));
    // Exactly one request, which the next line then reads for its host parameter.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].query.queryItemValue(QStringLiteral("host_id")), QStringLiteral("host-1"));
    const Json chats = controls->state()["vscode_chats"];
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0]["vscode_id"], "chat-x");
    EXPECT_EQ(chats[0]["name"], "Из архива");
}

TEST_F(PhoneControlsTest, BusyScreenKeepsItsConversationAndLetsGoOnceThatConversationIsGone)
{
    console.conversations.put(QStringLiteral("conv-a"), conversationOf("host-1", "alpha"));
    console.current = QStringLiteral("conv-a");
    startScreen();
    // A task whose answer was lost: its id is held for a retry.
    relay.override("POST", QStringLiteral("/api/conversations/conv-a/commands"),
                   StandinReply::error(500, QStringLiteral("Ошибка сервера")), 1);
    controls->setComposer(QStringLiteral("Проверь ссылки"));
    // Runs the send to its end. It fails, but the relay may have accepted the task, so the command
    // id stays and blocks an account change.
    runSync(controls->send());
    ASSERT_TRUE(controls->commandId());
    EXPECT_TRUE(link->accountChangeBlocked());

    console.conversations.put(QStringLiteral("conv-b"), conversationOf("host-2", "gamma"));
    console.current = QStringLiteral("conv-b");
    // The poll sees conv-b as current but must not leave conv-a. Moving now would part the held id
    // from the conversation it belongs to; a notice tells the person instead.
    poll();
    EXPECT_EQ(controls->conversation(), QStringLiteral("conv-a"));
    EXPECT_EQ(controls->notice(),
              QStringLiteral("На другом устройстве открыт другой чат. Переход после завершения текущей операции."));
    EXPECT_EQ(count("GET", QStringLiteral("/api/conversations/conv-a")), 2);   // the failed send's signing read it too

    // The held conversation disappears: its send can never be confirmed, so it is let go.
    console.conversations.remove(QStringLiteral("conv-a"));
    // One poll does both: it gives up the held command and then follows the account to conv-b,
    // clearing the notice.
    poll();
    EXPECT_FALSE(controls->commandId());
    EXPECT_FALSE(link->accountChangeBlocked());
    EXPECT_EQ(controls->conversation(), QStringLiteral("conv-b"));
    EXPECT_EQ(controls->host(), QStringLiteral("host-2"));
    EXPECT_TRUE(controls->notice().isEmpty());
    EXPECT_TRUE(controls->connectionError().isEmpty());
}

TEST_F(PhoneControlsTest, FollowingAnotherChatKeepsEachDraft)
{
    console.conversations.put(QStringLiteral("conv-a"), conversationOf("host-1", "alpha"));
    console.conversations.put(QStringLiteral("conv-b"), conversationOf("host-1", "beta"));
    console.current = QStringLiteral("conv-a");
    startScreen();
    // Typed but not sent. A draft, unlike a held command, does not stop the screen from following
    // the account.
    controls->setComposer(QStringLiteral("черновик A"));
    console.current = QStringLiteral("conv-b");
    poll();
    EXPECT_EQ(controls->conversation(), QStringLiteral("conv-b"));
    // conv-b has no draft yet, so the composer must be empty and not carry over the text typed for
    // conv-a.
    EXPECT_EQ(controls->composer(), QString());
    EXPECT_GE(speechStops, 1);
    controls->setComposer(QStringLiteral("черновик B"));
    console.current = QStringLiteral("conv-a");
    poll();
    EXPECT_EQ(controls->composer(), QStringLiteral("черновик A"));
    // A draft is kept under "conversation:" and the id, and can be read while another chat is
    // open.
    EXPECT_EQ(controls->draft(QStringLiteral("conversation:conv-b")), QStringLiteral("черновик B"));
}

TEST_F(PhoneControlsTest, FailedPollsSayWhetherTheRelayWasReachable)
{
    startScreen();
    // The relay answers, but one request of the poll fails. That counts as a failed refresh, not
    // as a lost connection, and the next successful poll clears it.
    relay.override("GET", QStringLiteral("/api/jobs"), StandinReply::error(500, QStringLiteral("Ошибка сервера")), 1);
    poll();
    EXPECT_EQ(controls->connectionError(), QStringLiteral("Не удалось обновить состояние. Повторяем подключение…"));
    EXPECT_EQ(controls->readiness().code, QStringLiteral("unknown"));
    poll();
    EXPECT_TRUE(controls->connectionError().isEmpty());

    // Port 0 lets the system pick a free port. Closing the server again leaves an address where
    // nothing listens, so the connection is refused quickly and no timeout has to run out.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    const QUrl base = link->base();
    link->setBase(QUrl(QStringLiteral("http://127.0.0.1:%1/tessary/").arg(port)));
    poll();
    EXPECT_EQ(controls->connectionError(), QStringLiteral("Нет связи с сервером. Повторяем подключение…"));
    link->setBase(base);
}

// The relay lists the host but has no view of it, as after a restart before the host is
// back: the view shown stays, its state unconfirmed, for a while; then the host reads
// offline without folders. A view again brings it back.
TEST_F(PhoneControlsTest, HostUnknownToTheRelayIsUnconfirmedForAWhileThenOfflineWithoutFolders)
{
    // Has to come before startScreen, which hands the timing to the controls when it makes them.
    timing.unheardMs = 300;
    startScreen();
    ASSERT_EQ(controls->project(), QStringLiteral("alpha"));
    const Json shown = console.hosts[QStringLiteral("host-1")];
    // Only the view goes. The host stays in the device list, so it is not treated as removed the
    // way host-9 is above.
    console.hosts.erase(QStringLiteral("host-1"));
    poll();
    EXPECT_EQ(controls->state()["online"], true);
    EXPECT_EQ(controls->project(), QStringLiteral("alpha"));
    EXPECT_EQ(controls->state()["projects"].size(), 2u);
    // The old view stays on display, but readiness no longer vouches for it. The relay itself
    // answered, so there is no connection error.
    EXPECT_EQ(controls->readiness().code, QStringLiteral("unknown"));
    EXPECT_TRUE(controls->connectionError().isEmpty());

    // Waits past the 300 ms set above, so the next poll finds the host unheard for too long.
    spin(400);
    poll();
    EXPECT_EQ(controls->state()["online"], false);
    // Without folders there is nothing to select, so the project goes too. It returns as alpha
    // once the view is back.
    EXPECT_FALSE(controls->project());
    EXPECT_EQ(controls->readiness().code, QStringLiteral("offline"));
    EXPECT_TRUE(controls->connectionError().isEmpty());

    console.hosts[QStringLiteral("host-1")] = shown;
    poll();
    EXPECT_EQ(controls->project(), QStringLiteral("alpha"));
    EXPECT_EQ(controls->readiness().code, QStringLiteral("ready"));
}

TEST_F(PhoneControlsTest, IdsThatCannotBeRelayPathsAreRefusedWithAClearError)
{
    // A current conversation the console will not address.
    console.conversations.put(QStringLiteral("a/b"), conversationOf("host-1", "alpha"));
    // The slash would split the id into two path segments and address something else on the relay.
    console.current = QStringLiteral("a/b");
    startScreen();
    EXPECT_EQ(controls->error(), QStringLiteral("Некорректный идентификатор разговора"));
    EXPECT_FALSE(controls->conversation());
    // Emptied so that the second screen does not stop at the conversation error before it reaches
    // the device.
    console.current.clear();

    // A host device whose id would leave its path.
    pairing.devices = {device("phone-1", "phone"), device("host/../x", "host")};
    // The first screen is ended in the same order as in the teardown, dispose and then
    // destruction, before another one takes its place.
    controls->dispose();
    controls.reset();
    // Leaves only the second screen's requests for the loop below to look at.
    relay.clearRequests();
    startScreen();
    EXPECT_EQ(controls->error(), QStringLiteral("Некорректный идентификатор устройства"));
    // The id must be refused before any request is built from it, so no host path at all may
    // appear, not even a shortened one.
    for (const StandinRequest &request : relay.requests())
        EXPECT_FALSE(request.rawPath.startsWith(QLatin1String("/api/hosts/"))) << request.rawPath.toStdString();
}

TEST_F(PhoneControlsTest, ForegroundFollowsTheApplicationAndResumingPolls)
{
    startScreen();
    const int stops = speechStops;
    // Losing the foreground stops read-aloud once.
    controls->onLifecycle(Qt::ApplicationInactive);
    EXPECT_FALSE(controls->foreground());
    EXPECT_EQ(speechStops, stops + 1);
    // A poll asks for the jobs once, so this count serves as a count of polls. The timer is set to
    // an hour, which leaves resuming as the cause of the extra one.
    const int jobs = count("GET", QStringLiteral("/api/jobs"));
    controls->onLifecycle(Qt::ApplicationActive);
    settle();
    EXPECT_TRUE(controls->foreground());
    EXPECT_EQ(count("GET", QStringLiteral("/api/jobs")), jobs + 1);
}

TEST_F(PhoneControlsTest, EndReleasesTheLedgerAndTheGuardAndStopsPolling)
{
    // Turns the timer on for this test. With the fixture's hour, the check for no further polls
    // would pass whether or not dispose stops it.
    timing.pollMs = 50;
    startScreen();
    relay.override("POST", QStringLiteral("/api/conversations/conv-host-1-alpha/commands"),
                   StandinReply::error(500, QStringLiteral("Ошибка сервера")), 1);
    controls->setComposer(QStringLiteral("Задача"));
    // The failed send leaves a held command and with it the account guard, which dispose then has
    // to release.
    runSync(controls->send());
    ASSERT_TRUE(link->accountChangeBlocked());
    // QPointer becomes null when the object is destroyed, so the ledger can be checked after its
    // owner has let go of it.
    QPointer<UsageAccounting> ledger = qobject_cast<UsageAccounting *>(controls->usage());
    ASSERT_TRUE(ledger);

    controls->dispose();
    EXPECT_FALSE(link->accountChangeBlocked());
    // Both outcomes are right at this moment: the ledger may already be gone, or be disposed and
    // awaiting deletion. The last line waits for the deletion itself.
    EXPECT_TRUE(ledger.isNull() || ledger->disposed());
    EXPECT_TRUE(controls->scrollback()->disposed());
    // Gives requests already on their way time to arrive before the count is taken. The 200 ms
    // after it would fit four polls of 50 ms.
    spin(50);
    const int polls = count("GET", QStringLiteral("/api/jobs"));
    spin(200);
    EXPECT_EQ(count("GET", QStringLiteral("/api/jobs")), polls);
    EXPECT_TRUE(spinUntil([&] { return ledger.isNull(); }, 5000));
}

TEST_F(PhoneControlsTest, PagedConversationIsPagedUnderTheScreensScope)
{
    console.conversations.put(QStringLiteral("conv-a"), conversationOf("host-1", "alpha"));
    console.current = QStringLiteral("conv-a");
    localrelay::RoutesSeam::archive(console, QStringLiteral("conv-a"), 3);
    int scrolled = 0;
    // Not startScreen, because the signal has to be connected before the first poll can emit it.
    make();
    QObject::connect(controls.get(), &PhoneControls::scrollToNewest, [&] { ++scrolled; });
    controls->start();
    settle();
    // Paging goes on after the poll has settled, so the test waits until the scrollback has
    // stopped loading and has its anchor.
    ASSERT_TRUE(spinUntil([&] { return !controls->scrollback()->loading() && controls->scrollback()->anchored(); }));

    const std::optional<QString> scope = controls->historyScope();
    ASSERT_TRUE(scope);
    // The scope names the conversation together with its host, folder and thread. A change in one
    // of them gives another key, so pages loaded for the old one are not taken for the new.
    EXPECT_EQ(*scope, relay.base().toString() + QStringLiteral("|net-1|conv-a|host-1|alpha|thread-alpha"));
    EXPECT_EQ(controls->scrollback()->scopeKey(), scope);
    EXPECT_TRUE(controls->earlierRow());
    EXPECT_EQ(controls->shownMessages().size(), 3);
    // Waited for, since the signal may come after the anchoring that was awaited above.
    EXPECT_TRUE(spinUntil([&] { return scrolled == 1; }, 2000));
}

// A relay that keeps no shared conversations answers 404 to the current conversation and to
// the resolve: there is no history to page, and the host's own view carries the task and
// its answer, which the screen shows.
TEST_F(PhoneControlsTest, WithoutSharedConversationsTheHostsOwnMessagesAreShown)
{
    // No count is given here, so unlike the single faults in other tests the 404 stays for the
    // whole test.
    relay.override("GET", QStringLiteral("/api/conversations/current"), StandinReply::error(404, QStringLiteral("Нет")));
    relay.override("GET", QStringLiteral("/api/conversations/resolve"), StandinReply::error(404, QStringLiteral("Нет")));
    console.hosts["host-1"]["messages"] = Json::array({Json{{"role", "user"}, {"text", "Собери сайт"}},
                                                       Json{{"role", "assistant"}, {"text", "Сайт собран."}}});
    startScreen();
    EXPECT_FALSE(controls->conversation());
    EXPECT_FALSE(controls->historyScope());
    // The selection counts as confirmed without a conversation. Otherwise readiness would stay at
    // selection and nothing could be sent through such a relay.
    EXPECT_TRUE(controls->confirmed());
    EXPECT_FALSE(controls->pagerInScope());
    EXPECT_FALSE(controls->fragment());
    EXPECT_FALSE(controls->earlierRow());
    const QVariantList shown = controls->shownMessages();
    ASSERT_EQ(shown.size(), 2);
    EXPECT_EQ(shown[1].toMap().value("text"), QStringLiteral("Сайт собран."));
}
