// The VS Code history upload against the stand-in relay over real HTTP: the catalogue in
// chunks and only when it changed, the work list, and each wanted chat's batches between
// its begin and its finish.

#include "agent/visiblehistory.h"
#include "agent/vscodehistorysync.h"
#include "relay-standin/historystandin.h"
#include "relay-standin/routesseam.h"
#include "relaytestfixture.h"
#include <QRegularExpression>
#include <set>

using namespace tessary;
using namespace tessary::test;

namespace {

// Only a null name gets the default one. A blank name is kept as given, which lets a test send one
// through.
Json chatEntry(int index, const QString &name = {})
{
    Json chat = Json::object();
    chat["id"] = "chat-" + std::to_string(index);
    chat["project_id"] = "vscode-" + std::to_string(index);
    chat["directory"] = "/w";
    chat["archived"] = index % 2 == 0;
    chat["can_continue"] = false;
    chat["name"] = toStd(name.isNull() ? QStringLiteral("Чат %1").arg(index) : name);
    chat["updated_at"] = 1700000000 + index;
    return chat;
}

// Items are numbered from `from`, so turns of one chat can be given ids that do not overlap.
// `sizes` maps an item's number to the length of its text; it is taken by value, so looking items
// up with [] changes nothing for the caller. A size of -3 MiB gives 524288 control characters,
// which are 3 MiB once written as JSON.
Json turnOf(const std::string &id, const char *status, int count, int from, std::map<int, int> sizes = {})
{
    Json items = Json::array();
    for (int index = from; index < from + count; ++index) {
        std::string text = "m" + std::to_string(index);
        // A negative size: that many bytes of JSON within the code point limit, as control
        // characters that JSON writes in six bytes each.
        if (sizes.count(index) && sizes[index] < 0)
            text += std::string(std::size_t(-sizes[index] / 6), '\x01');
        else if (sizes.count(index))
            text.resize(std::size_t(sizes[index]), 'x');
        items.push_back(Json{{"type", "agentMessage"}, {"id", "a" + std::to_string(index)}, {"text", text}});
    }
    return Json{{"id", id}, {"status", status}, {"items", items}};
}

// The map is shared with the fixture, so chats a test adds after SetUp are found here. A chat that
// is not in it fails the read, which is how a test lists a chat that has gone.
QCoro::Task<Json> giveThread(std::shared_ptr<std::map<QString, Json>> threads, QString id)
{
    if (!threads->count(id))
        throw Failure(QStringLiteral("нет такого чата"));
    Json copy = threads->at(id);   // QCoro 0.8 moves out of an lvalue given to co_return
    co_return copy;
}

QCoro::Task<> nothing(std::shared_ptr<int> count)
{
    ++*count;
    co_return;
}

// A free function rather than a lambda with captures: a coroutine copies its parameters into its
// own frame, whereas captures stay in the lambda object and may be gone when the coroutine
// resumes.
QCoro::Task<Json> linkCall(NetworkLink *link, QString path, std::optional<Json> body)
{
    QCoro::Task<Json> asking = link->call(path, std::move(body));
    co_return co_await asking;
}

// The sync under test reaches the outside only through its hooks, and the fixture stands behind
// each of them: calls go over the link to the relay, while the scope, the chats, the threads and
// the clock are members a test changes between passes. Counters record the hooks that only notify.
class VscodeSyncTest : public RelayFixture
{
protected:
    void SetUp() override
    {
        startRelay(false);
        // The uploads come from this host's session.
        relay.setDeviceId(QStringLiteral("host-1"));
        history = std::make_unique<HistoryStandin>(relay);
        VscodeHistorySync::Hooks hooks;
        hooks.call = std::bind(linkCall, link.get(), std::placeholders::_1, std::placeholders::_2);
        hooks.historyScope = [this] { return scope; };
        // The sync gets the fixture's own array and writes into it: the conversation ids the relay
        // assigns appear in `chats`.
        hooks.chats = [this] { return &chats; };
        hooks.readThread = std::bind(giveThread, threads, std::placeholders::_1);
        hooks.claimOwner = std::bind(nothing, claims);
        hooks.changed = [this] { ++changes; };
        hooks.refreshCatalogue = std::bind(nothing, refreshes);
        hooks.clock = [this] { return now; };
        sync = std::make_unique<VscodeHistorySync>(std::move(hooks));
    }

    // The clock moves on after the tick, by just the spacing the sync keeps between ticks, so
    // passes called one after another all do their work. Tests of the spacing itself call tick()
    // and move the clock themselves.
    void pass()
    {
        runSync(sync->tick(), 60000);
        now = now.addSecs(3);
    }

