// The hub's conversation column against the scripted fake agent: the header and chips, the
// card of the oldest agent request and its answers as the agent receives them, the
// "Вопрос от Codex" answer map, and the submit operation with its refusals.

#include "hubfixture.h"

#include "failureof.h"

#include "agent/modelcontrols.h"
#include "studio/conversationcolumn.h"
#include "studio/questionanswers.h"
#include "studio/sendreadiness.h"
#include "usage/quotasummary.h"

#include <QSysInfo>

using namespace tessary;
using namespace tessary::test;

namespace {

// Turns messages into the list of actions the fake agent carries out after an answer, one write
// per message and in the same order. The order matters for the queue of approvals.
Json writes(std::initializer_list<Json> messages)
{
    Json actions = Json::array();
    for (const Json &message : messages)
        actions.push_back(writeAction(message));
    return actions;
}

// A command approval for the turn that startTurnWith begins. It names no folder of its own, so the
// card has to fall back to the project's. The id is what ties the agent's received answer to this
// request.
Json approval(int id, const char *command)
{
    Json params = Json::object();
    params["threadId"] = "th-1";
    params["turnId"] = "turn-1";
    params["reason"] = "Нужно запустить команду";
    params["command"] = command;
    Json request = Json::object();
    request["id"] = id;
    request["method"] = "item/commandExecution/requestApproval";
    request["params"] = params;
    return request;
}

class ConversationColumnTest : public HubFixture
{
protected:
    // A project on thread "th-1" whose turn the agent starts, then sends `after`.
    void startTurnWith(const Json &after)
    {
        // The project already has its thread, so the message goes straight to "turn/start" and no
        // "thread/start" rule is needed.
        addProject(QStringLiteral("project-1"), std::nullopt, QStringLiteral("th-1"));
        controller->activeThreadId = QStringLiteral("th-1");
        startAgent(Json::array({answerRule("turn/start", turnResult("turn-1"), after, false)}));
        send(QStringLiteral("Сделай страницу"));
    }

    // Goes through the fixture's hub, so startHub has to be called first; startTurnWith alone does
    // not make one.
    ConversationColumn &column() { return *hub->conversation(); }
};

} // namespace

TEST_F(ConversationColumnTest, HeaderAndChipsFollowTheController)
{
    CoachHome &home = startHub();
    ConversationColumn &view = *home.conversation();
    EXPECT_EQ(view.title(), QStringLiteral("Что хотите сделать?"));
    EXPECT_FALSE(view.showHostLine());
    EXPECT_FALSE(view.showModelChip());
    EXPECT_FALSE(view.showStop());
    EXPECT_EQ(view.statusText(), controller->phase);
    // Only the field is set and no listener is told, yet the next lines expect new texts: the
    // column reads the controller when asked and keeps no copy.
    controller->connected = true;
    EXPECT_EQ(view.hostLine(), QSysInfo::machineHostName() + QStringLiteral(" · Папка не выбрана"));
    EXPECT_EQ(view.modelChipText(), QStringLiteral("Модель: по умолчанию · ") + effortLabel(std::nullopt));

    auto project = addProject(QStringLiteral("project-1"));
    EXPECT_EQ(view.title(), QStringLiteral("project-1"));
    // A title, once set, wins over the project's name, which the heading showed until now.
    project->title = QStringLiteral("Расписание");
    project->model = QStringLiteral("gpt-5.5");
    project->effort = QStringLiteral("high");
    EXPECT_EQ(view.title(), QStringLiteral("Расписание"));
    EXPECT_EQ(view.hostLine(), QSysInfo::machineHostName() + QStringLiteral(" · ") + controller->projectDirectory());
    EXPECT_EQ(view.modelChipText(), QStringLiteral("gpt-5.5 · ") + effortLabel(QStringLiteral("high")));
    // The key joins the place and the project's id, so conversations of different projects do not
    // share one.
    EXPECT_EQ(view.workConversationKey(), QVariantList({QStringLiteral("desktop"), QStringLiteral("project-1")}));

    // The limits chip needs known buckets.
    const std::vector<const char *> noLimits = {R"({})", R"({"buckets":[]})", R"({"buckets":null,"error":"нет"})"};
    // Three ways of knowing nothing: no buckets at all, an empty list, and null beside an error.
    // None of them may raise the chip, and the null must not be read as a list.
    for (const char *quota : noLimits) {
        controller->quota = Json::parse(quota);
        EXPECT_FALSE(view.showLimitsChip()) << quota;
    }
    controller->quota = Json::parse(R"({"buckets":[{"limit_id":"codex","primary":{"used_percent":25,"window_minutes":300}}]})");
    EXPECT_TRUE(view.showLimitsChip());
    EXPECT_EQ(view.limitsTooltip(), quotaSummary(controller->quota));
    view.openLimits();
    EXPECT_EQ(sections, QList<int>({0}));

    controller->busy = true;
    EXPECT_TRUE(view.showStop());
    EXPECT_TRUE(view.statusBusy());
}

