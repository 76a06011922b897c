// The hub's learning tab against the scripted fake agent: the four examples, the column
// rule, choosing an example (a new learning project each time, the workspace tab and the
// prefilled request, nothing sent), its refusal while a task runs, a project of one's own,
// and the example's prompt travelling with the project's first message.

#include "hubfixture.h"

#include "studio/conversationcolumn.h"
#include "studio/learningexample.h"
#include "studio/learningtab.h"
#include "studio/resultpanel.h"

using namespace tessary;
using namespace tessary::test;

namespace {

// Checks the learning tab by calling its methods directly, without clicks. Tests that need the tab
// start the hub first, then run a choice to its end through the home's `guard`, and read the
// outcome from three places: the home (tab, composer, lesson), the controller (projects) and
// `snacks`, where a refusal's message lands. The last test follows the data further, from the
// chosen example through the composer to the text the scripted agent received.
class LearningTabTest : public HubFixture
{
protected:
    // Dereferences the hub's tab without a check, so call it only after `startHub`.
    LearningTab &tab() { return *hub->learning(); }
};

} // namespace

TEST_F(LearningTabTest, FourExamplesInTheirOrder)
{
    const QVariantList examples = LearningTab::examples();
    // Stops the test on a wrong count, because the loop and the lookups below index the list
    // directly.
    ASSERT_EQ(examples.size(), 4);
    const QStringList titles = {QStringLiteral("Калькулятор с историей"), QStringLiteral("Мои расходы"),
                                QStringLiteral("Таймер работы"), QStringLiteral("Каталог вещей")};
    for (int index = 0; index < 4; ++index) {
        const QVariantMap example = examples[index].toMap();
        EXPECT_EQ(example[QStringLiteral("title")].toString(), titles[index]);
        EXPECT_EQ(example[QStringLiteral("checks")].toStringList().size(), 3);
        EXPECT_TRUE(example[QStringLiteral("prompt")].toString().contains(QStringLiteral("index.html")))
            << "the result panel depends on the page";
    }
    EXPECT_EQ(examples[1].toMap()[QStringLiteral("summary")].toString(),
              QStringLiteral("Записывает покупки, считает сумму и показывает, на что уходят деньги."));
    EXPECT_EQ(examples[3].toMap()[QStringLiteral("checks")].toStringList(),
              QStringList({QStringLiteral("Поиск находит нужную запись"), QStringLiteral("Удаляется выбранная вещь"),
                           QStringLiteral("После открытия список остаётся")}));
}

TEST_F(LearningTabTest, TwoColumnsOnlyAboveSevenHundredPixels)
{
    startHub();
    struct Case
    {
        qreal width;
        int columns;
        qreal card;
    };
    // The pairs 700 and 701 pin the boundary: 700 still gives one full-width card. With two
    // columns a gap of 16 is taken off before halving: (701 - 16) / 2 = 342.5 and (1120 - 16) / 2
    // = 552.
    for (const Case &c : {Case{700, 1, 700}, Case{701, 2, 342.5}, Case{1120, 2, 552}, Case{320, 1, 320}}) {
        tab().setWidth(c.width);
        EXPECT_EQ(tab().columns(), c.columns) << c.width;
        EXPECT_DOUBLE_EQ(tab().cardWidth(), c.card) << c.width;
    }
}

