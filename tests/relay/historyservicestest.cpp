// The relay link's history services against the stand-in relay over real HTTP: the
// identity and scope texts, one VS Code chat's history in its remote and local forms, a
// host's archived VS Code chats, and the uploads riding on the host session.

#include "agent/codexbridge.h"
#include "agent/offlinehistoryworker.h"
#include "agent/vscodehistorysync.h"
#include "relay-standin/historystandin.h"
#include "relay-standin/routesseam.h"
#include "relay/linkassembly.h"
#include "relay/hostsession.h"
#include "relay/vscodehistorysource.h"
#include "journalfixture.h"
#include "relaytestfixture.h"

#include <QFile>

using namespace tessary;
using namespace tessary::test;
using namespace std::chrono_literals;

namespace {

// The build supplies the directory as a string literal, so the path is joined at compile time.
// Tests hand it over either as controller->enginePath, for agents started on demand, or straight
// to bridge->start().
const QString kFakeAgent = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/fake-agent/fake-agent");

// Numbering starts at 1, so odd messages come from the user and even ones from the assistant:
// messagesOf(3) gives id-1 user, id-2 assistant, id-3 user. With 0 the loop does not run and the
// result is an empty array, not null.
Json messagesOf(int count)
{
    Json list = Json::array();
    for (int index = 1; index <= count; ++index)
        list.push_back(Json{{"item_id", "id-" + std::to_string(index)}, {"role", index % 2 ? "user" : "assistant"},
                            {"text", "message " + std::to_string(index)}});
    return list;
}

// Builds one scenario rule for script(): when the agent is asked for this method, it writes one
// reply holding the result. The reply carries the placeholder "$id" because the request's number
// is not known when the rule is written. The callers here leave repeat on, so a rule can serve
// more than one request.
Json ruleFor(const char *method, const Json &result, bool repeat = true)
{
    return Json{{"on", method}, {"repeat", repeat}, {"do", Json::array({Json{{"write", Json{{"id", "$id"}, {"result", result}}}}})}};
}

class HistoryServicesTest : public RelayFixture
{
protected:
    void SetUp() override
    {
        startRelay(false);
        // The uploads come from this host's session.
        relay.setDeviceId(QStringLiteral("host-1"));
        history = std::make_unique<HistoryStandin>(relay);
        qputenv("FAKE_AGENT_LOG", temp.file(QStringLiteral("agent.log")).toUtf8());
    }
    // Clears the variables first so that they do not leak into the next test, then waits up to ten
    // seconds for the offline workers to finish before the base fixture takes down what they may
    // still be using. The check is an EXPECT, so the base TearDown runs even if the wait fails.
    void TearDown() override
    {
        qunsetenv("FAKE_AGENT_SCENARIO");
        qunsetenv("FAKE_AGENT_LOG");
        EXPECT_TRUE(spinUntil([] { return OfflineHistoryWorker::running() == 0; }, 10000));
        RelayFixture::TearDown();
    }

    // Call this before starting the agent it is meant for: the scenario path travels through the
    // environment, which a running process no longer picks up from here.
    void script(const Json &rules)
    {
        temp.write(QStringLiteral("scenario.json"), QByteArray::fromStdString(rules.dump()));
        qputenv("FAKE_AGENT_SCENARIO", temp.file(QStringLiteral("scenario.json")).toUtf8());
    }

    // Attaches the session to the link, wires the history services and shortens the timings, all
    // before enable(), so the first connection already runs with them. It returns after the
    // session has connected; a failed wait marks the test as failed but still returns the session.
    // A long historyTick leaves the passes to be driven by hand.
    HostSession *readySession(std::chrono::milliseconds historyTick = 100ms)
    {
        auto *session = new HostSession(link.get(), controller.get());
        link->setHostSession(session);
        LinkAssembly::wireHistory(link.get(), session);
        HostSession::Timing timing;
        timing.watchdog = 40ms;
        timing.connect = 3000ms;
        timing.ready = 3000ms;
        timing.second = 50ms;
        timing.history = historyTick;
        session->setTiming(timing);
        session->enable();
        EXPECT_TRUE(spinUntil([&] { return session->connected(); }, 5000));
        return session;
    }

    // Runs the asynchronous open to its end, for at most 30 seconds. With no host given, a
    // signed-in link reads the chat of its own host.
    std::shared_ptr<VscodeHistorySource> open(const Json &chat, std::optional<QString> host = std::nullopt)
    {
        return runSync(link->vscodeHistory(chat, host), 30000);
    }