TEST_F(ConversationColumnTest, TwoQueuedApprovalsAreAnsweredOldestFirst)
{
    // Both requests are written after the same answer, so they queue up in one turn, with id 0 the
    // older.
    startTurnWith(writes({approval(0, "npm install"), approval(1, "npm test")}));
    CoachHome &home = startHub();
    ASSERT_TRUE(spinUntil([&] { return controller->requests.size() == 2; }, 10000));
    ConversationColumn &view = column();
    ASSERT_TRUE(view.hasRequest());
    EXPECT_FALSE(view.requestIsQuestion());
    EXPECT_EQ(view.requestTitle(), QStringLiteral("Codex просит разрешение"));
    EXPECT_EQ(view.requestText(), QStringLiteral("Это реальное действие на вашем компьютере. Посмотрите, что предлагается."));
    // Without its own folder the request names the project's.
    EXPECT_EQ(view.requestActionText(), QStringLiteral("Нужно запустить команду\n\nnpm install\n\nПапка: ")
                                            + controller->projectDirectory());
    // Looking at the details opens a dialog and answers nothing; the request is still there to be
    // approved below.
    view.showRequestAction();
    EXPECT_EQ(dialogs.size(), 1);
    EXPECT_TRUE(dialogs[0].startsWith(QStringLiteral("Запрошенное действие | Нужно запустить команду")));

    // Answers id 0 and removes it, and the card moves at once to id 1. The decline that follows
    // therefore belongs to "npm test", not to the command shown first.
    view.approve();
    EXPECT_TRUE(view.hasRequest());
    EXPECT_TRUE(view.requestActionText().contains(QStringLiteral("npm test")));
    view.decline();
    EXPECT_FALSE(view.hasRequest());
    EXPECT_TRUE(view.requestTitle().isEmpty());
    // The card changes before the agent has read anything, so the test waits for both answers to
    // appear in the agent's log.
    ASSERT_TRUE(spinUntil([&] { return responses().size() == 2; }, 10000));
    // Zero is a valid request id and must come back as the number 0, not be taken for a missing
    // one.
    EXPECT_EQ(responses()[0].dump(), R"({"id":0,"result":{"decision":"accept"}})");
    EXPECT_EQ(responses()[1].dump(), R"({"id":1,"result":{"decision":"decline"}})");
    EXPECT_TRUE(snacks.isEmpty());
    Q_UNUSED(home);
}