    // The relay's record is never cleared within a test, so counts grow over the passes: three
    // posts, then six, then nine.
    std::vector<Json> catalogPosts() const
    {
        std::vector<Json> bodies;
        for (const StandinRequest &request : relay.requestsTo("POST", QStringLiteral("/api/vscode-history/catalog")))
            bodies.push_back(request.json());
        return bodies;
    }

    std::vector<std::size_t> catalogChunks() const
    {
        std::vector<std::size_t> sizes;
        for (const Json &post : catalogPosts())
            sizes.push_back(post["items"].size());
        return sizes;
    }

    // The bodies of every upload step of that name the relay received, in order.
    std::vector<Json> uploadsOf(const char *step) const
    {
        // Any conversation id matches, so a request sent under a wrong id is counted too.
        const QRegularExpression path(QStringLiteral("^/api/vscode-history/[^/]+/") + QLatin1String(step) + QLatin1Char('$'));
        std::vector<Json> bodies;
        for (const StandinRequest &request : relay.requests()) {
            if (request.method == "POST" && path.match(request.path).hasMatch())
                bodies.push_back(Json{{"body", request.json()}});
        }
        return bodies;
    }

    Json workItem(const QString &thread, const QString &conversation = {}) const
    {
        return Json{{"conversation_id", toStd(conversation.isEmpty() ? HistoryStandin::conversationFor(QStringLiteral("host-1"), thread) : conversation)},
                    {"generation", 7}, {"thread_id", toStd(thread)}};
    }

    // The relay's work list from now on: each item of this host's own chat is one it asked
    // for (so that its upload is taken), the others are what a faulty relay lists.
    void want(const Json &items)
    {
        // Queueing comes before the list is replaced and only for matching ids; an item with
        // another conversation is listed without being asked for.
        for (const Json &item : items) {
            const QString thread = jsonString(item, "thread_id");
            if (jsonString(item, "conversation_id") == HistoryStandin::conversationFor(QStringLiteral("host-1"), thread))
                localrelay::RoutesSeam::queue(*history, QStringLiteral("host-1"), thread);
        }
        relay.override("GET", QStringLiteral("/api/vscode-history/work"),
                       StandinReply::json(Json{{"protocol", 1}, {"items", items}}));
    }

    std::unique_ptr<HistoryStandin> history;
    std::optional<QString> scope = QStringLiteral("http://relay|net-1|host-1");
    Json chats = Json::array();
    std::shared_ptr<std::map<QString, Json>> threads = std::make_shared<std::map<QString, Json>>();
    std::shared_ptr<int> claims = std::make_shared<int>(0);
    std::shared_ptr<int> refreshes = std::make_shared<int>(0);
    std::unique_ptr<VscodeHistorySync> sync;
    int changes = 0;
    QDateTime now = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);
};

TEST_F(VscodeSyncTest, TwoHundredFiftyChatsGoAsOneHundredOneHundredAndFiftyOnlyWhenChanged)
{
    for (int index = 0; index < 250; ++index)
        chats.push_back(chatEntry(index));
    pass();
    // The 250 chats fill two chunks of 100 and leave 50, so the second chunk starts at chat-100.
    EXPECT_EQ(catalogChunks(), (std::vector<std::size_t>{100, 100, 50}));
    EXPECT_EQ(catalogPosts()[1]["items"][0],
              parseJson(R"({"thread_id":"chat-100","project_id":"vscode-100","title":"Чат 100","archived":true,"native_revision":"1700000100"})"));
    // The id from the relay's answer is stored in the chat, including for the last chat of the
    // last chunk.
    EXPECT_EQ(chats[249]["conversation_id"], toStd(HistoryStandin::conversationFor(QStringLiteral("host-1"), QStringLiteral("chat-249"))));
    EXPECT_EQ(relay.requestsTo("GET", QStringLiteral("/api/vscode-history/work")).size(), 1u);
    EXPECT_EQ(*claims, 1);
    EXPECT_EQ(*refreshes, 1);
    EXPECT_EQ(changes, 1);

    // Nothing changed, so only the work list is asked for. The conversation ids the first pass
    // wrote into the chats do not count as a change.
    pass();
    EXPECT_EQ(catalogPosts().size(), 3u);
    EXPECT_EQ(relay.requestsTo("GET", QStringLiteral("/api/vscode-history/work")).size(), 2u);
    // One new name sends the whole catalogue again, three chunks and not just the one holding
    // chat-7.
    chats[7]["name"] = "Новое имя";
    pass();
    EXPECT_EQ(catalogChunks().size(), 6u);
    // Another scope has not been sent this catalogue, so the same chats go out again in full.
    scope = QStringLiteral("http://relay|net-2|host-1");
    pass();
    EXPECT_EQ(catalogChunks().size(), 9u);

    // A blank name and no revision.
    chats = Json::array({chatEntry(1, QStringLiteral("   "))});
    chats[0].erase("updated_at");
    pass();
    EXPECT_EQ(catalogPosts().back()["items"][0]["title"], "Чат VS Code");
    EXPECT_EQ(catalogPosts().back()["items"][0]["native_revision"], "");
}

