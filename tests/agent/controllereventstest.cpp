// The agent's notifications and requests as the workspace controller takes them, streamed
// by the scripted fake agent through the real bridge: conversation messages, work items,
// approvals and questions, the end of a turn and the journal around it.

#include "controlleragent.h"

#include "agent/visiblehistory.h"

using namespace tessary;
using namespace tessary::test;

namespace {

// The thread is fixed to "th-1", the one sendWithStream gives the project, so only the turn
// varies. A test that needs another thread has to change params["threadId"] in the returned
// message.
Json item(const char *method, const char *turn, const Json &record)
{
    Json params = Json::object();
    params["item"] = record;
    params["threadId"] = "th-1";
    params["turnId"] = turn;
    return notification(method, params);
}

// Builds one piece of an answer, without a phase. Tests that need a phase, a foreign thread or no
// turn id edit the returned message, so this helper stays the plain case.
Json delta(const char *turn, const char *itemId, const char *text)
{
    Json params = Json::object();
    params["threadId"] = "th-1";
    params["turnId"] = turn;
    params["itemId"] = itemId;
    params["delta"] = text;
    return notification("item/agentMessage/delta", params);
}

// A null thread or status leaves its key out of the message instead of writing a JSON null. That
// is how the tests make a turn end that names no thread or has no final status.
Json turnEvent(const char *method, const char *thread, const char *turn, const char *status)
{
    Json record = Json::object();
    record["id"] = turn;
    if (status)
        record["status"] = status;
    Json params = Json::object();
    if (thread)
        params["threadId"] = thread;
    params["turn"] = record;
    return notification(method, params);
}

// Each message becomes its own write action and the list order is kept, so a test can wait for the
// effect of the last message and know that the earlier ones were sent before it.
Json writes(std::initializer_list<Json> messages)
{
    Json actions = Json::array();
    for (const Json &message : messages)
        actions.push_back(writeAction(message));
    return actions;
}

// sendWithStream scripts the agent and sends the user's message; the test then runs the event loop
// until the stream has taken effect. The sent message is messages()[0], so the first streamed
// answer lands at index 1.
class EventsTest : public ControllerAgent
{
protected:
    // A project on thread "th-1" whose turn "turn-1" the agent starts, then streams `after`.
    void sendWithStream(const Json &after, const Json &moreRules = Json::array())
    {
        addProject(QStringLiteral("project-1"), std::nullopt, QStringLiteral("th-1"));
        // With the project's thread already active the send goes straight to turn/start, so no
        // thread/start or thread/resume rule has to be scripted here.
        controller->activeThreadId = QStringLiteral("th-1");
        Json actions = Json::array();
        // turn/started stands ahead of whatever the test streams, so the turn is announced before
        // its first item or delta.
        actions.push_back(writeAction(turnEvent("turn/started", "th-1", "turn-1", "inProgress")));
        for (const Json &action : after)
            actions.push_back(action);
        Json rules = Json::array({answerRule("turn/start", turnResult("turn-1"), actions, false)});
        // Extra rules cover what comes after the turn's start, such as the answer to an approval
        // or the thread of a project created later.
        for (const Json &rule : moreRules)
            rules.push_back(rule);
        startAgent(rules);
        send(QStringLiteral("Привет"));
    }

    bool settled(int ms = 10000)
    {
        // A timeout gives false rather than a failure, so callers wrap this in ASSERT_TRUE. It
        // only tells that busy fell: messages sent after the turn's end may still be on their way,
        // and a test that cares about them spins a little longer.
        return spinUntil([&] { return !controller->busy; }, ms);
    }
};

} // namespace

