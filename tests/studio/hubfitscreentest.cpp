// The studio hub holds together at the widths and heights a person gives its window: the
// real program on its own display against the scripted fake agent, read through the
// accessibility tree. The top bar keeps every action within reach, the welcome panel's two
// ways in and the sidebar's last row stay in sight at 720 pixels high, a failure raised
// from a sheet is seen above it, and the program prints no QML fault on the way.
// Photographs go to the build folder's "tests/studio/screens".

#include "hubscreen.h"
#include "runsync.h"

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

void expectNoQmlFaults(HubScreen &hub)
{
    const QStringList faults = hub.screen.qmlWarnings();
    EXPECT_TRUE(faults.isEmpty()) << faults.join('\n').toStdString();
}

} // namespace

// At every width the bar's actions are on screen in the bar, or, where it has no room, in
// its "Ещё" menu; between 651 and 699 pixels, where the name and the version take room,
// the tabs show their icons and all three actions stay in the bar.
TEST(StudioHubFit, TheTopBarKeepsEveryActionWithinReachAtEveryWidth)
{
    HubScreen hub;
    hub.fakeAgent(signedInHubRules());
    ASSERT_TRUE(hub.open());
    AccessibleScreen &screen = hub.screen;
    ASSERT_TRUE(screen.find(label(QStringLiteral("Codex на связи"))));
    const ScreenQuery bar = ScreenQuery::ofRole(QStringLiteral("tool bar")).named(QStringLiteral("Тессари"));

    for (const int width : {1100, 900, 700, 699, 680, 651, 650, 560, 480}) {
        SCOPED_TRACE(width);
        ASSERT_TRUE(hub.resize(width));
        const ScreenNode window = screen.find(frame());
        const ScreenNode barNode = screen.find(bar);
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