TEST_F(VscodeSyncTest, TicksAreSpacedByThreeSecondsAndAnEmptyCatalogueSendsNothing)
{
    runSync(sync->tick());
    // Two seconds after the first tick is too early, so the work list has still been asked for
    // once below.
    now = now.addSecs(2);
    runSync(sync->tick());
    EXPECT_EQ(relay.requestsTo("GET", QStringLiteral("/api/vscode-history/work")).size(), 1u);
    EXPECT_TRUE(catalogPosts().empty());
    // Also after a failed pass.
    now = now.addSecs(1);
    // At three seconds the tick runs and its request fails. The attempt still starts a new
    // interval: two seconds later nothing is sent, a second after that the list is asked for
    // again.
    relay.override("GET", QStringLiteral("/api/vscode-history/work"), StandinReply::error(500, QStringLiteral("занят")), 1);
    runSync(sync->tick());
    now = now.addSecs(2);
    runSync(sync->tick());
    EXPECT_EQ(relay.requestsTo("GET", QStringLiteral("/api/vscode-history/work")).size(), 2u);
    now = now.addSecs(1);
    runSync(sync->tick());
    EXPECT_EQ(relay.requestsTo("GET", QStringLiteral("/api/vscode-history/work")).size(), 3u);
    // No scope: nothing at all.
    scope.reset();
    // Enough time has passed for a tick, so it is the missing scope alone that keeps it from
    // asking.
    now = now.addSecs(3);
    runSync(sync->tick());
    EXPECT_EQ(relay.requestsTo("GET", QStringLiteral("/api/vscode-history/work")).size(), 3u);
}