// The agent echoes the user's message as item u1, started and completed, and the conversation must
// still hold two messages, not three or four. The three pieces add up to "Здравствуй, мир", while
// the completed item says "Здравствуй, мир!"; the completed text wins.
TEST_F(EventsTest, AStreamedAnswerBecomesOneMessageAndTheTurnSettlesTheJournal)
{
    useJournal();
    const Json user = Json::parse(R"({"type":"userMessage","id":"u1","content":[{"type":"text","text":"Привет"}]})");
    sendWithStream(writes({
        item("item/started", "turn-1", user), item("item/completed", "turn-1", user),
        item("item/started", "turn-1", Json::parse(R"({"type":"agentMessage","id":"msg_1","text":""})")),
        delta("turn-1", "msg_1", "Здравствуй"), delta("turn-1", "msg_1", ", "), delta("turn-1", "msg_1", "мир"),
        item("item/completed", "turn-1", Json::parse(R"({"type":"agentMessage","id":"msg_1","text":"Здравствуй, мир!","phase":"final_answer"})")),
        turnEvent("turn/completed", "th-1", "turn-1", "completed")}));
    ASSERT_TRUE(settled());

    const Json conversation = messages();
    ASSERT_EQ(conversation.size(), 2u);
    Json user1 = Json::parse(R"({"role":"user","text":"Привет","itemId":"u1","native_turn_id":"turn-1"})");
    // The archive id is derived from the turn, the item type and the item id, so the expected
    // value comes from the same function instead of being written out.
    user1["archive_item_id"] = toStd(visibleMessageId(QStringLiteral("turn-1"), Json("userMessage"), QStringLiteral("u1")));
    // The echo fills in the message that the send had added: role and text stay, and the item,
    // turn and archive ids are appended. This comparison includes the order of the keys.
    EXPECT_EQ(conversation[0], user1);
    Json answer = Json::parse(R"({"role":"assistant","itemId":"msg_1","native_turn_id":"turn-1"})");
    answer["archive_item_id"] = toStd(visibleMessageId(QStringLiteral("turn-1"), Json("agentMessage"), QStringLiteral("msg_1")));
    answer["text"] = "Здравствуй, мир!";
    answer["phase"] = "final_answer";
    answer["streaming"] = false;
    // Key order aside: "phase" arrives after "streaming" was first set.
    EXPECT_EQ(nlohmann::json(conversation[1]), nlohmann::json(answer));

    EXPECT_FALSE(controller->uncertain);
    // Only an answer, nothing done: nothing to look at but the answer.
    EXPECT_EQ(controller->phase, QStringLiteral("Codex закончил. Ответ — в разговоре"));
    EXPECT_EQ(controller->turnId, QStringLiteral("turn-1"));
    EXPECT_EQ(controller->lastResultText, QStringLiteral("Здравствуй, мир!"));
    EXPECT_EQ(controller->lastResultTurnId, QStringLiteral("turn-1"));
    EXPECT_EQ(controller->lastResultProjectId, QStringLiteral("project-1"));
    EXPECT_EQ(controller->completedResults, 1);
    // A settled journal keeps neither the thread nor the turn, so nothing of the finished turn is
    // left to block the next send.
    EXPECT_EQ(journalBytes(), QByteArray(R"({"schema":1,"pending":false})"));
}

// A streamed answer reaches the listeners (every screen, the relay link, read-aloud) at
// most once a frame, not once a piece; a notice that brings only text appended to one
// message says which message and from which byte, so a view takes just the new text.
TEST_F(EventsTest, StreamedPiecesAreToldTogetherWithTheTextTheyAppended)
{
    Json pieces = Json::array();
    std::string sent;
    for (int piece = 0; piece < 2000; ++piece) {
        // The number in each piece makes a lost, doubled or reordered piece show up in the final
        // comparison. The Cyrillic word takes two bytes a letter, so "#0 слово " is 9 characters
        // but 14 bytes, and an offset counted in characters would not pass.
        const std::string text = "#" + std::to_string(piece) + " слово ";
        sent += text;
        pieces.push_back(writeAction(delta("turn-1", "msg_1", text.c_str())));
        // The agent writes on while the window's loop runs between its reads.
        if (piece % 200 == 199)
            pieces.push_back(Json{{"sleep", 40}});
    }
    pieces.push_back(writeAction(turnEvent("turn/completed", "th-1", "turn-1", "completed")));
    // One record for each changed signal: what the controller said was appended, and how long the
    // answer was at that moment. The length serves as the expected starting byte of the next
    // notice.
    struct Notice
    {
        std::optional<TessaryController::StreamedText> streamed;
        std::size_t bytes = 0;
    };
    std::vector<Notice> notices;
    // Connected before the send so that no notice is missed. streamedText() has a value only while
    // a notice is being given, so it has to be copied here and cannot be read after the loop.
    QObject::connect(controller.get(), &TessaryController::changed, [&] {
        const auto project = controller->project();
        // Until the answer exists at index 1 its length counts as 0, which keeps the early notices
        // about the sent message usable as a baseline.
        const std::size_t bytes = project && project->messages.size() > 1 && project->messages[1]["text"].is_string()
                                      ? project->messages[1]["text"].get_ref<const std::string &>().size()
                                      : 0;
        notices.push_back(Notice{controller->streamedText(), bytes});
    });
    sendWithStream(pieces);
    ASSERT_TRUE(settled());
    EXPECT_EQ(messages()[1]["text"], sent);
    // One notice a piece would give at least 2,000. The limit of 500 leaves wide room for slow
    // machines, since the number of frames depends on how long the stream takes.
    EXPECT_LT(notices.size(), 500u) << "2,000 pieces were told one by one";
    int appended = 0;
    // Starts at 1 because each notice is measured against the one before it. Notices without
    // appended text are skipped as subjects but still count as predecessors: if one saw 14 bytes,
    // the next appended text must begin at byte 14.
    for (std::size_t at = 1; at < notices.size(); ++at) {
        if (!notices[at].streamed)
            continue;
        ++appended;
        EXPECT_EQ(notices[at].streamed->projectId, QStringLiteral("project-1"));
        EXPECT_EQ(notices[at].streamed->position, 1u);
        EXPECT_EQ(notices[at].streamed->fromByte, notices[at - 1].bytes) << "the text appended since the last notice";
        EXPECT_GT(notices[at].bytes, notices[at].streamed->fromByte);
    }
    EXPECT_GT(appended, 0) << "no notice said what it appended";
    EXPECT_FALSE(controller->streamedText()) << "outside a notice there is nothing to say";
}