    QString conversation() const
    {
        return HistoryStandin::conversationFor(QStringLiteral("host-1"), QStringLiteral("chat-1"));
    }

    // Files the messages under host-1, the same host conversation() uses, so archiving chat-1
    // fills exactly the conversation that method names.
    void archiveChat(const QString &thread, const Json &messages)
    {
        localrelay::RoutesSeam::archiveChat(*history, QStringLiteral("host-1"), thread, messages);
    }

    // Built in SetUp and not at construction, because it needs the relay after startRelay().
    std::unique_ptr<HistoryStandin> history;
};

TEST_F(HistoryServicesTest, TheIdentityAlwaysAndTheScopeOnlyForAReadyTrustedHost)
{
    // The identity is five fields joined by bars: relay address, network, device and two flags.
    // The archive owner's scope stops after the network, so it is the same for every device there.
    // Being signed in is not enough for the history scope, which stays empty until a session is
    // ready.
    const QString base = relay.base().toString();
    EXPECT_EQ(link->historyIdentity(), base + QStringLiteral("|net-1|host-1|true|true"));
    EXPECT_EQ(link->archiveOwnerScope(), base + QStringLiteral("|net-1"));
    EXPECT_EQ(link->_historyScope(), std::nullopt);
    readySession();
    EXPECT_EQ(link->_historyScope(), base + QStringLiteral("|net-1|host-1"));
    // Signing out turns the missing names into the word null and keeps the number of fields. The
    // scope is gone at once: it is read straight after the call, with no turn of the event loop in
    // between.
    link->setSession(QString(), QString(), QString(), QString(), false);
    EXPECT_EQ(link->historyIdentity(), base + QStringLiteral("|null|null|false|false"));
    EXPECT_EQ(link->_historyScope(), std::nullopt);
}

TEST_F(HistoryServicesTest, ASignedInHostReadsItsOwnChatFromTheRelaysArchive)
{
    // One hundred messages are more than one page of 40, so the page check below can tell the
    // newest end from the oldest.
    archiveChat(QStringLiteral("chat-1"), messagesOf(100));
    const auto source = open(Json{{"id", "entry-id"}, {"vscode_id", "chat-1"}});
    ASSERT_TRUE(source);
    // The key is the link's identity followed by host and conversation, so a change of account,
    // device or chat gives another key.
    EXPECT_EQ(source->key, link->historyIdentity() + QStringLiteral("|host-1|") + conversation());
    EXPECT_TRUE(source->valid());
    const auto resolves = relay.requestsTo("GET", QStringLiteral("/api/vscode-history/resolve"));
    ASSERT_EQ(resolves.size(), 1u);
    EXPECT_EQ(resolves[0].query.queryItemValue(QStringLiteral("thread_id")), QStringLiteral("chat-1"));

    const Json summary = runSync(source->summary());
    EXPECT_EQ(summary["archive_total"], 100);
    // With before=0 the page is counted from the newest message: of 100 messages a limit of 40
    // leaves sequences 61 to 100, so the first item has sequence 61.
    const QString own = QStringLiteral("/api/conversations/") + conversation() + QStringLiteral("/messages?before=0&limit=40");
    const Json page = runSync(source->page(own));
    EXPECT_EQ(page["items"].size(), 40u);
    EXPECT_EQ(page["items"][0]["sequence"], 61);
    const auto pages = relay.requestsTo("GET", QStringLiteral("/api/conversations/") + conversation() + QStringLiteral("/messages"));
    ASSERT_EQ(pages.size(), 1u);
    // The path passed in had only before and limit; the source adds include_pending itself.
    EXPECT_EQ(pages[0].query.queryItemValue(QStringLiteral("include_pending")), QStringLiteral("1"));

    // A path naming another conversation is refused locally. The request count is taken before the
    // call and must not move, which shows the refusal comes before anything is sent.
    const std::size_t asked = relay.requests().size();
    EXPECT_EQ(failureOf(source->page(QStringLiteral("/api/conversations/0000/messages?before=0&limit=40"))),
              QStringLiteral("Изменился источник истории"));
    EXPECT_EQ(relay.requests().size(), asked);

    // A failed full load is not a failure of the source: the summary says it.
    runSync(source->load(true));
    EXPECT_EQ(history->uploadsOf("load").back()["body"], parseJson(R"({"force":true})"));
    // Only one load is answered with 503. The relay's own state is then set to loading, yet the
    // summary must say error: the failure remembered by the source wins over the state the relay
    // reports.
    relay.override("POST", QStringLiteral("/api/vscode-history/([^/]+)/load"), StandinReply::error(503, QStringLiteral("Компьютер не в сети")), 1);
    runSync(source->load(false));
    localrelay::RoutesSeam::setChatState(*history, conversation(), QStringLiteral("loading"));
    Json failed = runSync(source->summary());
    EXPECT_EQ(failed["history_error"], "Не удалось загрузить всю переписку: Компьютер не в сети");
    EXPECT_EQ(failed["history_state"], "error");
    // This load succeeds, because the override was used up, and that clears the remembered error.
    runSync(source->load(false));
    EXPECT_FALSE(runSync(source->summary()).contains("history_error"));

    // Moving to net-2 changes the identity the source was opened under. It is now invalid, and its
    // calls fail with the account error, not with the one for a changed source.
    link->setSession(QStringLiteral("token-of-this-session-0123456789"), QStringLiteral("host-1"), QStringLiteral("net-2"),
                     QStringLiteral("anna"), true);
    EXPECT_FALSE(source->valid());
    EXPECT_EQ(failureOf(source->summary()), QStringLiteral("Изменился аккаунт"));
}

TEST_F(HistoryServicesTest, AResolveForAnotherChatOrHostIsRefused)
{
    // Two replies that must not be believed: the first names host-9 although host-1 asked, the
    // second has the right chat and host but a number where the conversation id should be text.
    // Each override answers one request, so the second call meets the second reply.
    relay.override("GET", QStringLiteral("/api/vscode-history/resolve"),
                   StandinReply::json(Json{{"thread_id", "chat-1"}, {"host_id", "host-9"}, {"conversation_id", "c"}}), 1);
    EXPECT_EQ(failureOf(link->vscodeHistory(Json{{"id", "chat-1"}})), QStringLiteral("Изменился источник истории"));
    relay.override("GET", QStringLiteral("/api/vscode-history/resolve"),
                   StandinReply::json(Json{{"thread_id", "chat-1"}, {"host_id", "host-1"}, {"conversation_id", 5}}), 1);
    EXPECT_EQ(failureOf(link->vscodeHistory(Json{{"id", "chat-1"}})), QStringLiteral("Изменился источник истории"));
}

TEST_F(HistoryServicesTest, WithoutASignInTheStudioReadsTheChatItselfAndAConsoleIsRefused)
{
    AgentProfile profileHome;
    // The journal holds a start event and no end, which agrees with turn t2 that the agent reports
    // as inProgress.
    const QString journal = profileHome.journal(QStringLiteral("chat-1"), {taskEvent("task_started")});
    link->setSession(QString(), QString(), QString(), QString(), false);
    controller->enginePath = kFakeAgent;
    // The chat is listed in the controller with the same directory as the thread's cwd.
    controller->vscodeChats = Json::array({Json{{"id", "chat-1"}, {"directory", "/w/site"}}});
    Json thread = parseJson(R"({"id":"chat-1","cwd":"/w/site","status":"idle","turns":[
        {"id":"t1","status":"completed","items":[{"type":"userMessage","id":"u1","content":[{"type":"text","text":"Сделай"}]},
                                                 {"type":"agentMessage","id":"a1","text":"Сделано"}]},
        {"id":"t2","status":"inProgress","items":[{"type":"agentMessage","id":"a2","text":"Работаю","phase":"commentary"}]}]})");
    thread["path"] = toStd(journal);
    script(Json::array({ruleFor("thread/read", Json{{"thread", thread}})}));
    // Without a sign-in the source reads through the local agent. Its key starts with "local:" and
    // its load function is empty, so callers must test load before calling it.
    const auto source = open(Json{{"id", "chat-1"}});
    EXPECT_EQ(source->key, QStringLiteral("local:chat-1"));
    EXPECT_FALSE(source->load);
    const Json summary = runSync(source->summary());
    // Two items of the finished turn and one of the running turn make three, and the running one
    // makes the history pending.
    EXPECT_EQ(summary["archive_total"], 3);
    EXPECT_EQ(summary["history_has_pending"], true);
    const Json page = runSync(source->page(QStringLiteral("/api/conversations/chat-1/messages?before=0&limit=40")));
    ASSERT_EQ(page["items"].size(), 3u);
    // The item id is copied from the answer itself, so the comparison pins every other field and
    // leaves the id open. Items of the finished turn carry no pending key at all, as the next
    // check shows.
    EXPECT_EQ(compactJson(page["items"][2]), compactJson(Json{{"item_id", page["items"][2]["item_id"]}, {"role", "assistant"},
                                                              {"text", "Работаю"}, {"phase", "commentary"}, {"pending", true}, {"sequence", 3}}));
    EXPECT_FALSE(page["items"][0].contains("pending"));
    // The whole local read made no request to the relay.
    EXPECT_TRUE(relay.requests().empty());
    // A different device name is enough to end the source, even though the link is still signed
    // out.
    link->setSession(QString(), QStringLiteral("other"), QString(), QString(), false);
    EXPECT_FALSE(source->valid());

    // The third argument makes this link a console. Without a sign-in it gets an error and does
    // not fall back to reading the chat through the local agent.
    NetworkLink console(controller.get(), relay.base(), true);
    EXPECT_EQ(failureOf(console.vscodeHistory(Json{{"id", "chat-1"}})), QStringLiteral("Войдите в свою сеть и подтвердите устройство"));
}

