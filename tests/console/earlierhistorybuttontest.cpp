// The control at the top of a paged conversation, over a pager that reads the stand-in
// relay through the console link: what it shows in each state, that its buttons drive the
// pager, and a photograph of each state in two palettes on a private virtual display.
#include "consolefixture.h"
#include "relay-standin/routesseam.h"

#include "console/conversationscrollback.h"
#include "studio/appearancecontroller.h"
#include "virtualdisplay.h"

#include <QFile>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

// A statically linked QML plugin is kept only if something refers to it; without these two macros
// the imports in the shell below would not resolve.
Q_IMPORT_QML_PLUGIN(Tessary_StudioPlugin)
Q_IMPORT_QML_PLUGIN(Tessary_ConsolePlugin)

using namespace tessary;
using namespace tessary::test;

namespace {

const QString screens = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/console/screens/");
// This variable tells the two copies of the program apart: the launching test runs only while it
// is unset, the photographing test only once it is set, so the copy never starts another copy.
const char *photoRun = "TESSARY_CONSOLE_PHOTO_RUN";

// The smallest window that can host the control. The pager property is filled from C++ in show(),
// and the object name lets item() find the control as a whole.
const QByteArray shell = R"(
import QtQuick
import Tessary.Studio
import Tessary.Console

AppearanceApp {
    id: app
    property ConversationScrollback pager
    width: 460
    height: 150
    EarlierHistoryButton {
        objectName: "button"
        y: 24
        width: app.width
        scrollback: app.pager
    }
}
)";

} // namespace

class EarlierHistoryButtonTest : public ConsoleFixture
{
protected:
    void SetUp() override
    {
        ConsoleFixture::SetUp();
        Json record = Json::object();
        record["host_id"] = "host-1";
        record["project_id"] = "alpha";
        console.conversations.put(QStringLiteral("conv-1"), record);
        // Forty-five messages need two pages: the first leaves "history-earlier" on offer, and the
        // second reaches sequence 1 and shows "historyStart".
        localrelay::RoutesSeam::archive(console, QStringLiteral("conv-1"), 45);
        // The link is looked up through the fixture at each call, and the scope callback gives the
        // same string that observe() passes, so pages are loaded for the conversation being
        // observed.
        pager = std::make_unique<ConversationScrollback>([] { return std::optional<QString>(scope()); },
                                                          [this](QString path) { return link->call(path); });
    }
    // Members are destroyed in reverse order, so the pager would go before the window whose QML is
    // bound to it. Dropping the window here keeps that binding valid to its end.
    void TearDown() override { window.reset(); }

    static QString scope() { return QStringLiteral("relay|net-1|conv-1|host-1|alpha|thread-alpha"); }

    // Builds the window anew and hands it to the unique_ptr, which destroys any earlier one. The
    // ASSERT leaves only this function, so a caller carries on after a failed load.
    void show(AppearanceController *appearance = nullptr)
    {
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        component.setData(shell, QUrl(QStringLiteral("qrc:/test/EarlierHistoryShell.qml")));
        QVariantMap properties;
        properties.insert(QStringLiteral("pager"), QVariant::fromValue(pager.get()));
        if (appearance)
            properties.insert(QStringLiteral("controller"), QVariant::fromValue(appearance));
        // Initial properties are set before creation completes, so the bindings see the pager from
        // the start. A root that is not a window casts to null and fails the check below.
        window.reset(qobject_cast<QQuickWindow *>(component.createWithInitialProperties(properties)));
        ASSERT_TRUE(window) << component.errorString().toStdString();
    }

    // Starts the loading of the newest page, as the tests see from "historyLoading" appearing
    // after it. The window need not be told: it follows the pager.
    void observe()
    {
        Json conversation = Json::object();
        conversation["conversation_id"] = "conv-1";
        conversation["history_paging"] = "before-v1";
        pager->observe(scope(), conversation);
    }

