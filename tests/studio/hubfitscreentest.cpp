// The studio hub holds together at the widths and heights a person gives its window: the
// real program on its own display against the scripted fake agent, read through the
// accessibility tree. The top bar keeps every action within reach, the welcome panel's two
// ways in and the sidebar's last row stay in sight at 720 pixels high, a failure raised
// from a sheet is seen above it, a count never breaks from its title in the narrow project
// pane, and the program prints no QML fault on the way.
// Photographs go to the build folder's "tests/studio/screens".

#include "hubscreen.h"
#include "runsync.h"

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <limits>

using namespace tessary;
using namespace tessary::test;

namespace {

const QStringList kBarActions = {QStringLiteral("Аккаунт VELMIRAN"), QStringLiteral("Настройки Тессари"),
                                 QStringLiteral("Чаты VS Code")};

ScreenQuery frame()
{
    return ScreenQuery::of(QStringLiteral("frame"), kHubTitle);
}

// The rules of an agent that ends as soon as it starts: the hub keeps trying to connect and
// shows the connection card and the error banner.
Json failingAgent()
{
    return Json::array({rule("@start", Json::array({Json{{"exit", 3}}}))});
}

Json notice(const char *method, const Json &params)
{
    return Json{{"method", method}, {"params", params}};
}

// A task the agent works on with two commands and then answers.
Json workingAgent()
{
    Json rules = signedInHubRules();
    Json actions = Json::array({answerWith(Json{{"turn", Json{{"id", "turn-1"}, {"status", "inProgress"}}}}),
                                writeAction(notice("turn/started", Json{{"threadId", "th-1"},
                                                                        {"turn", Json{{"id", "turn-1"}, {"status", "inProgress"}}}}))});
    for (const char *id : {"cmd-1", "cmd-2"})
        actions.push_back(writeAction(notice(
            "item/completed", Json{{"threadId", "th-1"}, {"turnId", "turn-1"},
                                   {"item", Json{{"type", "commandExecution"}, {"id", id}, {"command", "npm test"},
                                                 {"status", "completed"}, {"exitCode", 0}}}})));
    actions.push_back(writeAction(notice(
        "item/completed", Json{{"threadId", "th-1"}, {"turnId", "turn-1"},
                               {"item", Json{{"type", "agentMessage"}, {"id", "m-1"}, {"text", "Проверки прошли."},
                                             {"phase", "final_answer"}}}})));
    actions.push_back(writeAction(notice("turn/completed", Json{{"threadId", "th-1"},
                                                                {"turn", Json{{"id", "turn-1"}, {"status", "completed"}}}})));
    rules.push_back(rule("turn/start", actions, false));
    return rules;
}

// The lines of dark text in a picture of a title on a light ground, each as the columns its
// ink spans; the right `margin` (an icon) is left out.
QList<std::pair<int, int>> inkLines(const QImage &picture, int margin)
{
    QList<std::pair<int, int>> lines;
    bool inLine = false;
    for (int y = 0; y < picture.height(); ++y) {
        int left = -1;
        int right = -1;
        for (int x = 0; x < picture.width() - margin; ++x) {
            if (qGray(picture.pixel(x, y)) < 110) {
                if (left < 0)
                    left = x;
                right = x;
            }
        }
        if (left < 0) {
            inLine = false;
            continue;
        }
        if (!inLine)
            lines.append({left, right});
        else
            lines.last() = {std::min(lines.last().first, left), std::max(lines.last().second, right)};
        inLine = true;
    }
    return lines;
}

// The pixels of a band across a pane, left of `left` and right of `right` (the pane's
// margins beside a button), that differ clearly from the pane's own colour (taken at the
// band's top, level with the button's edge, where no label reaches); the pane's border and
// its scroll bar (the outer pixels) are left out.
int strayInk(const QImage &band, int left, int right)
{
    const QRgb ground = band.pixel(6, 0);
    int stray = 0;
    for (int y = 0; y < band.height(); ++y) {
        for (int x = 4; x < band.width() - 16; ++x) {
            if (x >= left && x <= right)
                continue;
            const QRgb pixel = band.pixel(x, y);
            const int difference = std::abs(qRed(pixel) - qRed(ground)) + std::abs(qGreen(pixel) - qGreen(ground))
                                   + std::abs(qBlue(pixel) - qBlue(ground));
            if (difference > 90)
                ++stray;
        }
    }
    return stray;
}

void expectNoQmlFaults(HubScreen &hub)
{
    const QStringList faults = hub.screen.qmlWarnings();
    EXPECT_TRUE(faults.isEmpty()) << faults.join('\n').toStdString();
}

} // namespace