TEST_F(HistoryServicesTest, AHostsCatalogueIsReadPageByPageUnderOneIdentity)
{
    // Two full pages and five more chats need exactly three requests, so the count below fails
    // both if paging stops early and if it asks once too often.
    const int chats = 2 * HistoryStandin::kCatalogPage + 5;
    for (int index = 1; index <= chats; ++index)
        localrelay::RoutesSeam::catalogue(*history, QStringLiteral("host-1"), QStringLiteral("chat-%1").arg(index));
    const Json list = runSync(link->vscodeCatalog(QStringLiteral("host-1")));
    ASSERT_EQ(list.size(), std::size_t(chats));
    EXPECT_EQ(list[std::size_t(chats - 1)]["id"], toStd(QStringLiteral("chat-%1").arg(chats)));
    EXPECT_EQ(relay.requestsTo("GET", QStringLiteral("/api/vscode-history/catalog")).size(), 3u);

    relay.override("GET", QStringLiteral("/api/vscode-history/catalog"),
                   StandinReply::json(Json{{"protocol", 2}, {"items", Json::array()}, {"next_cursor", nullptr}}), 1);
    EXPECT_EQ(failureOf(link->vscodeCatalog(QStringLiteral("host-1"))), QStringLiteral("Обновите сервер полной истории"));
    // This reply must serve both requests: the first page points to cursor "again", and so does
    // the second. Seeing the same cursor twice has to end the read, which would otherwise go round
    // for ever.
    relay.override("GET", QStringLiteral("/api/vscode-history/catalog"),
                   StandinReply::json(Json{{"protocol", 1}, {"items", Json::array()}, {"next_cursor", "again"}}));
    EXPECT_EQ(failureOf(link->vscodeCatalog(QStringLiteral("host-1"))), QStringLiteral("Повтор страницы каталога"));
    // The sign-out happens while the request is being answered, so the page itself is well formed.
    // The account must therefore be checked after the reply as well as before asking.
    relay.override("GET", QStringLiteral("/api/vscode-history/catalog"), [this](const StandinRequest &) {
        link->setSession(QString(), QString(), QString(), QString(), false);   // signed out meanwhile
        return StandinReply::json(Json{{"protocol", 1}, {"items", Json::array()}, {"next_cursor", nullptr}});
    });
    EXPECT_EQ(failureOf(link->vscodeCatalog(QStringLiteral("host-1"))), QStringLiteral("Изменился аккаунт"));
}

