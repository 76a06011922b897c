// The hub's learning tab and result panel as a person meets them, against the scripted fake
// agent: the real program on its own display, every control found by its role and name in
// the accessibility tree and used with a real click; what reached the agent is read from its
// log, what reached the browser from the desktop opener's stand-in.

#include "hubscreen.h"

#include <QFile>

using namespace tessary;
using namespace tessary::test;

namespace {

const QString kCalculator = QStringLiteral("Калькулятор с историей");
const QString kChoose = QStringLiteral("Выбрать и попробовать");

// The "turn/start" requests the fake agent received, in order.
std::vector<Json> turnStarts(const HubScreen &hub)
{
    return hub.agentRequests("turn/start");
}

std::vector<Json> waitForTurnStarts(const HubScreen &hub, std::size_t count)
{
    QElapsedTimer waited;
    waited.start();
    std::vector<Json> starts = turnStarts(hub);
    while (starts.size() < count && waited.elapsed() < 10000) {
        QThread::msleep(50);
        starts = turnStarts(hub);
    }
    return starts;
}

// The ids of the projects made from this example, in the order the profile lists them.
QStringList projectIds(const HubScreen &hub, const QString &title)
{
    QStringList ids;
    const QByteArray text = hub.dir.read("data/studio/environment.json");
    const Json file = Json::parse(text.constBegin(), text.constEnd(), nullptr, false);
    if (!file.is_object() || !file.contains("projects"))
        return ids;
    for (const Json &project : file["projects"]) {
        // A learning project carries the example's title as its name and example name.
        if (project.dump().find(title.toStdString()) != std::string::npos && project.value("id", Json()).is_string())
            ids << QString::fromStdString(project["id"].get<std::string>());
    }
    return ids;
}

ScreenQuery exampleButton(const QString &title)
{
    return button(kChoose).described(title);
}

using Way = AccessibleScreen::Way;

// Scrolls the result panel, `first` way first, until the control shows wholly inside it and
// has come to rest there, so that a click lands on it and not beside the scrolled part.
ScreenNode reveal(HubScreen &hub, const ScreenQuery &query, Way first = Way::Down)
{
    const ScreenNode pane = hub.screen.find(ScreenQuery::of(QStringLiteral("filler"), QStringLiteral("Ваша программа")));
    if (!pane)
        return {};
    return hub.screen.reveal(query, pane.rect, first);
}

ScreenQuery tab(const QString &name)
{
    return ScreenQuery::ofRole(QString()).named(name).in(ScreenQuery::ofRole(QStringLiteral("tool bar")));
}

} // namespace