// At every width the bar's actions are on screen in the bar, or, where it has no room, in
// its "Ещё" menu; between 651 and 699 pixels, where the name and the version take room,
// the tabs show their icons and all three actions stay in the bar. Once the tabs have
// given up their labels, a narrower window never gives them back.
TEST(StudioHubFit, TheTopBarKeepsEveryActionWithinReachAtEveryWidth)
{
    HubScreen hub;
    hub.fakeAgent(signedInHubRules());
    ASSERT_TRUE(hub.open());
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex на связи"))));
    const ScreenQuery bar = ScreenQuery::ofRole(QStringLiteral("tool bar")).named(QStringLiteral("Тессари"));
    const ScreenQuery learning = ScreenQuery::of(QStringLiteral("push button"), QStringLiteral("Учиться")).in(bar);

    int narrowestTab = std::numeric_limits<int>::max();
    for (const int width : {1100, 900, 700, 699, 680, 651, 650, 560, 480}) {
        SCOPED_TRACE(width);
        ASSERT_TRUE(hub.resize(width));
        const ScreenNode window = screen.find(frame());
        const ScreenNode barNode = screen.find(bar);
        // The tab's width settles with the bar's arrangement after the resize.
        const ScreenNode tab = hub.steady(learning);
        EXPECT_LE(tab.rect.width(), narrowestTab) << "the tabs took their labels back in a narrower window";
        narrowestTab = std::min(narrowestTab, tab.rect.width());
        for (const QString &action : kBarActions) {
            const ScreenNode shown = screen.look(button(action).in(bar), 2000);
            if (shown) {
                EXPECT_TRUE(window.rect.contains(shown.rect)) << action.toStdString() << " cut at the window's edge";
                EXPECT_TRUE(barNode.rect.contains(shown.rect)) << action.toStdString() << " outside the bar";
                continue;
            }
            ASSERT_TRUE(screen.click(button(QStringLiteral("Ещё")).in(bar))) << action.toStdString() << " nowhere";
            EXPECT_TRUE(screen.find(ScreenQuery::of(QStringLiteral("menu item"), action)));
            ASSERT_TRUE(screen.key(QStringLiteral("Escape")));
        }
        if (width > 650 && width < 700) {
            for (const QString &action : kBarActions)
                EXPECT_TRUE(screen.look(button(action).in(bar))) << action.toStdString() << " left the bar";
            EXPECT_TRUE(screen.find(label(QStringLiteral("Тессари")).in(bar)));
        }
        // The tabs are there in either form, by their names.
        EXPECT_TRUE(screen.find(ScreenQuery::of(QStringLiteral("push button"), QStringLiteral("Учиться")).in(bar)));
        hub.photograph(QStringLiteral("hub-bar-%1").arg(width));
    }

    // The tabs' icons alone still switch the tab.
    ASSERT_TRUE(hub.resize(651));
    ASSERT_TRUE(screen.click(ScreenQuery::of(QStringLiteral("push button"), QStringLiteral("Учиться")).in(bar)));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Что хотите собрать?"))));
    ASSERT_TRUE(screen.click(ScreenQuery::of(QStringLiteral("push button"), QStringLiteral("Моя среда")).in(bar)));
    EXPECT_TRUE(screen.find(label(QStringLiteral("Вы придумываете.\nПомощник разбирается с кодом."))));
    expectNoQmlFaults(hub);
}