TEST_F(HistoryServicesTest, TheHostSessionTicksTheHistoryUploadWhileReadyAndArchivesTheSelectedThread)
{
    // The selected project's thread, as the studio's own agent tells it.
    auto item = std::make_shared<TessaryProject>();
    item->id = QStringLiteral("project-1");
    item->name = QStringLiteral("Сайт");
    item->threadId = QStringLiteral("thread-1");
    controller->projects.append(item);
    controller->selectedId = item->id;
    QDir().mkpath(controller->projectDirectory());
    const Json thread = parseJson(R"({"id":"thread-1","turns":[{"id":"t1","status":"completed","items":[
        {"type":"userMessage","id":"u1","content":[{"type":"text","text":"Привет"}]},{"type":"agentMessage","id":"a1","text":"Здравствуйте"}]}]})");
    // The empty list with a null cursor is a complete catalogue, so only the selected thread has
    // anything to archive.
    script(Json::array({ruleFor("thread/read", Json{{"thread", thread}}),
                        ruleFor("thread/list", parseJson(R"({"data":[],"nextCursor":null})"))}));
    runSync(controller->bridge->start(kFakeAgent, temp.path()), 15000);
    // The bridge was started directly, so the controller's flags are set by hand, before the
    // session comes up and looks for work.
    controller->connected = true;
    controller->authenticated = true;

    HostSession *session = readySession();
    const auto archivePosts = [&] { return relay.requestsTo("POST", QStringLiteral("/api/conversations/archive")); };
    ASSERT_TRUE(spinUntil([&] { return !archivePosts().empty(); }, 5000));
    const Json posted = archivePosts()[0].json();
    EXPECT_EQ(posted["thread_id"], "thread-1");
    EXPECT_EQ(posted["title"], "Сайт");
    EXPECT_EQ(posted["messages"].size(), 2u);
    // The file records the scope without the device, in the same form as archiveOwnerScope().
    EXPECT_EQ(temp.read(QStringLiteral("data/studio/conversation-source-owner.json")),
              compactJsonBytes(Json{{"schema", 1}, {"scope", toStd(link->archiveOwnerScope())}}));
    // Every tick of the session's history timer asks the relay for work.
    const auto work = [&] { return relay.requestsTo("GET", QStringLiteral("/api/vscode-history/work")).size(); };
    ASSERT_TRUE(spinUntil([&] { return work() >= 1; }, 5000));
    // This clock runs an hour ahead but keeps moving, as it is worked out anew at each call. More
    // work requests must arrive after the jump.
    link->setHistoryClock([] { return QDateTime::currentDateTimeUtc().addSecs(3600); });
    const std::size_t before = work();
    ASSERT_TRUE(spinUntil([&] { return work() > before; }, 5000));
    session->disable();
    // The first wait lets requests already under way arrive before the count is taken. The second
    // spans about four ticks of 100 ms, so a timer still running would show.
    spin(300);
    const std::size_t stopped = work();
    spin(400);
    EXPECT_EQ(work(), stopped);
}