// The work list mixes a full chat, one that cannot be read, two malformed conversation ids and an
// empty chat. The two ids are 32 characters with capitals and 31 in lower case; both are passed
// over, and the chat after them is still uploaded.
TEST_F(VscodeSyncTest, AChatUploadsItsFinishedThenItsPendingMessagesBetweenBeginAndFinish)
{
    chats = Json::array({chatEntry(1), chatEntry(2)});
    (*threads)[QStringLiteral("chat-1")] = Json{{"id", "chat-1"}, {"turns", Json::array({turnOf("t1", "completed", 50, 0), turnOf("t2", "failed", 45, 50),
                                                                                          turnOf("t3", "inProgress", 3, 95)})}};
    (*threads)[QStringLiteral("chat-2")] = Json{{"id", "chat-2"}, {"turns", Json::array()}};
    want(Json::array({workItem(QStringLiteral("chat-1")), workItem(QStringLiteral("chat-gone")),
                                 workItem(QStringLiteral("x"), QStringLiteral("ABCDEF0123456789abcdef0123456789")),
                                 workItem(QStringLiteral("x"), QStringLiteral("abcdef0123456789abcdef012345678")),
                                 workItem(QStringLiteral("chat-2"))}));
    pass();
    const std::vector<Json> begins = uploadsOf("begin");
    ASSERT_EQ(begins.size(), 3u);   // the malformed ids made no request at all
    EXPECT_EQ(begins[0]["body"], parseJson(R"({"generation":7})"));
    const std::vector<Json> batches = uploadsOf("batch");
    ASSERT_EQ(batches.size(), 4u);
    // The completed and the failed turn both count as finished: 50 + 45 = 95 messages go as 40, 40
    // and 15. The three of the running turn follow as pending, and their offset starts again at 0.
    const std::vector<std::tuple<std::size_t, bool, int>> expected = {{40, false, 0}, {40, false, 40}, {15, false, 80}, {3, true, 0}};
    const Json firstUpload = batches[0]["body"]["upload_id"];
    ASSERT_TRUE(firstUpload.is_string());
    for (std::size_t index = 0; index < expected.size(); ++index) {
        const Json &body = batches[index]["body"];
        EXPECT_EQ(body["messages"].size(), std::get<0>(expected[index]));
        EXPECT_EQ(body["pending"], std::get<1>(expected[index]));
        EXPECT_EQ(body["offset"], std::get<2>(expected[index]));
        EXPECT_EQ(body["upload_id"], firstUpload);   // the begin answer travels with every request
    }
    EXPECT_EQ(batches[3]["body"]["messages"][0], pendingVisibleMessages((*threads)[QStringLiteral("chat-1")])[0]);
    const std::vector<Json> finishes = uploadsOf("finish");
    ASSERT_EQ(finishes.size(), 3u);
    // Each chat finishes the upload its own begin was given, and no two share one.
    const auto withUpload = [](const char *text, const Json &upload) {
        Json body = parseJson(text);
        body["upload_id"] = upload;
        return body;
    };
    // The expected count covers both lists, 95 finished and 3 pending.
    EXPECT_EQ(finishes[0]["body"], withUpload(R"({"generation":7,"upload_id":"","expected":98})", firstUpload));
    // chat-gone could not be read, so its upload, already begun, is closed as failed with nothing
    // expected. The pass then goes on to chat-2, whose empty upload finishes as a success.
    EXPECT_EQ(finishes[1]["body"], withUpload(R"({"generation":7,"upload_id":"","expected":0,"failed":true})", finishes[1]["body"]["upload_id"]));
    EXPECT_EQ(finishes[2]["body"], withUpload(R"({"generation":7,"upload_id":"","expected":0})", finishes[2]["body"]["upload_id"]));
    // The last two bodies were compared using their own upload ids, so it is this set that shows
    // the three ids differ.
    const std::set<Json> uploads{finishes[0]["body"]["upload_id"], finishes[1]["body"]["upload_id"], finishes[2]["body"]["upload_id"]};
    EXPECT_EQ(uploads.size(), 3u);
    // The relay now pages the uploaded copy.
    EXPECT_EQ(localrelay::RoutesSeam::chatItems(*history, HistoryStandin::conversationFor(QStringLiteral("host-1"), QStringLiteral("chat-1"))).size(), 98u);
}

// Messages are split over batches by their size as JSON as well as by number, and a chat whose
// messages cannot be sent is closed with a failed finish. The counts below include the requests of
// earlier passes.
TEST_F(VscodeSyncTest, SizeLimitsAndAmbiguousIdsFailTheChatWithItsFinish)
{
    chats = Json::array({chatEntry(1), chatEntry(2), chatEntry(3)});
    (*threads)[QStringLiteral("chat-1")] = Json{{"id", "chat-1"}, {"turns", Json::array({turnOf("t1", "completed", 3, 0, {{0, -3 * 1024 * 1024}, {1, -5 * 1024 * 1024}})})}};
    want(Json::array({workItem(QStringLiteral("chat-1"))}));
    pass();
    std::vector<Json> batches = uploadsOf("batch");
    ASSERT_EQ(batches.size(), 2u);
    // The first two messages are 3 MiB and 5 MiB as JSON and with their other fields come to just
    // over 8 MiB, so they are split. The short third one still fits beside the second, and the
    // offset counts messages, not bytes.
    EXPECT_EQ(batches[0]["body"]["messages"].size(), 1u);
    EXPECT_EQ(batches[1]["body"]["messages"].size(), 2u);
    EXPECT_EQ(batches[1]["body"]["offset"], 1);

    (*threads)[QStringLiteral("chat-2")] = Json{{"id", "chat-2"}, {"turns", Json::array({turnOf("t1", "completed", 2, 0, {{1, 8 * 1024 * 1024}})})}};
    // The same turn and item listed as finished and as running: one id in both lists.
    (*threads)[QStringLiteral("chat-3")] =
        Json{{"id", "chat-3"}, {"turns", Json::array({turnOf("t1", "completed", 1, 0), turnOf("t1", "inProgress", 1, 0)})}};
    want(Json::array({workItem(QStringLiteral("chat-2")), workItem(QStringLiteral("chat-3"))}));
    pass();
    std::vector<Json> finishes = uploadsOf("finish");
    ASSERT_EQ(finishes.size(), 2u);   // the failed chat ends the pass: the next one waits
    // Both messages are expected although none was sent.
    EXPECT_EQ(finishes[1]["body"]["expected"], 2);
    EXPECT_EQ(finishes[1]["body"]["failed"], true);
    // Still the two batches of chat-1: the oversized second message stops chat-2 before its short
    // first message goes out.
    EXPECT_EQ(uploadsOf("batch").size(), 2u);

    want(Json::array({workItem(QStringLiteral("chat-3"))}));
    pass();
    finishes = uploadsOf("finish");
    ASSERT_EQ(finishes.size(), 3u);
    EXPECT_EQ(finishes[2]["body"]["failed"], true);
    // The repeated message is counted once in each list, 1 + 1, and the upload is closed as failed
    // rather than having one of them dropped.
    EXPECT_EQ(finishes[2]["body"]["expected"], 2);
}