// The settings page over the hub at every width the hub takes: its section tabs all fit
// the row, or the row scrolls and an arrow stands at each end; the arrows bring the last
// tab ("Варианты оформления") into view and back to the first. A tab scrolled past the
// window's edge is not on screen for the screen reader either, so the test asks the tree
// only for the tabs that show.
TEST(StudioHubFit, TheSettingsTabsFitOrScrollBetweenArrowsAtEveryWidth)
{
    HubScreen hub;
    hub.fakeAgent(signedInHubRules());
    ASSERT_TRUE(hub.open());
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex на связи"))));
    ASSERT_TRUE(hub.resize(1100));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Настройки Тессари"))));
    const QString assistantIntro = QStringLiteral("Подключение Codex и модель для ваших проектов.");
    ASSERT_TRUE(screen.find(label(assistantIntro), 20000));

    const QStringList sections = {QStringLiteral("Помощник"), QStringLiteral("Моя сеть"), QStringLiteral("Папки"),
                                  QStringLiteral("Чаты"), QStringLiteral("Файлы"), QStringLiteral("Варианты оформления")};
    const auto tab = [](const QString &name) { return ScreenQuery::of(QStringLiteral("page tab"), name); };
    const ScreenQuery forward = button(QStringLiteral("Следующие разделы"));
    const ScreenQuery back = button(QStringLiteral("Предыдущие разделы"));
    // What of the row shows: the window's width between the arrows that stand there.
    const auto shownPart = [&] {
        QRect part = screen.find(frame()).rect;
        if (const ScreenNode behind = screen.look(back))
            part.setLeft(behind.rect.right() + 1);
        if (const ScreenNode ahead = screen.look(forward))
            part.setRight(ahead.rect.left() - 1);
        return part;
    };
    const auto whole = [&](const ScreenNode &node) {
        const QRect part = shownPart();
        return node && node.rect.left() >= part.left() && node.rect.right() <= part.right();
    };
    // Turns the row with one arrow until the tab stands whole in it, and waits until the
    // row has stopped gliding.
    const auto bring = [&](const QString &name, const ScreenQuery &arrow) {
        for (int turn = 0; turn < 8; ++turn) {
            if (whole(screen.look(tab(name))))
                return hub.steady(tab(name));
            if (!screen.click(arrow))
                break;
            // One press may not bring it all the way: the next turn presses again.
            QElapsedTimer glided;
            glided.start();
            while (!whole(screen.look(tab(name))) && glided.elapsed() < 2000)
                QThread::msleep(50);
        }
        ADD_FAILURE() << name.toStdString() << " never came into view";
        return ScreenNode();
    };

    for (const int width : {1100, 900, 700, 651, 650, 560, 480}) {
        SCOPED_TRACE(width);
        ASSERT_TRUE(hub.resize(width));
        // The first section is the chosen one, and the row keeps it in view.
        const ScreenNode chosen = hub.steady(tab(sections.first()));
        ASSERT_TRUE(chosen);
        const ScreenNode window = screen.find(frame());
        const bool arrows = static_cast<bool>(screen.look(forward));
        EXPECT_EQ(arrows, static_cast<bool>(screen.look(back))) << "the arrows come in pairs";
        EXPECT_TRUE(whole(chosen)) << "the chosen tab is cut";
        if (arrows) {
            EXPECT_TRUE(screen.find(forward).has(QStringLiteral("enabled"))) << "tabs lie beyond, the arrow idle";
            EXPECT_FALSE(screen.find(back).has(QStringLiteral("enabled"))) << "nothing lies before the first tab";
        } else {
            for (const QString &name : sections)
                EXPECT_TRUE(window.rect.contains(screen.find(tab(name)).rect)) << name.toStdString() << " cut";
        }
        if (width >= 900) {
            EXPECT_FALSE(arrows) << "the wide window holds every tab";
        }
        if (width <= 650) {
            EXPECT_TRUE(arrows) << "the tabs cannot all fit here";
        }
        hub.photograph(QStringLiteral("settings-tabs-%1").arg(width));

        // The last section, reached through the arrows, opens.
        const ScreenNode last = arrows ? bring(sections.last(), forward) : screen.find(tab(sections.last()));
        ASSERT_TRUE(last);
        ASSERT_TRUE(screen.click(last));
        EXPECT_TRUE(screen.find(label(QStringLiteral("Своя атмосфера")), 20000));
        if (arrows) {
            EXPECT_FALSE(screen.find(forward).has(QStringLiteral("enabled"))) << "nothing lies beyond the last tab";
            hub.photograph(QStringLiteral("settings-tabs-%1-end").arg(width));
        }
        const ScreenNode first = arrows ? bring(sections.first(), back) : screen.find(tab(sections.first()));
        ASSERT_TRUE(first);
        ASSERT_TRUE(screen.click(first));
        EXPECT_TRUE(screen.find(label(assistantIntro), 20000));
    }
    expectNoQmlFaults(hub);
}