    // Needs show() first. A missing item is recorded as a failure but does not stop the test, so
    // callers must cope with null.
    QQuickItem *item(const char *name) const
    {
        auto *found = window->findChild<QQuickItem *>(QString::fromLatin1(name));
        if (!found)
            ADD_FAILURE() << "no item " << name;
        return found;
    }
    bool shown(const char *name) const
    {
        QQuickItem *found = item(name);
        // isVisible() also takes the parents into account, so a part inside a hidden control
        // counts as not shown.
        return found && found->isVisible();
    }
    // Which of the control's parts are on screen, in order.
    QStringList parts() const
    {
        QStringList on;
        // The order is that of this list, not of positions on screen. Comparing the whole result
        // also proves that the parts left out are hidden.
        for (const char *name : {"historyFailure", "historyRetry", "historyLoading", "history-earlier", "historyStart"}) {
            if (shown(name))
                on.append(QString::fromLatin1(name));
        }
        return on;
    }
    void click(const char *name)
    {
        QQuickItem *target = item(name);
        ASSERT_TRUE(target);
        // An item may be visible before it has a width, and its computed centre would then miss
        // it. For example, a 100 by 40 item at scene position (20, 24) is pressed at (70, 44).
        ASSERT_TRUE(spinUntil([&] { return target->isVisible() && target->width() > 0; }, 5000));
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }
    int pageRequests() const
    {
        int found = 0;
        // Counts requests since the relay started, whatever their outcome, so tests compare with a
        // number taken beforehand.
        for (const StandinRequest &request : relay.requests())
            found += request.path.endsWith(QLatin1String("/messages")) ? 1 : 0;
        return found;
    }
    // Also true when no load has begun, so call it only after something has started one.
    bool settled() { return spinUntil([&] { return !pager->loading(); }, 10000); }

    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<ConversationScrollback> pager;
};

TEST_F(EarlierHistoryButtonTest, ShowsWhatThePagerOffersAndItsButtonsDriveIt)
{
    show();
    EXPECT_FALSE(shown("button"));   // nothing paged yet

    // The final 1 limits the stall to a single request, so the page asked for after reset() gets
    // the ordinary answer.
    relay.override("GET", QStringLiteral("/api/conversations/conv-1/messages"), StandinReply::stalled(), 1);
    observe();
    ASSERT_TRUE(spinUntil([&] { return shown("historyLoading"); }));
    EXPECT_EQ(parts(), QStringList(QStringLiteral("historyLoading")));

    // The stalled page is dropped with its conversation; the next one arrives.
    pager->reset();
    observe();
    ASSERT_TRUE(settled());
    ASSERT_TRUE(spinUntil([&] { return shown("history-earlier"); }));
    EXPECT_EQ(parts(), QStringList(QStringLiteral("history-earlier")));
    EXPECT_EQ(item("history-earlier")->property("text").toString(), QStringLiteral("Ранние сообщения"));

    relay.override("GET", QStringLiteral("/api/conversations/conv-1/messages"),
                   StandinReply::error(500, QStringLiteral("Ошибка сервера")), 1);
    const int before = pageRequests();
    click("history-earlier");
    ASSERT_TRUE(spinUntil([&] { return shown("historyRetry"); }));
    // Exactly one more request shows that a failed page is not asked for again until the retry
    // button is pressed.
    EXPECT_EQ(pageRequests(), before + 1);
    EXPECT_EQ(parts(), QStringList({QStringLiteral("historyFailure"), QStringLiteral("historyRetry")}));
    EXPECT_EQ(item("historyFailure")->property("text").toString(), ConversationScrollback::failureMessage());
    EXPECT_EQ(item("historyRetry")->property("text").toString(), QStringLiteral("Повторить загрузку истории"));

    click("historyRetry");
    ASSERT_TRUE(spinUntil([&] { return shown("historyStart"); }));
    EXPECT_EQ(pageRequests(), before + 2);
    EXPECT_EQ(pager->firstSequence(), 1);
    EXPECT_EQ(parts(), QStringList(QStringLiteral("historyStart")));
    EXPECT_EQ(item("historyStart")->property("text").toString(), QStringLiteral("Начало разговора"));
}