TEST_F(ConversationColumnTest, TheQuestionDialogAnswersWithEveryFieldAsItStands)
{
    // The first question offers options and the second has none, so the dialog must handle a
    // choice and a free text field side by side.
    const Json question = Json::parse(R"({"id":5,"method":"item/tool/requestUserInput","params":{"threadId":"th-1",
        "questions":[{"id":"q1","question":"Какой цвет?","options":[{"label":"Синий","description":"спокойный"},
                                                                    {"label":"Красный","description":"яркий"}]},
                     {"id":"q2","question":"Что ещё?"}]}})");
    startTurnWith(writes({question}));
    startHub();
    ASSERT_TRUE(spinUntil([&] { return controller->requests.size() == 1; }, 10000));
    ConversationColumn &view = column();
    EXPECT_TRUE(view.requestIsQuestion());
    EXPECT_EQ(view.requestTitle(), QStringLiteral("Codex уточняет задачу"));
    EXPECT_EQ(view.requestText(), QStringLiteral("Есть вопрос, без которого помощник не может продолжить."));

    // "Позже" leaves the request waiting.
    view.openQuestion();
    // Closing the dialog drops it but not the request, which is why the count stays at one and the
    // dialog can be opened again.
    ASSERT_NE(view.question(), nullptr);
    view.closeQuestion();
    EXPECT_EQ(view.question(), nullptr);
    EXPECT_EQ(controller->requests.size(), 1u);

    view.openQuestion();
    // Use this reference only until the answers are sent; after that the column has no open
    // question.
    QuestionAnswers &dialog = *view.question();
    EXPECT_EQ(QuestionAnswers::title(), QStringLiteral("Вопрос от Codex"));
    const QVariantList shown = dialog.questions();
    ASSERT_EQ(shown.size(), 2);
    const QVariantList options = shown[0].toMap().value(QStringLiteral("options")).toList();
    ASSERT_EQ(options.size(), 2);
    // The shown text joins label and description, but the answer sent later is the bare label,
    // "Синий" in this test.
    EXPECT_EQ(options[1].toMap().value(QStringLiteral("text")).toString(), QStringLiteral("Красный — яркий"));
    EXPECT_FALSE(shown[1].toMap().value(QStringLiteral("options")).isValid());

    dialog.setAnswer(0, QStringLiteral("зелёный"));
    dialog.chooseOption(0, 0);   // replaces what was typed
    // One field holds one answer, so choosing the option replaces "зелёный". The untouched second
    // question still has its place in the list, as an empty string.
    EXPECT_EQ(dialog.answers(), QStringList({QStringLiteral("Синий"), QString()}));
    view.sendQuestionAnswers();
    EXPECT_EQ(view.question(), nullptr);
    EXPECT_FALSE(view.hasRequest());
    ASSERT_TRUE(spinUntil([&] { return responses().size() == 1; }, 10000));
    // The unanswered q2 is sent as a list with one empty string and is not left out, so the agent
    // gets an entry for each question it asked.
    EXPECT_EQ(responses()[0].dump(), R"({"id":5,"result":{"answers":{"q1":{"answers":["Синий"]},"q2":{"answers":[""]}}}})");
}

TEST_F(ConversationColumnTest, SubmitHandsTheTextOverAndClearsIt)
{
    addProject(QStringLiteral("project-1"));
    // As the real agent does, the turn's start is announced after the answer.
    const Json started = notification("turn/started", Json::parse(R"({"threadId":"th-1","turn":{"id":"turn-1","status":"inProgress"}})"));
    // The start notice comes after the answer to "turn/start", so the submit may finish before the
    // controller turns busy. That is why the test waits for busy before trying a second submit.
    startAgent(Json::array({answerRule("thread/start", threadResult("th-1")),
                            answerRule("turn/start", turnResult("turn-1"), Json::array({writeAction(started)}))}));
    CoachHome &home = startHub();
    ConversationColumn &view = column();

    home.composer()->setText(QStringLiteral("   "));
    // A blank text is no error: the submit returns false without a failure and sends nothing.
    EXPECT_FALSE(runSync(view.submit(false, {}), 10000));
    EXPECT_TRUE(requestsOf("turn/start").empty());

    home.composer()->setText(QStringLiteral("Сделай страницу"));
    EXPECT_TRUE(runSync(view.submit(true, {}), 10000));
    EXPECT_TRUE(home.composer()->text().isEmpty());
    const auto turns = requestsOf("turn/start");
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0]["params"]["input"][0]["text"], "Сделай страницу");
    // The first argument of `submit` was true, and it is this that sends the turn with the
    // full-access sandbox policy.
    EXPECT_EQ(turns[0]["params"]["sandboxPolicy"]["type"], "dangerFullAccess");
    // Busy now: the next submit does nothing.
    ASSERT_TRUE(spinUntil([&] { return controller->busy; }, 10000));
    // While a turn runs, the submit returns false and throws nothing, and the new text stays in
    // the composer for later.
    home.composer()->setText(QStringLiteral("ещё"));
    EXPECT_FALSE(runSync(view.submit(false, {}), 10000));
    EXPECT_EQ(home.composer()->text(), QStringLiteral("ещё"));
}

TEST_F(ConversationColumnTest, AFirstSubmitWithoutAProjectOrEngineMakesTheProjectOnly)
{
    CoachHome &home = startHub();
    home.composer()->setText(QStringLiteral("Хочу сайт"));
    // No agent was started, so nothing can be sent and the result is false. The project is made
    // all the same, and the text stays so that it can be sent once the engine is connected.
    EXPECT_FALSE(runSync(column().submit(false, {}), 10000));
    ASSERT_EQ(controller->projects.size(), 1);
    EXPECT_EQ(controller->project()->name, QStringLiteral("Мой первый проект"));
    EXPECT_EQ(home.composer()->text(), QStringLiteral("Хочу сайт"));
}