// 720 pixels high: the welcome panel's two ways in stand above the composer, wide and
// narrow; the connection card and the error banner leave the sidebar's last row in sight.
TEST(StudioHubFit, AtSevenHundredTwentyHighTheWelcomeAndTheSidebarStayInSight)
{
    {
        HubScreen hub;
        hub.fakeAgent(signedInHubRules());
        ASSERT_TRUE(hub.open());
        AccessibleScreen &screen = hub.screen;
        ASSERT_TRUE(screen.find(label(QStringLiteral("Codex на связи"))));
        for (const int width : {1100, 899}) {
            SCOPED_TRACE(width);
            ASSERT_TRUE(hub.resize(width, 720));
            const ScreenNode field = screen.find(taskField());
            const ScreenNode window = screen.find(frame());
            for (const QString &way : {QStringLiteral("Выбрать учебный проект"), QStringLiteral("У меня своя идея")}) {
                const ScreenNode shown = screen.find(button(way));
                EXPECT_LE(shown.rect.bottom(), field.rect.top()) << way.toStdString() << " under the composer";
                EXPECT_TRUE(window.rect.contains(shown.rect)) << way.toStdString();
            }
            hub.photograph(QStringLiteral("hub-welcome-%1x720").arg(width));
        }
        ASSERT_TRUE(screen.click(button(QStringLiteral("У меня своя идея"))));
        EXPECT_TRUE(screen.find(dialog(QStringLiteral("Как назовём вашу идею?"))));
        ASSERT_TRUE(screen.key(QStringLiteral("Escape")));
        expectNoQmlFaults(hub);
    }

    HubScreen hub;
    hub.fakeAgent(failingAgent());
    ASSERT_TRUE(hub.open());
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.find(label(QStringLiteral("Сначала познакомимся с вашим помощником"))));
    ASSERT_TRUE(screen.find(button(QStringLiteral("Скрыть сообщение")), 30000));
    ASSERT_TRUE(hub.resize(1100, 720));
    const ScreenNode window = screen.find(frame());
    const ScreenNode last = screen.find(button(QStringLiteral("Настройки помощника")));
    const ScreenNode status = screen.find(label(QStringLiteral("Связь не установлена")));
    EXPECT_TRUE(window.rect.contains(last.rect)) << "the sidebar's last row is cut";
    EXPECT_TRUE(window.rect.contains(status.rect));
    const ScreenNode idea = screen.find(button(QStringLiteral("Новая идея")));
    EXPECT_LT(idea.rect.bottom(), status.rect.top());
    hub.photograph(QStringLiteral("hub-card-banner-1100x720"));
    expectNoQmlFaults(hub);
}

// Narrow, the project pane is a sheet over the window; a failure raised from it (a project
// without a web page to open) shows as a notice that lies above the sheet, not under it.
TEST(StudioHubFit, AFailureRaisedFromASheetIsSeenAboveIt)
{
    HubScreen hub;
    hub.fakeAgent(signedInHubRules());
    ASSERT_TRUE(hub.open());
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex на связи"))));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Новая идея"))));
    ASSERT_TRUE(screen.typeInto(ScreenQuery::of(QStringLiteral("text"), QStringLiteral("Название идеи")),
                                QStringLiteral("Витрина")));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Создать проект"))));
    ASSERT_TRUE(screen.gone(dialog(QStringLiteral("Как назовём вашу идею?"))));

    ASSERT_TRUE(hub.resize(899, 720));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Развернуть сведения о проекте"))));
    ASSERT_TRUE(screen.click(hub.steady(button(QStringLiteral("Открыть результат")))));
    const QString refusal = QStringLiteral("В проекте ещё нет index.html. Попросите Codex создать веб-приложение.");
    const ScreenNode notice = screen.find(label(refusal));
    ASSERT_TRUE(notice);
    // The notice's own dark fill is what the person sees there, not the sheet's.
    // (Photographed until its fade-in has ended, or a generous deadline.)
    const ScreenNode window = screen.find(frame());
    const QPoint inside = notice.rect.topLeft() - window.rect.topLeft() + QPoint(-6, notice.rect.height() / 2);
    QImage picture;
    const auto dark = [&] {
        picture = screen.photograph(window.rect, kHubScreens + QStringLiteral("hub-sheet-notice.png"));
        return !picture.isNull() && picture.rect().contains(inside) && qGray(picture.pixel(inside)) < 110;
    };
    spinUntil(dark, 10000);
    ASSERT_FALSE(picture.isNull());
    ASSERT_TRUE(picture.rect().contains(inside));
    EXPECT_LT(qGray(picture.pixel(inside)), 110) << "the notice is covered by the sheet";
    expectNoQmlFaults(hub);
}

