// The studio hub's chat list and conversation header as a person uses them: the real program
// on its own display against the scripted fake agent, read through the accessibility tree.
// The list keeps its place when a chat is opened, one search serves both of its copies (the
// wide column and the narrow window's drawer), the limits chip tells the account's limits,
// and stopping a task leaves the header's buttons where they were, no empty answer and no
// status for the next project. Photographs go to the build folder's "tests/studio/screens".

#include "hubscreen.h"
#include "studio/appearancepalette.h"

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kSearch = QStringLiteral("Найти чат или папку");

ScreenQuery chat(const QString &title)
{
    return ScreenQuery::of(QStringLiteral("list item"), title);
}

ScreenQuery searchField()
{
    return ScreenQuery::of(QStringLiteral("text"), kSearch);
}

QString projectName(int number)
{
    return QStringLiteral("Проект %1").arg(number, 2, 10, QLatin1Char('0'));
}

// Thirty projects of the person's, the first one open.
void writeProjects(HubScreen &hub)
{
    QByteArray projects;
    for (int number = 1; number <= 30; ++number) {
        const QByteArray id = "project-" + QByteArray::number(number);
        QDir().mkpath(hub.dir.file("data/studio/projects/" + QString::fromLatin1(id)));
        projects += (number > 1 ? "," : "") + QByteArray("{\"id\":\"") + id + "\",\"name\":\"" + projectName(number).toUtf8()
                    + "\"}";
    }
    hub.dir.write("data/studio/environment.json",
                  "{\"schema\":2,\"selectedId\":\"project-1\",\"projects\":[" + projects + "]}");
}

Json notice(const char *method, const Json &params)
{
    return Json{{"method", method}, {"params", params}};
}

void expectNoQmlFaults(HubScreen &hub)
{
    const QStringList faults = hub.screen.qmlWarnings();
    EXPECT_TRUE(faults.isEmpty()) << faults.join('\n').toStdString();
}

} // namespace

// A chat opened near the end of a long list stays where it was clicked, marked open.
TEST(StudioHubChats, OpeningAChatKeepsTheListWhereItWas)
{
    HubScreen hub;
    hub.fakeAgent(signedInHubRules());
    writeProjects(hub);
    ASSERT_TRUE(hub.open());
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex на связи"))));
    ASSERT_TRUE(hub.resize(1100, 720));
    const QPoint over = screen.find(chat(projectName(1))).centre();
    for (int round = 0; round < 40 && !screen.look(chat(projectName(30))); ++round)
        screen.wheel(over, 3);
    // The wheel's scroll glides on: the chat is clicked once the list stands still.
    const ScreenNode before = hub.steady(chat(projectName(28)));
    ASSERT_TRUE(before);
    EXPECT_FALSE(screen.look(chat(projectName(1)))) << "the list is scrolled down";

    ASSERT_TRUE(screen.click(before));
    const ScreenNode after = screen.waitFor(chat(projectName(28)), [](const ScreenNode &node) {
        return node.has(QStringLiteral("selected"));
    });
    ASSERT_TRUE(after) << "the opened chat is out of sight";
    EXPECT_EQ(after.rect, before.rect) << "the list moved";
    EXPECT_FALSE(screen.look(chat(projectName(1)))) << "the list went back to the top";
    hub.photograph(QStringLiteral("hub-chat-list-kept"));
    expectNoQmlFaults(hub);
}

// The search typed in the narrow window's drawer is the search of the wide column too: the
// field shows it, and clearing it there brings every chat back to both.
TEST(StudioHubChats, OneSearchServesTheDrawerAndTheWideList)
{
    HubScreen hub;
    hub.fakeAgent(signedInHubRules());
    writeProjects(hub);
    ASSERT_TRUE(hub.open());
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex на связи"))));

    ASSERT_TRUE(hub.resize(899, 720));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Список чатов"))));
    ASSERT_TRUE(hub.steady(searchField()));
    ASSERT_TRUE(screen.typeInto(searchField(), QStringLiteral("проект 2")));
    EXPECT_TRUE(screen.gone(chat(projectName(1))));
    EXPECT_TRUE(screen.find(chat(projectName(20))));
    hub.photograph(QStringLiteral("hub-search-drawer"));
    ASSERT_TRUE(screen.key(QStringLiteral("Escape")));
    ASSERT_TRUE(screen.gone(button(QStringLiteral("Новая идея"))));

    ASSERT_TRUE(hub.resize(1100, 720));
    const ScreenNode wide = screen.waitFor(searchField(), [](const ScreenNode &node) {
        return node.text == QStringLiteral("проект 2");
    });
    EXPECT_TRUE(wide) << "the wide field does not show the search that narrows its list";
    EXPECT_FALSE(screen.look(label(QStringLiteral("Чаты не найдены"))));
    EXPECT_TRUE(screen.find(chat(projectName(21))));
    hub.photograph(QStringLiteral("hub-search-wide"));

    ASSERT_TRUE(screen.click(searchField()));
    ASSERT_TRUE(screen.key(QStringLiteral("ctrl+a BackSpace")));
    EXPECT_TRUE(screen.find(chat(projectName(1))));
    ASSERT_TRUE(hub.resize(899, 720));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Список чатов"))));
    EXPECT_TRUE(screen.waitFor(searchField(), [](const ScreenNode &node) { return node.text.isEmpty(); }));
    EXPECT_TRUE(hub.steady(chat(projectName(1))));
    ASSERT_TRUE(screen.key(QStringLiteral("Escape")));
    expectNoQmlFaults(hub);
}