// A delta for an unknown item creates its message, a completion without text keeps what the pieces
// gathered, and a delta with an empty item id adds nothing. So five streamed messages leave two
// answers after the user's own message.
TEST_F(EventsTest, DeltasWithoutAStartedItemAndACompletionWithoutText)
{
    sendWithStream(writes({
        delta("turn-1", "msg_1", "часть "), delta("turn-1", "msg_1", "ответа"),
        // The same item id in another turn is another message.
        delta("turn-2", "msg_1", "другой ход"),
        item("item/completed", "turn-1", Json::parse(R"({"type":"agentMessage","id":"msg_1"})")),
        delta("turn-1", "", "пусто")}));
    ASSERT_TRUE(spinUntil([&] { return messages().size() == 3; }, 10000));
    // The third message appears before the completion and the delta with the empty id have been
    // handled. The extra time lets both arrive, and the size is then checked again.
    tessary::test::spin(100);
    const Json conversation = messages();
    ASSERT_EQ(conversation.size(), 3u);
    EXPECT_EQ(conversation[1]["text"], "часть ответа");
    EXPECT_EQ(conversation[1]["streaming"], false);
    EXPECT_EQ(conversation[2]["text"], "другой ход");
    EXPECT_EQ(conversation[2]["native_turn_id"], "turn-2");
    // The completion named turn-1, so the message with the same item id in turn-2 goes on
    // streaming.
    EXPECT_EQ(conversation[2]["streaming"], true);
    EXPECT_TRUE(controller->busy);
}

TEST_F(EventsTest, DeltasNamePhasesAndMayLeaveOutTheirTurn)
{
    // The message is taken by value, so the phase is set on a copy and the result can be edited
    // further.
    auto withPhase = [](Json message, const char *phase) {
        message["params"]["phase"] = phase;
        return message;
    };
    // Without a turn id the delta belongs to the running turn.
    Json unnamed = withPhase(delta("turn-1", "msg_1", "..."), "bogus");
    unnamed["params"].erase("turnId");
    sendWithStream(writes({withPhase(delta("turn-1", "msg_1", "Думаю"), "commentary"), unnamed,
                           withPhase(delta("turn-1", "msg_2", "Ответ"), "commentary"),
                           withPhase(delta("turn-1", "msg_2", "!"), "final_answer")}));
    // This turn never ends, so there is no fall of busy to wait for. "Ответ!" needs the last piece
    // in the stream, so once it is there the earlier pieces have been applied too.
    ASSERT_TRUE(spinUntil([&] { return messages().size() == 3 && messages()[2]["text"] == "Ответ!"; }, 10000));
    const Json conversation = messages();
    EXPECT_EQ(conversation[1]["text"], "Думаю...");
    EXPECT_EQ(conversation[1]["native_turn_id"], "turn-1");
    // A phase that is not one of the visible ones leaves the message's own.
    EXPECT_EQ(conversation[1]["phase"], "commentary");
    EXPECT_EQ(conversation[1]["streaming"], true);
    // msg_2 began as commentary and its second piece named final_answer: a later visible phase
    // replaces the earlier one.
    EXPECT_EQ(conversation[2]["phase"], "final_answer");
    EXPECT_EQ(conversation[2]["streaming"], true);
}