TEST_F(LearningTabTest, ChoosingAnExamplePreparesANewProjectWithoutSendingAnything)
{
    CoachHome &home = startHub();
    home.setTab(1);
    // Tab 1 and a set tried flag give the choice something to undo; the checks for tab 0 and a
    // cleared flag below then show a real change.
    home.setTried(true);
    runSync(home.guard(tab().doChooseExample(0)), 15000);
    // A failed choice would leave its message here, so an empty list is checked before the
    // results, and the message is printed if there is one.
    ASSERT_TRUE(snacks.isEmpty()) << snacks.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(home.tab(), 0);
    EXPECT_FALSE(home.tried());
    EXPECT_EQ(home.composer()->text(),
              QStringLiteral("Хочу калькулятор с историей. Считает выражения, помнит предыдущие вычисления и помогает "
                             "заметить ошибки ввода. Сделай рабочую версию и помоги мне её проверить."));
    const auto first = controller->project();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name, QStringLiteral("Калькулятор с историей"));
    EXPECT_EQ(first->exampleName, QStringLiteral("Калькулятор с историей"));
    EXPECT_TRUE(first->messages.empty());
    EXPECT_EQ(home.resultPanel()->lessonChecks().first(), QStringLiteral("2 + 3 × 4 даёт 14"));

    // The same example again is a second project; both lead to the example's checks.
    runSync(home.guard(tab().doChooseExample(0)), 15000);
    const auto second = controller->project();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second->id, first->id);
    EXPECT_EQ(controller->projects.size(), 2);
    EXPECT_EQ(home.lesson()->title, QStringLiteral("Калькулятор с историей"));

    runSync(home.guard(tab().doChooseExample(1)), 15000);
    // The request is put together from the example's own words: the title "Мои расходы" goes in
    // with a small first letter after "Хочу", then come the summary and a fixed closing sentence.
    // It also replaces the previous example's text in the composer.
    EXPECT_EQ(home.composer()->text(), QStringLiteral("Хочу мои расходы. Записывает покупки, считает сумму и "
                                                      "показывает, на что уходят деньги. Сделай рабочую версию и "
                                                      "помоги мне её проверить."));
}

TEST_F(LearningTabTest, WhileATaskRunsChoosingFailsAndChangesNothing)
{
    CoachHome &home = startHub();
    home.setTab(1);
    home.setTried(true);
    // A draft, the learning tab and the tried flag are set beforehand so that a refusal coming too
    // late, after part of the switch, would show.
    home.composer()->setText(QStringLiteral("черновик"));
    controller->busy = true;
    EXPECT_FALSE(tab().chooseEnabled());
    // Calls the choice directly although `chooseEnabled` is false, so the refusal has to come from
    // the operation itself and not just from a disabled button.
    runSync(home.guard(tab().doChooseExample(2)), 15000);
    EXPECT_EQ(snacks, QStringList{QStringLiteral("Сначала остановите текущую задачу")});
    EXPECT_EQ(home.tab(), 1);
    EXPECT_TRUE(home.tried());
    EXPECT_EQ(home.composer()->text(), QStringLiteral("черновик"));
    EXPECT_TRUE(controller->projects.isEmpty());

    // "Создать свой проект" still switches to the workspace and asks for the naming dialog.
    int asked = 0;
    // Connected without a context object, the lambda runs directly during the emit, so `asked` is
    // up to date as soon as `createOwnProject` returns.
    QObject::connect(&home, &CoachHome::newProjectRequested, [&asked] { ++asked; });
    tab().createOwnProject();
    EXPECT_EQ(home.tab(), 0);
    EXPECT_EQ(asked, 1);
    controller->busy = false;
}

TEST_F(LearningTabTest, TheExamplesPromptGoesWithTheFirstMessageOfItsProject)
{
    // The thread id matches the one `thread/start` answers with, and the turn id uses the same
    // placeholder as the `turn/start` answer, so the completion belongs to the turn just started.
    const Json ended = notification("turn/completed", Json::parse(R"({"threadId":"th-1","turn":{"id":"$idText","status":"completed"}})"));
    startAgent(Json::array({answerRule("thread/start", threadResult("th-1")),
                            answerRule("turn/start", Json::parse(R"({"turn":{"id":"$idText"}})"), Json::array({writeAction(ended)}))}));
    // The hub's own services: the learning examples fill its `lessonPrompt`.
    CoachServices given = services();
    given.lessonPrompt = nullptr;
    CoachHome &home = startHub(given);
    runSync(home.guard(tab().doChooseExample(2)), 15000);
    ASSERT_TRUE(snacks.isEmpty()) << snacks.join(QLatin1Char('\n')).toStdString();
    // Nothing is typed here: what gets submitted is the request the choice left in the composer.
    EXPECT_TRUE(runSync(home.conversation()->submit(false, {}), 15000));
    const auto turns = requestsOf("turn/start");
    ASSERT_EQ(turns.size(), 1u);
    const QString sent = fromStd(turns[0]["params"]["input"][0]["text"].get<std::string>());
    // The visible request opens the message and the example's prompt closes it. Index 2 is the
    // timer both in the tab's list and in `LearningExample::all()`.
    EXPECT_TRUE(sent.startsWith(QStringLiteral("Хочу таймер работы. "))) << sent.toStdString();
    EXPECT_TRUE(sent.endsWith(LearningExample::all().at(2).prompt)) << sent.toStdString();
}