// At 900 pixels the project pane beside the conversation is at its narrowest, and the title
// "Что делал Codex · 2" takes two lines there: the line breaks between the words, and the
// count stays on the line of its title, never alone below it.
TEST(StudioHubFit, ACountStaysWithItsTitleInTheNarrowProjectPane)
{
    HubScreen hub;
    hub.fakeAgent(workingAgent());
    ASSERT_TRUE(hub.open());
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex на связи"))));
    ASSERT_TRUE(hub.typeTask(QStringLiteral("Запусти проверки")));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Сделать"))));
    ASSERT_TRUE(screen.find(ScreenQuery::ofRole(QStringLiteral("panel")).described(QStringLiteral("Проверки прошли.")), 30000));

    ASSERT_TRUE(hub.resize(900, 720));
    ASSERT_TRUE(screen.click(button(QStringLiteral("Развернуть сведения о проекте"))));
    const ScreenNode pane = hub.steady(ScreenQuery::of(QStringLiteral("filler"), QStringLiteral("Ваша программа")));
    ASSERT_TRUE(pane);
    EXPECT_LE(pane.rect.width(), 240) << "the pane is not at its narrow width";
    const ScreenNode title = screen.reveal(button(QStringLiteral("Что делал Codex · 2")), pane.rect);
    ASSERT_TRUE(title);
    ASSERT_TRUE(pane.rect.contains(title.rect));
    hub.photograph(QStringLiteral("hub-work-title-900"));

    const QImage picture = screen.photograph(title.rect, kHubScreens + QStringLiteral("hub-work-title-900-title.png"));
    ASSERT_FALSE(picture.isNull());
    // The expand icon stands at the right: 24 pixels and the button's padding.
    const QList<std::pair<int, int>> lines = inkLines(picture, 44);
    ASSERT_EQ(lines.size(), 2) << "the title is expected on two lines at this width";
    const int first = lines.first().second - lines.first().first;
    const int last = lines.last().second - lines.last().first;
    EXPECT_GT(last * 10, first * 4) << "the second line holds only the count: " << first << " and " << last << " pixels";

    // The three requests to the agent fit the narrow pane: each button inside it, and its
    // label inside the button's outline (nothing drawn in the pane's margins beside it).
    for (const QString &request : {QStringLiteral("Объясни по-простому"), QStringLiteral("Проверь результат"),
                                   QStringLiteral("Сохранить версию")}) {
        SCOPED_TRACE(request.toStdString());
        const ScreenNode shown = screen.reveal(button(request), pane.rect);
        ASSERT_TRUE(shown);
        EXPECT_TRUE(pane.rect.contains(shown.rect)) << "the button runs past the pane";
        const QRect band(pane.rect.left(), shown.rect.top(), pane.rect.width(), shown.rect.height());
        const QImage strip = screen.photograph(band, kHubScreens + QStringLiteral("hub-quick-request-900.png"));
        ASSERT_FALSE(strip.isNull());
        EXPECT_EQ(strayInk(strip, shown.rect.left() - band.left() - 2, shown.rect.right() - band.left() + 2), 0)
            << "the label runs past its button";
    }
    hub.photograph(QStringLiteral("hub-quick-requests-900"));
    expectNoQmlFaults(hub);
}