// The header: the limits chip with the account's limits; a running task's stop that leaves
// every other button where it was; after the stop, no empty answer, and a new project
// starts with the agent's own status, not the stopped task's.
TEST(StudioHubChats, TheHeaderTellsTheLimitsAndAStopLeavesNothingBehind)
{
    Json rules = signedInHubRules();
    rules.push_back(rule("account/rateLimits/read", Json::array({answerWith(Json::parse(
        R"({"rateLimits":{"limitId":"codex","limitName":"Codex",
            "primary":{"usedPercent":40,"windowDurationMins":300,"resetsAt":1797253564},"secondary":null}})"))})));
    // The task starts, the agent begins an answer, and stops when asked.
    Json started = Json::array();
    started.push_back(answerWith(Json{{"turn", Json{{"id", "turn-1"}, {"status", "inProgress"}}}}));
    started.push_back(writeAction(notice("turn/started", Json{{"threadId", "th-1"}, {"turn", Json{{"id", "turn-1"}}}})));
    started.push_back(writeAction(notice("item/started", Json{{"threadId", "th-1"}, {"turnId", "turn-1"},
                                                              {"item", Json{{"type", "agentMessage"}, {"id", "m-1"}, {"text", ""}}}})));
    rules.push_back(rule("turn/start", started, false));
    Json stopped = Json::array();
    stopped.push_back(answerWith(Json::object()));
    stopped.push_back(writeAction(notice("turn/completed", Json{{"threadId", "th-1"},
                                                                {"turn", Json{{"id", "turn-1"}, {"status", "interrupted"}}}})));
    rules.push_back(rule("turn/interrupt", stopped, false));
    HubScreen hub;
    hub.fakeAgent(rules);
    ASSERT_TRUE(hub.open());
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex на связи"))));
    ASSERT_TRUE(hub.resize(1100, 720));

    const ScreenNode limits = screen.find(button(QStringLiteral("Лимиты")), 20000);
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits.description, QStringLiteral("Codex: осталось 60%"));
    hub.photograph(QStringLiteral("hub-limits-chip"));
    ASSERT_TRUE(screen.click(limits));
    // The settings page at its assistant section; back to the hub.
    ASSERT_TRUE(screen.find(label(QStringLiteral("Подключение Codex и модель для ваших проектов.")), 20000));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Назад"))));
    ASSERT_TRUE(screen.find(button(QStringLiteral("Сделать"))));

    const ScreenNode focusBefore = screen.find(button(QStringLiteral("Развернуть диалог")));
    ASSERT_TRUE(hub.typeTask(QStringLiteral("Сделай длинную работу")));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Сделать"))));
    const ScreenNode stop = screen.find(button(QStringLiteral("Остановить задачу")));
    ASSERT_TRUE(stop);
    EXPECT_EQ(screen.find(button(QStringLiteral("Развернуть диалог"))).rect, focusBefore.rect);
    hub.photograph(QStringLiteral("hub-task-running"));
    ASSERT_TRUE(screen.click(stop));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Задача остановлена. Файлы могли измениться"))));
    EXPECT_TRUE(screen.gone(button(QStringLiteral("Остановить задачу"))));
    // Where the stop was, nothing else has come: a second press there presses nothing.
    const ScreenNode focusAfter = screen.find(button(QStringLiteral("Развернуть диалог")));
    EXPECT_EQ(focusAfter.rect, focusBefore.rect);
    EXPECT_FALSE(focusAfter.rect.intersects(stop.rect));
    EXPECT_FALSE(screen.look(ScreenQuery::ofRole(QStringLiteral("panel")).named(QStringLiteral("Помощник")), 1000))
        << "an empty answer card stayed";
    EXPECT_FALSE(screen.look(ScreenQuery::ofRole(QStringLiteral("tool tip"))));
    hub.photograph(QStringLiteral("hub-task-stopped"));

    ASSERT_TRUE(screen.click(button(QStringLiteral("Новая идея"))));
    ASSERT_TRUE(screen.typeInto(ScreenQuery::of(QStringLiteral("text"), QStringLiteral("Название идеи")),
                                QStringLiteral("Следующая идея")));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Создать проект"))));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Следующая идея"))));
    EXPECT_TRUE(screen.gone(label(QStringLiteral("Задача остановлена. Файлы могли измениться"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Codex подключён. Можно разговаривать"))));
    expectNoQmlFaults(hub);
}

// The settings' "Чаты" tab with the agent connected and no VS Code chats on this computer:
// the list says how chats come, with no failure line. At the studio's two widths.
TEST(StudioHubChats, TheChatsTabOfAConnectedAgentWithoutChatsShowsNoFailure)
{
    HubScreen hub;
    hub.fakeAgent(signedInHubRules());
    ASSERT_TRUE(hub.open());
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex на связи")), 30000));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Настройки помощника"))));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Подключение Codex и модель для ваших проектов.")), 20000));
    ASSERT_TRUE(screen.click(ScreenQuery::of(QStringLiteral("page tab"), QStringLiteral("Чаты"))));
    const ScreenQuery none = label(QStringLiteral("Нет доступных чатов VS Code. Подключите Codex на компьютере и обновите список."));
    for (const QSize size : {QSize(1280, 800), QSize(900, 700)}) {
        SCOPED_TRACE(size.width());
        ASSERT_TRUE(hub.resize(size.width(), size.height()));
        EXPECT_TRUE(screen.find(none, 20000));
        EXPECT_TRUE(screen.find(ScreenQuery::ofRole(QStringLiteral("label")).containing(QStringLiteral("Данные проверены: "))));
        for (const char *failure : {"Не удалось обновить чаты VS Code", "Не удалось обновить полный каталог. Повторите подключение."})
            EXPECT_FALSE(screen.look(label(QString::fromUtf8(failure)), 0)) << failure;
        hub.photograph(QStringLiteral("hub-settings-chats-%1").arg(size.width()));
    }
    expectNoQmlFaults(hub);
}