TEST_F(ConversationColumnTest, TextEditedWhileTheTurnStartsSlowlyIsKept)
{
    addProject(QStringLiteral("project-1"));
    Json slow = Json::array();
    Json pause = Json::object();
    // Holds the answer back, which leaves a gap between the request's arrival and the end of the
    // submit in which the text can be edited.
    pause["sleep"] = 400;
    slow.push_back(pause);
    slow.push_back(answerWith(turnResult("turn-1")));
    startAgent(Json::array({answerRule("thread/start", threadResult("th-1")), agentRule("turn/start", slow)}));
    CoachHome &home = startHub();
    home.composer()->setText(QStringLiteral("Первая задача"));

    // A QCoro task begins to run when it is called, so the submit is already under way here. The
    // task is kept to be awaited after the edit.
    QCoro::Task<bool> task = column().submit(false, {});
    // Once the request is in the agent's log the text has been taken, so the edit below cannot
    // change what is sent.
    ASSERT_TRUE(spinUntil([&] { return requestsOf("turn/start").size() == 1; }, 10000));
    home.composer()->setText(QStringLiteral("Первая задача, а потом вторая"));
    // The task can only be moved, not copied, so it is handed over for the final wait. The submit
    // still counts as a success although the composer has changed meanwhile.
    EXPECT_TRUE(runSync(std::move(task), 10000));
    // The composer is cleared only when it still holds what was sent; clearing it blindly would
    // lose the words added in the meantime.
    EXPECT_EQ(home.composer()->text(), QStringLiteral("Первая задача, а потом вторая"));
    EXPECT_EQ(requestsOf("turn/start")[0]["params"]["input"][0]["text"], "Первая задача");
}

TEST_F(ConversationColumnTest, ALessonPromptGoesWithTheFirstMessageOnly)
{
    addProject(QStringLiteral("project-1"));
    // The same "$idText" mark stands in the turn's answer and in its completion, so both speak of
    // the same turn and one rule can serve both messages.
    const Json ended = notification("turn/completed", Json::parse(R"({"threadId":"th-1","turn":{"id":"$idText","status":"completed"}})"));
    startAgent(Json::array({answerRule("thread/start", threadResult("th-1")),
                            answerRule("turn/start", Json::parse(R"({"turn":{"id":"$idText"}})"), Json::array({writeAction(ended)}))}));
    CoachServices given = services();
    // The prompt is returned on each call, so its absence from the second message must be the
    // sender's doing and not the provider's.
    given.lessonPrompt = [](const TessaryProject &) { return std::optional<QString>(QStringLiteral("Сделай калькулятор")); };
    CoachHome &home = startHub(given);
    home.composer()->setText(QStringLiteral("Начнём"));
    EXPECT_TRUE(runSync(column().submit(false, {}), 10000));
    // The first turn has to be over before the second submit, which would otherwise return false
    // because the controller is busy.
    ASSERT_TRUE(spinUntil([&] { return !controller->busy; }, 10000));
    home.composer()->setText(QStringLiteral("Дальше"));
    EXPECT_TRUE(runSync(column().submit(false, {}), 10000));
    const auto turns = requestsOf("turn/start");
    ASSERT_EQ(turns.size(), 2u);
    // The lesson follows the person's words in the same layout as other task conditions: a blank
    // line, the marker, a new line and the prompt.
    EXPECT_EQ(turns[0]["params"]["input"][0]["text"],
              toStd(QStringLiteral("Начнём\n\n") + TessaryController::taskConditionsMarker() + QStringLiteral("\nСделай калькулятор")));
    EXPECT_EQ(turns[1]["params"]["input"][0]["text"], "Дальше");
}

