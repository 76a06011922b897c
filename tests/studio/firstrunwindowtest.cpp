/*
 * Drives the first-run QML window with mouse clicks on a temporary data folder, then checks the
 * words shown, the model and the saved choice. The helper class ties these together: a click
 * reaches the QML item, the item acts on the model, and the model saves through a callback into
 * the store. Saving ends after the click returns, so the tests spin the event loop until a signal
 * or a state tells the outcome. Two windows on one folder share the same saved choice.
 */
#include "common/failure.h"
#include "studio/appearancecontroller.h"
#include "studio/desktopfirstrun.h"
#include "studio/desktopstartupstore.h"
#include "runsync.h"
#include "tempdir.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <memory>

// A statically linked QML module has to be referenced like this, or the linker may drop its plugin
// and the import fails at run time.
Q_IMPORT_QML_PLUGIN(Tessary_StudioPlugin)

using namespace tessary;
using tessary::test::spinUntil;
using tessary::test::TempDir;

namespace {

// The first-run window on a data folder, built the way start-up builds it.
class FirstRunWindow
{
public:
    // A constructor cannot use the ASSERT macros, so a load failure is recorded and the window
    // stays null. Tests check the window before touching any item.
    explicit FirstRunWindow(const QString &dataDirectory)
        : store(dataDirectory)
        , appearance(dataDirectory)
    {
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        // The callback holds this object's address, so the object must stay where it was built.
        // The model is declared after the store and is therefore destroyed before it.
        model = std::make_unique<DesktopFirstRun>(
            [this](DesktopStartupChoice choice) { return store.saveUnlessChosen(choice); });
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Tessary/Studio/DesktopFirstRunWindow.qml")));
        if (!component.isReady()) {
            ADD_FAILURE() << component.errorString().toStdString();
            return;
        }
        QVariantMap properties;
        properties.insert(QStringLiteral("firstRun"), QVariant::fromValue(model.get()));
        properties.insert(QStringLiteral("controller"), QVariant::fromValue(&appearance));
        // The caller owns the created object, hence the smart pointer. A root that is not a window
        // casts to null and is reported below.
        window.reset(qobject_cast<QQuickWindow *>(component.createWithInitialProperties(properties)));
        if (!window)
            ADD_FAILURE() << component.errorString().toStdString();
    }

    QQuickItem *item(const char *name) const
    {
        // The search goes by objectName through the whole object tree, so items that are hidden at
        // the moment are found too.
        auto *found = window->findChild<QQuickItem *>(QString::fromLatin1(name));
        if (!found)
            ADD_FAILURE() << "no item " << name;
        return found;
    }

    // Reading the property by name serves headings and buttons alike, without knowing their types.
    QString text(const char *name) const { return item(name)->property("text").toString(); }

    // A real press and release in the middle of the item, through the window.
    void click(const char *name)
    {
        QQuickItem *target = item(name);
        // A page that has just been switched to may not be laid out yet, and a click at the middle
        // of a zero-width item would miss. On timeout the ASSERT leaves this method only, not the
        // calling test.
        ASSERT_TRUE(spinUntil([&] { return target->isVisible() && target->width() > 0; }, 5000)) << name;
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        // Gives the event loop a turn, so that what the click set off has a chance to show before
        // the next check.
        tessary::test::spin(20);
    }

    // Order matters: members are destroyed from the last to the first, so the window goes before
    // the model, the engine and the two objects behind them.
    DesktopStartupStore store;
    AppearanceController appearance;
    QQmlEngine engine;
    std::unique_ptr<DesktopFirstRun> model;
    std::unique_ptr<QQuickWindow> window;
};

} // namespace

TEST(FirstRunWindow, AssistantChoiceIsSavedWithTheTickedFullAccess)
{
    TempDir dir;
    FirstRunWindow first(dir.path());
    ASSERT_TRUE(first.window);
    EXPECT_EQ(first.window->title(), "Тессари");
    EXPECT_EQ(first.text("firstRunHeading"), "Начнём с языка");

    first.click("firstRunContinue");
    EXPECT_EQ(first.text("firstRunHeading"), "Как использовать этот компьютер?");
    EXPECT_EQ(first.text("firstRunSubmit"), "Настроить этого помощника");

    first.click("firstRunFullAccess");
    EXPECT_TRUE(first.model->fullAccess());
    bool chosen = false;
    // Connected before the click, so the signal cannot be missed.
    QObject::connect(first.model.get(), &DesktopFirstRun::chosen, [&] { chosen = true; });
    first.click("firstRunSubmit");
    ASSERT_TRUE(spinUntil([&] { return chosen; }, 10000));
    EXPECT_EQ(first.store.read(), DesktopStartupChoice::assistant(true));
    // Start-up replaces the window; until then it stays busy.
    EXPECT_EQ(first.text("firstRunSubmit"), "Запускаем помощника…");
    EXPECT_FALSE(first.item("firstRunSubmit")->isEnabled());
    // The choice is already on disk, so going back is closed as well.
    EXPECT_FALSE(first.item("firstRunBack")->isEnabled());
}