// The request has the id 0, which must pass for a real id and come back unchanged in the response.
// The turn can only end after the answer, since the agent holds back the completed command and the
// turn's end until a response reaches it.
TEST_F(EventsTest, ApprovalIsQueuedAnsweredAndTheTurnGoesOn)
{
    const Json command = Json::parse(R"({"type":"commandExecution","id":"call_1","command":"echo hi","status":"inProgress"})");
    const Json request = Json::parse(R"({"id":0,"method":"item/commandExecution/requestApproval",
        "params":{"threadId":"th-1","turnId":"turn-1","itemId":"call_1","reason":"нужно","command":"echo hi"}})");
    // Same item id as the started command, so the completion updates that work item and the list
    // stays at one entry.
    Json done = command;
    done["status"] = "completed";
    const Json afterAnswer = agentRule("@response", writes({item("item/completed", "turn-1", done),
                                                            turnEvent("turn/completed", "th-1", "turn-1", "completed")}));
    sendWithStream(writes({item("item/started", "turn-1", command), request}), Json::array({afterAnswer}));
    ASSERT_TRUE(spinUntil([&] { return controller->requests.size() == 1; }, 10000));
    // The request is queued whole, as the agent sent it, and that same record is what answer()
    // takes back.
    EXPECT_EQ(controller->requests[0], request);
    EXPECT_EQ(controller->phase, QStringLiteral("Codex ждёт вашего ответа"));
    ASSERT_EQ(controller->workItems.size(), 1u);

    controller->answer(controller->requests[0], Json::parse(R"({"decision":"accept"})"));
    ASSERT_TRUE(settled());
    ASSERT_EQ(responses().size(), 1u);
    EXPECT_EQ(responses()[0].dump(), R"({"id":0,"result":{"decision":"accept"}})");
    ASSERT_EQ(controller->workItems.size(), 1u);
    EXPECT_EQ(controller->workItems[0]["status"], "completed");
    EXPECT_TRUE(controller->requests.empty());
    // No answer text came back, so no finished answer is announced.
    EXPECT_EQ(controller->completedResults, 0);
}

// Five requests with three outcomes: permissions gets an empty grant limited to the turn, the
// elicitation and the unknown tool call get errors, and the question waits for the user. The
// approval for th-9 gets neither a reply nor a place in the queue.
TEST_F(EventsTest, RequestsTheProgramDoesNotServeAreAnsweredAtOnce)
{
    const Json permissions = Json::parse(R"({"id":0,"method":"item/permissions/requestApproval","params":{"threadId":"th-1"}})");
    const Json elicitation = Json::parse(R"({"id":1,"method":"mcpServer/elicitation/request","params":{"threadId":"th-1","serverName":"x"}})");
    const Json unknown = Json::parse(R"({"id":"s-2","method":"item/tool/call","params":{}})");
    const Json foreign = Json::parse(R"({"id":3,"method":"item/commandExecution/requestApproval","params":{"threadId":"th-9"}})");
    const Json question = Json::parse(R"({"id":4,"method":"item/tool/requestUserInput","params":{"threadId":"th-1"}})");
    sendWithStream(writes({permissions, elicitation, foreign, unknown, question}));
    ASSERT_TRUE(spinUntil([&] { return responses().size() == 3 && controller->requests.size() == 1; }, 10000));
    // A wrong reply to the foreign request could come late, so the loop runs a little longer
    // before the three responses are counted.
    tessary::test::spin(100);
    const auto sent = responses();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].dump(), R"({"id":0,"result":{"permissions":{},"scope":"turn"}})");
    EXPECT_EQ(sent[1]["id"], 1);
    EXPECT_EQ(sent[1]["error"]["code"], -32601);
    // The id goes back in the type it came in, here a string and not a number.
    EXPECT_EQ(sent[2]["id"], "s-2");
    EXPECT_EQ(sent[2]["error"]["code"], -32601);
    EXPECT_EQ(controller->detail, QStringLiteral("Codex запросил действие, которое эта версия ещё не поддерживает: item/tool/call. Запрос отклонён."));
    // Only the question of this thread waits; the other thread's request is not answered.
    EXPECT_EQ(controller->requests[0], question);
}