// The fixed design colours (no palette chosen) and every palette of the studio.
std::vector<QString> everyPalette()
{
    std::vector<QString> ids{QString()};
    for (const AppearancePalette &palette : AppearancePalette::all())
        ids.push_back(palette.id);
    return ids;
}

// The header's and the welcome's chips in one palette: each shows the pointer resting on it
// and a press, and its words read on its fill, judged from the pixels.
class StudioHubChipsInPalette : public testing::TestWithParam<QString>
{
};

TEST_P(StudioHubChipsInPalette, EveryChipAnswersThePointerAndReads)
{
    Json rules = signedInHubRules();
    rules.push_back(rule("account/rateLimits/read", Json::array({answerWith(Json::parse(
        R"({"rateLimits":{"limitId":"codex","limitName":"Codex",
            "primary":{"usedPercent":40,"windowDurationMins":300,"resetsAt":1797253564},"secondary":null}})"))})));
    HubScreen hub;
    const QString palette = GetParam();
    if (!palette.isEmpty())
        hub.dir.write("data/appearance-v1.json", R"({"schema":1,"theme":")" + palette.toUtf8() + R"("})");
    hub.fakeAgent(rules);
    ASSERT_TRUE(hub.open());
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex на связи"))));
    ASSERT_TRUE(hub.resize(1100, 720));
    const QString name = palette.isEmpty() ? QStringLiteral("design") : palette;
    hub.photograph(QStringLiteral("hub-chips-") + name);

    const QRect frame = screen.find(ScreenQuery::of(QStringLiteral("frame"), kHubTitle)).rect;
    const QPoint away = frame.topLeft() + QPoint(frame.width() / 2, frame.height() - 12);
    const std::vector<std::pair<QString, ScreenQuery>> chips{
        {QStringLiteral("you"), button(QStringLiteral("Вы"))},
        {QStringLiteral("codex"), button(QStringLiteral("Codex"))},
        {QStringLiteral("files"), button(QStringLiteral("Файлы"))},
        {QStringLiteral("result"), button(QStringLiteral("Результат"))},
        {QStringLiteral("model"), ScreenQuery::ofRole(QStringLiteral("push button")).described(
                                      QStringLiteral("Выбрать модель и уровень рассуждения"))},
        {QStringLiteral("limits"), button(QStringLiteral("Лимиты"))},
    };
    for (const auto &[file, query] : chips) {
        const ScreenNode chip = screen.find(query);
        ASSERT_TRUE(chip) << file.toStdString();
        const QStringList faults = screen.pressStates(chip, away, hub.screens + "hub-chip-" + file + "-" + name);
        EXPECT_TRUE(faults.isEmpty()) << faults.join('\n').toStdString();
    }
    expectNoQmlFaults(hub);
}

INSTANTIATE_TEST_SUITE_P(Palettes, StudioHubChipsInPalette, testing::ValuesIn(everyPalette()),
                         [](const testing::TestParamInfo<QString> &info) {
                             return info.param.isEmpty() ? std::string("FixedDesign") : info.param.toStdString();
                         });