TEST(FirstRunWindow, ConsoleNeverTakesFullAccessAndBackReturnsToTheLanguage)
{
    TempDir dir;
    FirstRunWindow window(dir.path());
    ASSERT_TRUE(window.window);
    window.click("firstRunContinue");
    window.click("firstRunFullAccess");
    // The tick is still set when the console is chosen. It must be hidden here, yet remembered for
    // a return to the assistant.
    window.click("firstRunConsole");
    EXPECT_TRUE(window.model->console());
    EXPECT_EQ(window.text("firstRunSubmit"), "Войти в мою сеть");
    EXPECT_FALSE(window.item("firstRunFullAccess")->isVisible());

    window.click("firstRunBack");
    EXPECT_EQ(window.text("firstRunHeading"), "Начнём с языка");
    window.click("firstRunContinue");
    // The tick survived the visit to the console.
    window.click("firstRunAssistant");
    EXPECT_TRUE(window.model->fullAccess());
    window.click("firstRunConsole");

    bool chosen = false;
    QObject::connect(window.model.get(), &DesktopFirstRun::chosen, [&] { chosen = true; });
    window.click("firstRunSubmit");
    ASSERT_TRUE(spinUntil([&] { return chosen; }, 10000));
    EXPECT_EQ(window.store.read(), DesktopStartupChoice::console());
    // Compares the exact text of the file: the console is stored as mode "control", and full
    // access is false although the box was ticked earlier.
    EXPECT_EQ(dir.read("desktop-startup.json"),
              R"({"schema":1,"language":"ru","mode":"control","activation_complete":true,"full_access":false})");
}

// Both windows open before anything is saved. The second never picks the console, so its submit
// carries a different choice, and finding the console in the store at the end proves that the
// first choice was not overwritten.
TEST(FirstRunWindow, SecondWindowShowsTheFixedSentenceAndMayTryAgain)
{
    TempDir dir;
    FirstRunWindow first(dir.path());
    FirstRunWindow second(dir.path());
    ASSERT_TRUE(first.window && second.window);
    first.click("firstRunContinue");
    second.click("firstRunContinue");
    first.click("firstRunConsole");
    first.click("firstRunSubmit");
    ASSERT_TRUE(spinUntil([&] { return first.store.read().has_value(); }, 10000));

    second.click("firstRunSubmit");
    // Not being busy is also true before the save begins, so the error text is awaited together
    // with it.
    ASSERT_TRUE(spinUntil([&] { return !second.model->busy() && !second.model->error().isEmpty(); }, 10000));
    EXPECT_EQ(second.text("firstRunError"), "Не удалось сохранить выбор. Повторите попытку; ваши данные не удалены.");
    EXPECT_TRUE(second.item("firstRunError")->isVisible());
    EXPECT_TRUE(second.item("firstRunSubmit")->isEnabled());
    EXPECT_EQ(second.store.read(), DesktopStartupChoice::console());
}

TEST(FirstRunWindow, ThemeFollowsTheChosenPalette)
{
    TempDir dir;
    FirstRunWindow window(dir.path());
    ASSERT_TRUE(window.window);
    EXPECT_TRUE(window.window->property("appliedPalette").isNull());
    // Waits for the palette to be applied; the scheme is read afterwards because the map is a
    // snapshot.
    tessary::test::runSync(window.appearance.apply("graphite"));
    const QVariantMap scheme = window.window->property("scheme").toMap();
    EXPECT_EQ(scheme.value("pageBackground").value<QColor>(), QColor(0x202426));
    EXPECT_TRUE(scheme.value("dark").toBool());
    EXPECT_EQ(window.window->property("fontFamily").toString(), "CourseSans");
}