// The mend: a submit the controller would quietly drop fails with its reason and keeps the text.
TEST_F(ConversationColumnTest, ASubmitThatWouldDoNothingSaysWhyAndKeepsTheText)
{
    addProject(QStringLiteral("project-1"));
    // With a project, a running agent and a text all present, only the condition under test can
    // stop the submit.
    startAgent(Json::array({answerRule("thread/start", threadResult("th-1")), answerRule("turn/start", turnResult("turn-1"))}));
    CoachHome &home = startHub();
    home.composer()->setText(QStringLiteral("Сделай страницу"));
    // Points at the controller's own flag, so the loop can raise it for one case and lower it
    // again before the next.
    struct Case
    {
        const char *name;
        bool *flag;
    };
    const std::vector<Case> cases = {{"uncertain", &controller->uncertain},
                                     {"switching", &controller->switchingProject},
                                     {"connecting", &controller->connecting}};
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        *item.flag = true;
        // Read while the flag is up, and checked for a value before it is dereferenced. The submit
        // must fail with the same words that SendReadiness gives.
        const auto expected = SendReadiness::refusal(*controller);
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(failureOf(column().submit(false, {})), *expected);
        *item.flag = false;
    }
    controller->hasUnconfirmedTurn = [] { return true; };
    EXPECT_EQ(failureOf(column().submit(false, {})), *SendReadiness::refusal(*controller));
    controller->hasUnconfirmedTurn = nullptr;
    // After four failed submits the composer must still hold the text untouched, ready to be sent
    // again.
    EXPECT_EQ(home.composer()->text(), QStringLiteral("Сделай страницу"));
    EXPECT_TRUE(requestsOf("turn/start").empty());
}

TEST_F(ConversationColumnTest, TheModelControlsFollowTheControllerAndReportThroughGuard)
{
    addProject(QStringLiteral("project-1"));
    // One model with two efforts: index 0 is "medium", also its default, and index 1 is "high".
    // The choices below are made by these positions.
    controller->models = Json::parse(R"([{"model":"gpt-b","displayName":"GPT B","defaultReasoningEffort":"medium",
                                          "supportedReasoningEfforts":[{"reasoningEffort":"medium"},{"reasoningEffort":"high"}]}])");
    CoachHome &home = startHub();
    ModelControls &controls = *home.conversation()->modelControls();
    // The list of models is already known, so it is the missing connection alone that keeps the
    // controls off.
    EXPECT_FALSE(controls.enabled());
    controller->connected = true;
    // The controls follow notifications, so each change of a field here is announced before their
    // state is checked.
    controller->notifyListeners();
    EXPECT_TRUE(controls.enabled());
    EXPECT_EQ(controls.models().size(), 1);

    // The choice is carried out as a background task, so the project's model is awaited rather
    // than read at once.
    controls.chooseModel(0);
    ASSERT_TRUE(spinUntil([&] { return controller->project()->model.has_value(); }, 5000));
    EXPECT_EQ(controller->project()->model, QStringLiteral("gpt-b"));
    EXPECT_EQ(controls.model(), QVariant(QStringLiteral("gpt-b")));

    controller->busy = true;
    controller->notifyListeners();
    EXPECT_FALSE(controls.enabled());
    controller->busy = false;
    // A refusal becomes a snack bar.
    controller->switchingProject = true;
    controller->notifyListeners();
    // Project switching is still on, so the controller refuses the change. Nobody awaits this
    // call, so the refusal can reach the person only through the hub's `guard`, as a snack bar.
    controls.chooseEffort(1);
    ASSERT_TRUE(spinUntil([&] { return !snacks.isEmpty(); }, 5000));
    EXPECT_EQ(snacks, QStringList({QStringLiteral("Дождитесь завершения задачи")}));
}

TEST_F(ConversationColumnTest, StopAsksTheAgentToInterruptTheRunningTurn)
{
    const Json started = notification("turn/started", Json::parse(R"({"threadId":"th-1","turn":{"id":"turn-1","status":"inProgress"}})"));
    // The notice carries the turn's id, without which there would be nothing to name in the
    // interrupt.
    startTurnWith(writes({started}));
    startHub();
    // Waits for the id as well as for busy, because the interrupt request has to carry both the
    // thread and the turn.
    ASSERT_TRUE(spinUntil([&] { return controller->busy && controller->turnId.has_value(); }, 10000));
    ASSERT_TRUE(column().showStop());
    column().stop();
    ASSERT_TRUE(spinUntil([&] { return !requestsOf("turn/interrupt").empty(); }, 10000));
    // The whole parameter object is compared, so the interrupt must name exactly the running turn
    // on its own thread and add no other field.
    EXPECT_EQ(requestsOf("turn/interrupt")[0]["params"].dump(), R"({"threadId":"th-1","turnId":"turn-1"})");
    EXPECT_TRUE(snacks.isEmpty());
}