TEST_F(EventsTest, WorkItemsKeepTheLastHundred)
{
    Json actions = Json::array();
    // One more than the list holds: call_0 to call_100 are 101 records, so call_0 drops out and
    // call_n ends at index n - 1. That puts call_50 at 49, where its later fileChange record must
    // replace it without moving it to the end.
    for (int n = 0; n < 101; ++n) {
        Json record = Json::parse(R"({"type":"commandExecution","status":"inProgress"})");
        record["id"] = "call_" + std::to_string(n);
        actions.push_back(writeAction(item("item/started", "turn-1", record)));
    }
    // A later record of the same item replaces it in its place.
    actions.push_back(writeAction(item("item/completed", "turn-1", Json::parse(R"({"type":"fileChange","id":"call_50","status":"completed"})"))));
    sendWithStream(actions);
    // The file change is the last message streamed, so its phase shows that the 101 commands
    // before it were taken.
    ASSERT_TRUE(spinUntil([&] { return controller->phase == QStringLiteral("Codex меняет файлы"); }, 10000));
    ASSERT_EQ(controller->workItems.size(), 100u);
    EXPECT_EQ(controller->workItems[0]["id"], "call_1");
    EXPECT_EQ(controller->workItems[49]["id"], "call_50");
    EXPECT_EQ(controller->workItems[49]["type"], "fileChange");
    EXPECT_EQ(controller->workItems[99]["id"], "call_100");
}

// Each of the four ends differs from the running turn in one respect, and none may release busy or
// settle the journal. The journal must be in use, because an end without a thread is refused on
// that ground.
TEST_F(EventsTest, TurnEndsThatDoNotMatchAreIgnored)
{
    useJournal();
    sendWithStream(writes({
        turnEvent("turn/completed", "th-1", "turn-0", "completed"),  // another turn
        turnEvent("turn/completed", nullptr, "turn-1", "completed"), // no thread while journaled
        turnEvent("turn/completed", "th-1", "turn-1", nullptr),      // no final status
        turnEvent("turn/completed", "th-9", "turn-1", "completed"),  // another thread
        notification("error", Json::parse(R"({"threadId":"th-1","error":{"message":"Сбой сети"},"willRetry":true})"))}));
    // The error notice is sent last and serves as the marker that the four ends were handled
    // before it. It says the agent will retry, so it shows its text without ending the turn.
    ASSERT_TRUE(spinUntil([&] { return controller->detail == QStringLiteral("Сбой сети"); }, 10000));
    EXPECT_TRUE(controller->busy);
    EXPECT_EQ(journalBytes(), QByteArray(R"({"schema":1,"pending":true,"thread_id":"th-1","turn_id":"turn-1"})"));
}

TEST_F(EventsTest, FailedAndInterruptedTurns)
{
    // A null error means the event carries no error at all, and an empty detail means that the
    // controller must show none.
    struct Case {
        const char *status;
        Json error;
        const char *phase;
        std::optional<QString> detail;
    };
    const std::vector<Case> cases = {
        {"failed", Json::parse(R"({"message":"We’re currently experiencing high demand"})"), "Codex не смог завершить задачу",
         QStringLiteral("We’re currently experiencing high demand")},
        {"failed", Json(), "Codex не смог завершить задачу", QStringLiteral("Ошибка выполнения")},
        {"interrupted", Json(), "Задача остановлена. Файлы могли измениться", std::nullopt},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.status);
        // Each case needs a new controller, project and journal; otherwise messages and counters
        // from the case before would reach these checks.
        TearDown();
        SetUp();
        useJournal();
        Json ended = turnEvent("turn/completed", "th-1", "turn-1", item.status);
        if (!item.error.is_null())
            ended["params"]["turn"]["error"] = item.error;
        sendWithStream(writes({delta("turn-1", "msg_1", "начал"), ended}));
        ASSERT_TRUE(settled());
        // A failed turn without an error message falls back to a general text in detail, while an
        // interrupted one leaves detail empty.
        EXPECT_EQ(controller->phase, QString::fromUtf8(item.phase));
        EXPECT_EQ(controller->detail, item.detail);
        // The item itself never completed; the end of the turn is what closes its message.
        EXPECT_EQ(messages().back()["streaming"], false);
        EXPECT_EQ(controller->completedResults, 0);
        EXPECT_EQ(journalBytes(), QByteArray(R"({"schema":1,"pending":false})"));
    }
}