TEST(LearningResultScreen, AnExampleBecomesAProjectWhoseResultPanelGuidesTheLearner)
{
    HubScreen hub;
    hub.fakeAgent(signedInHubRules());
    hub.environment.insert("DESKTOP_STANDIN_LOG", hub.dir.file("opened"));
    ASSERT_TRUE(hub.open());
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex на связи"))));

    // The tab selector is there now that the learning tab is; the four examples wait on it.
    ASSERT_TRUE(screen.click(tab(QStringLiteral("Учиться"))));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Что хотите собрать?"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("УЧИМСЯ НА НАСТОЯЩЕМ ПРОЕКТЕ"))));
    for (const QString &title : {kCalculator, QStringLiteral("Мои расходы"), QStringLiteral("Таймер работы"),
                                 QStringLiteral("Каталог вещей")})
        EXPECT_TRUE(screen.find(label(title))) << title.toStdString();
    EXPECT_TRUE(screen.find(label(QStringLiteral("• 2 + 3 × 4 даёт 14"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("После первого запуска попробуете:"))));
    // The course trainer is not there yet, and neither is its entry.
    EXPECT_FALSE(screen.look(button(QStringLiteral("Открыть дополнительные тренажёры и памятки"))));

    // Wide, the cards stand two to a row; narrow (700 pixels for the cards or less), one.
    const auto titleTop = [&](const QString &title) { return screen.find(label(title)).rect.top(); };
    EXPECT_EQ(titleTop(kCalculator), titleTop(QStringLiteral("Мои расходы"))) << "two columns at 1100 pixels";
    EXPECT_GT(screen.find(label(QStringLiteral("Мои расходы"))).rect.left(), screen.find(label(kCalculator)).rect.right());
    hub.photograph("learning-tab-wide");
    ASSERT_TRUE(hub.resize(700));
    EXPECT_TRUE(screen.waitFor(label(QStringLiteral("Мои расходы")), [&](const ScreenNode &node) {
        return node.rect.top() > screen.find(label(QStringLiteral("• История остаётся после обновления"))).rect.bottom();
    })) << "one column when the cards have 700 pixels or less";
    hub.photograph("learning-tab-narrow");
    ASSERT_TRUE(hub.resize(1280, 800));

    // Choosing an example makes a project, shows the workspace and prefills the composer;
    // nothing is sent.
    ASSERT_TRUE(screen.click(hub.steady(exampleButton(kCalculator))));
    const QString prefilled = QStringLiteral("Хочу калькулятор с историей. Считает выражения, помнит предыдущие "
                                             "вычисления и помогает заметить ошибки ввода. Сделай рабочую версию и "
                                             "помоги мне её проверить.");
    EXPECT_TRUE(screen.waitFor(taskField(), [&](const ScreenNode &node) { return node.text == prefilled; }))
        << hub.taskText().toStdString();
    // The project pane beside the conversation holds the result panel.
    ASSERT_TRUE(screen.click(button(QStringLiteral("Развернуть сведения о проекте"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Ваша программа"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Пока нет веб-приложения"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Следующий шаг: попробуйте результат"))));
    // Further down the pane: the example's checks.
    EXPECT_TRUE(reveal(hub, label(QStringLiteral("История остаётся после обновления"))));
    EXPECT_TRUE(turnStarts(hub).empty()) << "choosing an example sends nothing";
    QStringList ids = projectIds(hub, kCalculator);
    ASSERT_EQ(ids.size(), 1);

    // Choosing it again makes a second project of the same example.
    ASSERT_TRUE(screen.click(tab(QStringLiteral("Учиться"))));
    ASSERT_TRUE(screen.click(hub.steady(exampleButton(kCalculator))));
    EXPECT_TRUE(reveal(hub, label(QStringLiteral("История остаётся после обновления"))))
        << "the new project's panel shows the example's checks";
    ids = projectIds(hub, kCalculator);
    ASSERT_EQ(ids.size(), 2);

    // The agent built the page: only "index.html" at the top level makes a web project.
    const QString folder = QStringLiteral("data/studio/projects/") + ids.last();
    hub.dir.write(folder + QStringLiteral("/docs/index.html"), "<p>не то</p>");
    ASSERT_TRUE(screen.click(reveal(hub, button(QStringLiteral("Файлы · 0")))));
    ASSERT_TRUE(screen.click(reveal(hub, button(QStringLiteral("Обновить список")))));
    ASSERT_TRUE(screen.find(button(QStringLiteral("Файлы · 1"))));
    EXPECT_TRUE(reveal(hub, label(QStringLiteral("Пока нет веб-приложения")), Way::Up));
    hub.dir.write(folder + QStringLiteral("/index.html"), "<h1>Калькулятор</h1>");
    ASSERT_TRUE(screen.click(reveal(hub, button(QStringLiteral("Обновить список")))));
    ASSERT_TRUE(screen.find(button(QStringLiteral("Файлы · 2"))));
    hub.photograph("result-panel-files");
    EXPECT_TRUE(reveal(hub, label(QStringLiteral("Есть что открыть")), Way::Up));
    hub.photograph("result-panel-web-project");

    // The viewer shows a project file in the text dialog.
    ASSERT_TRUE(screen.click(reveal(hub, ScreenQuery::ofRole(QString()).named(QStringLiteral("index.html")))));
    const ScreenQuery viewer = dialog(QStringLiteral("index.html"));
    ASSERT_TRUE(screen.find(viewer));
    EXPECT_EQ(screen.find(ScreenQuery::ofRole(QStringLiteral("text")).in(viewer)).text,
              QStringLiteral("<h1>Калькулятор</h1>"));
    ASSERT_TRUE(screen.click(hub.steady(button(QStringLiteral("Понятно")).in(viewer))));
    ASSERT_TRUE(screen.gone(viewer));

    // "Открыть результат" serves the project on the loopback address and hands that to the
    // desktop's browser.
    ASSERT_TRUE(screen.click(reveal(hub, button(QStringLiteral("Открыть результат")), Way::Up)));
    QElapsedTimer waited;
    waited.start();
    while (!QFile::exists(hub.dir.file("opened")) && waited.elapsed() < 10000)
        QThread::msleep(50);
    const QList<QByteArray> opened = hub.dir.read("opened").split('\0');
    ASSERT_GE(opened.size(), 2) << "nothing reached the browser";
    EXPECT_TRUE(opened[1].startsWith("http://127.0.0.1:")) << opened[1].toStdString();

    // The learner tried it: the next step asks for their own change.
    ASSERT_TRUE(screen.click(reveal(hub, button(QStringLiteral("Я открыл и попробовал")))));
    EXPECT_TRUE(reveal(hub, label(QStringLiteral("Следующий шаг: измените под себя")), Way::Up));

    // A quick request reaches the agent with its prompt, read-only for a review.
    ASSERT_TRUE(screen.click(reveal(hub, button(QStringLiteral("Проверь результат")), Way::Up)));
    const std::vector<Json> starts = waitForTurnStarts(hub, 1);
    ASSERT_EQ(starts.size(), 1u);
    const Json &params = starts[0]["params"];
    EXPECT_TRUE(params.dump().find("Проверь текущий проект, ничего не меняя.") != std::string::npos) << params.dump();
    EXPECT_EQ(params["sandboxPolicy"].value("type", ""), "readOnly");

    // Narrow, the same panel opens as a bottom sheet from the conversation's header.
    ASSERT_TRUE(hub.resize(800));
    EXPECT_TRUE(screen.gone(label(QStringLiteral("Ваша программа"))));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Развернуть сведения о проекте"))));
    EXPECT_TRUE(hub.steady(button(QStringLiteral("Открыть результат"))));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Есть что открыть"))));
    hub.photograph("result-panel-sheet-800");
    ASSERT_TRUE(screen.key(QStringLiteral("Escape")));
    EXPECT_TRUE(screen.gone(button(QStringLiteral("Открыть результат"))));
}

// At 360 pixels the introduction and the learning cards fit the window: the words of each
// stand as far from the window's right edge as from its left, with the block's own margin
// round them, and the block's right side is in sight.
TEST(LearningResultScreen, AtThreeHundredSixtyTheCardsFitTheWindow)
{
    HubScreen hub;
    hub.fakeAgent(signedInHubRules());
    ASSERT_TRUE(hub.open());
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex на связи"))));
    ASSERT_TRUE(screen.click(tab(QStringLiteral("Учиться"))));
    ASSERT_TRUE(screen.find(label(QStringLiteral("Что хотите собрать?"))));
    ASSERT_TRUE(hub.resize(360));
    const QRect window = screen.find(ScreenQuery::of(QStringLiteral("frame"), kHubTitle)).rect;
    for (const QString &words : {QStringLiteral("Что хотите собрать?"), kCalculator}) {
        SCOPED_TRACE(words.toStdString());
        const ScreenNode node = hub.steady(label(words));
        ASSERT_TRUE(node);
        EXPECT_LE(node.rect.right(), window.right()) << "the words run past the window";
        EXPECT_NEAR(node.rect.left() - window.left(), window.right() - node.rect.right(), 2)
            << "the block stands off centre: cut at the window's right edge";
    }
    hub.photograph(QStringLiteral("learning-tab-360"));
}