// Run by the test below in a second copy of this program on the virtual display.
TEST_F(EarlierHistoryButtonTest, PhotographEachState)
{
    if (qEnvironmentVariableIsEmpty(photoRun))
        GTEST_SKIP() << "taken on a virtual display by PhotographsOnAVirtualDisplay";
    for (const char *palette : {"default", "night"}) {
        AppearanceController appearance;
        // The palette is in place before the window is built, so no picture catches a change of
        // colours.
        if (QByteArray(palette) == "night")
            runSync(appearance.apply(QStringLiteral("night")));
        show(&appearance);
        const auto photograph = [&](const char *state) {
            // Keeps the event loop running so that the new state is drawn before the grab.
            spin(300);
            const QImage picture = window->grabWindow();
            picture.save(screens + QStringLiteral("earlier-history-%1-%2.png").arg(QLatin1String(state), QLatin1String(palette)));
        };
        // The pager outlives each round, so the second palette would otherwise begin with the
        // history already loaded to its start.
        pager->reset();
        relay.override("GET", QStringLiteral("/api/conversations/conv-1/messages"), StandinReply::stalled(), 1);
        observe();
        ASSERT_TRUE(spinUntil([&] { return shown("historyLoading"); }));
        photograph("loading");
        pager->reset();
        observe();
        ASSERT_TRUE(settled());
        photograph("earlier");
        relay.override("GET", QStringLiteral("/api/conversations/conv-1/messages"),
                       StandinReply::error(500, QStringLiteral("Ошибка сервера")), 1);
        // Calls the pager directly and waits for it to finish, so the failure is already there to
        // photograph. The single error is then used up and retry() succeeds.
        runSync(pager->older());
        photograph("failure");
        runSync(pager->retry());
        photograph("start");
        // The controller lives only for this round, so the window using it must go first.
        window.reset();
    }
}

TEST_F(EarlierHistoryButtonTest, PhotographsOnAVirtualDisplay)
{
    if (!qEnvironmentVariableIsEmpty(photoRun))
        GTEST_SKIP() << "this is the photographing copy";
    // QImage::save does not create folders, so the folder must exist before the copy writes into
    // it.
    QDir().mkpath(screens);
    VirtualDisplay display;
    ASSERT_FALSE(display.name().isEmpty()) << display.problem().toStdString();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    display.prepare(environment);
    environment.insert(QString::fromLatin1(photoRun), QStringLiteral("1"));
    QProcess copy;
    copy.setProcessEnvironment(environment);
    copy.setProcessChannelMode(QProcess::MergedChannels);
    // A Qt application picks its display when it starts, so drawing on the virtual one takes a new
    // process with the prepared environment.
    copy.start(QCoreApplication::applicationFilePath(),
               {QStringLiteral("--gtest_filter=EarlierHistoryButtonTest.PhotographEachState")});
    ASSERT_TRUE(copy.waitForFinished(120000));
    ASSERT_EQ(copy.exitCode(), 0) << copy.readAll().toStdString();
    for (const char *palette : {"default", "night"}) {
        for (const char *state : {"loading", "earlier", "failure", "start"}) {
            // Must match the name built in PhotographEachState, for example
            // "earlier-history-loading-night.png".
            const QString path = screens + QStringLiteral("earlier-history-%1-%2.png").arg(QLatin1String(state), QLatin1String(palette));
            SCOPED_TRACE(path.toStdString());
            const QImage picture(path);
            ASSERT_FALSE(picture.isNull());
            const ScreenFacts facts = ScreenFacts::of(picture);
            EXPECT_GE(facts.width, 400);
            EXPECT_GT(facts.colours, 8);   // text on the page, not an empty window
            // Most of the picture should be plain background, so one colour has to cover more than
            // 60 percent of it.
            EXPECT_GT(facts.dominantShare, 0.6);
        }
    }
    // The two palettes draw the page in different colours.
    const QImage light(screens + QStringLiteral("earlier-history-start-default.png"));
    const QImage dark(screens + QStringLiteral("earlier-history-start-night.png"));
    EXPECT_NE(ScreenFacts::of(light).dominant, ScreenFacts::of(dark).dominant);
}