// Stopped before it wrote a word: the answer the agent began is no message at all, and the
// next project does not inherit what this one's task left in the status line.
TEST_F(EventsTest, AStoppedTurnLeavesNoEmptyAnswerAndItsStatusStaysWithItsProject)
{
    const Json begun = Json::parse(R"({"type":"agentMessage","id":"msg_1","text":""})");
    // The thread/start rule is for the project created further down; this first send does not use
    // it.
    sendWithStream(writes({item("item/started", "turn-1", begun),
                           turnEvent("turn/completed", "th-1", "turn-1", "interrupted")}),
                   Json::array({answerRule("thread/start", threadResult("th-2"))}));
    ASSERT_TRUE(settled());
    EXPECT_EQ(controller->phase, QStringLiteral("Задача остановлена. Файлы могли измениться"));
    ASSERT_EQ(messages().size(), 1u) << messages().dump();
    EXPECT_EQ(messages()[0]["role"], "user");

    // The new project gets its own thread, th-2, and the phase must return to the ready text
    // instead of keeping the stopped task's.
    runSync(controller->createProject(QStringLiteral("Новая идея")), 15000);
    EXPECT_EQ(controller->phase, QStringLiteral("Codex подключён. Можно разговаривать"));
}

TEST_F(EventsTest, ThreadNamesForeignThreadsAndARepeatedEnd)
{
    // msg_9 names the running turn but another thread, so a check by turn alone would let it into
    // the conversation.
    Json foreignDelta = delta("turn-1", "msg_9", "чужое");
    foreignDelta["params"]["threadId"] = "th-9";
    const Json answerItem = Json::parse(R"({"type":"agentMessage","id":"msg_1","text":"  Готово  "})");
    const Json ended = turnEvent("turn/completed", "th-1", "turn-1", "completed");
    sendWithStream(writes({notification("thread/name/updated", Json::parse(R"({"threadId":"th-9","threadName":"Чужой"})")),
                           foreignDelta,
                           notification("thread/name/updated", Json::parse(R"({"threadId":"th-1","threadName":"   "})")),
                           notification("thread/name/updated", Json::parse(R"({"threadId":"th-1","name":"  Мой   сайт "})")),
                           item("item/completed", "turn-1", answerItem), ended, ended}));
    ASSERT_TRUE(settled());
    // The turn's end is streamed twice and settled() returns on the first. The second needs time
    // to arrive, or a double count of completedResults would go unseen.
    tessary::test::spin(100);
    // The last rename carries its text under "name" instead of "threadName", and its blanks are
    // trimmed and collapsed: "  Мой   сайт " becomes "Мой сайт". The answer's text below keeps its
    // outer blanks.
    EXPECT_EQ(controller->project()->title, QStringLiteral("Мой сайт"));
    ASSERT_EQ(messages().size(), 2u);
    EXPECT_EQ(messages()[1]["itemId"], "msg_1");
    EXPECT_EQ(controller->completedResults, 1);
    EXPECT_EQ(controller->lastResultText, QStringLiteral("  Готово  "));
}

TEST_F(EventsTest, ATurnStartedOutsideASendIsJournaledAndSettled)
{
    addProject(QStringLiteral("project-1"), std::nullopt, QStringLiteral("th-1"));
    // The journal has to be in place before the agent starts, since the agent announces turn-9
    // right at its start.
    useJournal();
    // Another client starts a turn in this thread; its end comes on the next request.
    startAgent(Json::array({agentRule("@start", writes({turnEvent("turn/started", "th-1", "turn-9", "inProgress")})),
                            agentRule("test/end", writes({turnEvent("turn/completed", "th-1", "turn-9", "interrupted")}))}));
    ASSERT_TRUE(spinUntil([&] { return controller->busy; }, 10000));
    EXPECT_EQ(controller->turnId, QStringLiteral("turn-9"));
    EXPECT_EQ(journalBytes(), QByteArray(R"({"schema":1,"pending":true,"thread_id":"th-1","turn_id":"turn-9"})"));
    // This message goes to the bridge directly, past the controller. Its only purpose is to
    // trigger the rule that streams the turn's end.
    Json end = Json::object();
    end["method"] = "test/end";
    end["params"] = Json::object();
    controller->bridge->send(end);
    ASSERT_TRUE(spinUntil([&] { return !controller->busy; }, 10000));
    EXPECT_EQ(journalBytes(), QByteArray(R"({"schema":1,"pending":false})"));
    EXPECT_EQ(controller->phase, QStringLiteral("Задача остановлена. Файлы могли измениться"));
}