// The relay's conversation id becomes a segment of the upload's path: one with a line feed
// after it is no id, and nothing goes out under it.
TEST_F(VscodeSyncTest, AConversationIdEndingInALineFeedIsNeverUploadedTo)
{
    chats = Json::array({chatEntry(1)});
    (*threads)[QStringLiteral("chat-1")] = Json{{"id", "chat-1"}, {"turns", Json::array({turnOf("t1", "completed", 2, 0)})}};
    const QString conversation = HistoryStandin::conversationFor(QStringLiteral("host-1"), QStringLiteral("chat-1"));
    want(Json::array({workItem(QStringLiteral("chat-1"), conversation + QLatin1Char('\n'))}));
    pass();
    EXPECT_TRUE(uploadsOf("begin").empty());
    // The raw path is searched because a line feed would travel there percent-encoded.
    for (const StandinRequest &request : relay.requests())
        EXPECT_FALSE(request.rawPath.contains(QStringLiteral("%0A"))) << request.rawPath.toStdString();

    want(Json::array({workItem(QStringLiteral("chat-1"), conversation)}));
    pass();
    EXPECT_EQ(uploadsOf("begin").size(), 1u) << "the same id without the line feed is uploaded to";
}

// Ninety messages need three batches, so two are still to come when the scope disappears during
// the first. The sync has to notice this after the answer and send neither them nor a finish in
// the name of a session that has ended.
TEST_F(VscodeSyncTest, ASignOutDuringAnUploadStopsItWithoutAFinish)
{
    chats = Json::array({chatEntry(1)});
    (*threads)[QStringLiteral("chat-1")] = Json{{"id", "chat-1"}, {"turns", Json::array({turnOf("t1", "completed", 90, 0)})}};
    want(Json::array({workItem(QStringLiteral("chat-1"))}));
    relay.override("POST", QStringLiteral("/api/vscode-history/([^/]+)/batch"), [this](const StandinRequest &) {
        scope.reset();   // signed out while the batch was on its way
        return StandinReply::json(Json::object());
    }, 1);
    pass();
    EXPECT_EQ(uploadsOf("batch").size(), 1u);
    EXPECT_TRUE(uploadsOf("finish").empty());
    // The changed hook is not called for a pass cut short by a sign-out, unlike one that ends on
    // an unknown protocol.
    EXPECT_EQ(changes, 0);
}

TEST_F(VscodeSyncTest, ProtocolsTheProgramDoesNotSpeakEndThePass)
{
    chats = Json::array({chatEntry(1)});
    relay.override("POST", QStringLiteral("/api/vscode-history/catalog"),
                   StandinReply::json(Json{{"protocol", 2}, {"items", Json::array()}}), 1);
    pass();
    EXPECT_EQ(catalogPosts().size(), 1u);
    // An unknown protocol in the catalogue's answer ends the pass before the work list is asked
    // for.
    EXPECT_TRUE(relay.requestsTo("GET", QStringLiteral("/api/vscode-history/work")).empty());
    // No key is kept for a catalogue whose answer was not understood; a kept one would make the
    // next pass take it as already sent.
    EXPECT_EQ(sync->catalogKey(), std::nullopt);
    // The listed id is well formed, 32 lower-case hexadecimal digits, so a missing begin is not
    // due to a malformed id.
    relay.override("GET", QStringLiteral("/api/vscode-history/work"),
                   StandinReply::json(Json{{"protocol", 2},
                                           {"items", Json::array({Json{{"conversation_id", "0123456789abcdef0123456789abcdef"},
                                                                       {"thread_id", "chat-1"}}})}}));
    pass();
    EXPECT_EQ(catalogPosts().size(), 2u);   // sent again, whole
    EXPECT_TRUE(uploadsOf("begin").empty());
    // Both passes ended early, yet each one called the changed hook.
    EXPECT_EQ(changes, 2);
}

} // namespace