TEST_F(HistoryServicesTest, AFailingCatalogueRefreshIsAskedForAtMostEveryThirtySeconds)
{
    // The agent is not connected: each refresh starts a private agent, which fails.
    controller->enginePath = kFakeAgent;
    // The list is a string where an array belongs, so the agent starts and answers but the refresh
    // fails.
    script(Json::array({ruleFor("thread/list", parseJson(R"({"data":"broken"})"))}));
    QDateTime now = QDateTime::currentDateTimeUtc().addSecs(1000);
    // The clock stands still unless the test moves now, which makes the thirty-second limit exact
    // whatever the machine's speed.
    link->setHistoryClock([&now] { return now; });
    // With an hour between ticks the session's timer stays out of the way, and the passes below
    // are the ones the test calls for.
    readySession(1h);
    // The log gains one "pid" entry for each agent started, so this counts the refreshes tried.
    const auto agents = [&] { return temp.read(QStringLiteral("agent.log")).count("\"pid\""); };
    VscodeHistorySync *upload = link->vscodeArchive();
    // The snapshot that "ready" published ran the first pass.
    ASSERT_TRUE(spinUntil([&] { return agents() == 1 && !upload->running() && !controller->vscodeLoading(); }, 30000));
    EXPECT_EQ(controller->vscodeError, QStringLiteral("Не удалось обновить чаты VS Code"));
    const std::size_t passes = relay.requestsTo("GET", QStringLiteral("/api/vscode-history/work")).size();
    // Nine steps of 3 seconds reach 27, still under the limit: no new agent starts, though each
    // pass asks the relay for work. The tenth step makes 30 and the second agent appears. Waiting
    // for the previous pass before each tick keeps the count at one request a step.
    for (int step = 1; step <= 9; ++step) {
        now = now.addSecs(3);
        ASSERT_TRUE(spinUntil([&] { return !upload->running(); }, 30000));
        runSync(upload->tick(), 30000);
    }
    EXPECT_EQ(agents(), 1);
    EXPECT_EQ(relay.requestsTo("GET", QStringLiteral("/api/vscode-history/work")).size(), passes + 9);
    now = now.addSecs(3);
    ASSERT_TRUE(spinUntil([&] { return !upload->running(); }, 30000));
    runSync(upload->tick(), 30000);
    EXPECT_EQ(agents(), 2);
}

} // namespace
