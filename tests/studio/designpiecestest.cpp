// The shared design pieces inside a real window shell, offscreen.
#include "quickitems.h"
#include "runsync.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

Q_IMPORT_QML_PLUGIN(Tessary_StudioPlugin)
// The chip takes its washes from the program's style.
Q_IMPORT_QML_PLUGIN(Tessary_StylePlugin)

using tessary::test::spinUntil;

namespace {

const QByteArray kWindow = R"(
import QtQuick
import QtQuick.Layouts
import Tessary.Studio
AppearanceApp {
    baseTheme: Theme.material3(Theme.courseFont)
    ColumnLayout {
        anchors.fill: parent
        SegmentedButton { objectName: "tabs"; Layout.fillWidth: true; segments: ["Тренажёр", "С Codex", "Зачем"] }
        ChoiceChip { objectName: "chip"; text: "Компьютер"; onClicked: selected = !selected }
        Panel { objectName: "panel"; fill: Theme.paper; padding: 24; contentItem: SectionTitle { objectName: "section"; title: "Заголовок"; subtitle: "Пояснение" } }
        Item { Layout.fillHeight: true }
    }
    SnackBar { objectName: "snack" }
}
)";

class DesignWindow
{
public:
    explicit DesignWindow(const QByteArray &source = kWindow)
    {
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        component.setData(source, QUrl::fromLocalFile(QStringLiteral("/design/DesignWindow.qml")));
        window.reset(qobject_cast<QQuickWindow *>(component.create()));
        if (!window)
            ADD_FAILURE() << component.errorString().toStdString();
    }

    // Walks the visual tree: items a Repeater makes are not QObject children of the window.
    QQuickItem *item(const char *name) const
    {
        return tessary::test::findItem(window->contentItem(), QString::fromLatin1(name));
    }

    void click(const char *name)
    {
        QQuickItem *target = item(name);
        ASSERT_TRUE(target) << name;
        ASSERT_TRUE(spinUntil([&] { return target->width() > 0; }, 5000)) << name;
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }

    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
};

} // namespace

TEST(DesignPieces, SegmentedButtonChoosesTheClickedSegment)
{
    DesignWindow design;
    ASSERT_TRUE(design.window);
    EXPECT_EQ(design.item("tabs")->property("currentIndex").toInt(), 0);
    design.click("tabs-2");
    EXPECT_EQ(design.item("tabs")->property("currentIndex").toInt(), 2);
    design.click("tabs-1");
    EXPECT_EQ(design.item("tabs")->property("currentIndex").toInt(), 1);
}

// Segments of different labels are one control: equally wide over the whole of it, and its
// natural width gives every segment room for the longest label.
TEST(DesignPieces, SegmentsShareTheControlsWidthWhateverTheirLabels)
{
    DesignWindow design(R"(
import QtQuick
import QtQuick.Layouts
import Tessary.Studio
AppearanceApp {
    width: 900
    ColumnLayout {
        width: 700
        SegmentedButton { objectName: "mode"; Layout.fillWidth: true; segments: ["Вход", "Регистрация"] }
        SegmentedButton { objectName: "natural"; segments: ["Вход", "Регистрация"] }
    }
}
)");
    ASSERT_TRUE(design.window);
    QQuickItem *mode = design.item("mode");
    ASSERT_TRUE(mode);
    ASSERT_TRUE(spinUntil([&] { return mode->width() == 700; }, 5000));
    QQuickItem *first = design.item("mode-0");
    QQuickItem *second = design.item("mode-1");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->width(), 350);
    EXPECT_EQ(second->width(), 350);
    // The row places its segments when the window next lays out.
    EXPECT_TRUE(spinUntil([&] { return second->mapToItem(mode, QPointF()).x() == 350; }, 5000))
        << second->mapToItem(mode, QPointF()).x();

    QQuickItem *natural = design.item("natural");
    QQuickItem *longest = design.item("natural-1");
    ASSERT_TRUE(natural && longest);
    EXPECT_EQ(design.item("natural-0")->width(), longest->width());
    // The label the segment shows (the segment itself carries the same text).
    const std::function<QQuickItem *(QQuickItem *)> labelIn = [&](QQuickItem *item) -> QQuickItem * {
        for (QQuickItem *child : item->childItems()) {
            if (child->property("text").toString() == QStringLiteral("Регистрация") && child->isVisible())
                return child;
            if (QQuickItem *found = labelIn(child))
                return found;
        }
        return nullptr;
    };
    QQuickItem *label = labelIn(longest);
    ASSERT_TRUE(label);
    EXPECT_GE(label->width(), label->implicitWidth()) << "the longest label is not cut";
}

TEST(DesignPieces, ChipAndPanelFollowTheirProperties)
{
    DesignWindow design;
    ASSERT_TRUE(design.window);
    design.click("chip");
    EXPECT_TRUE(design.item("chip")->property("selected").toBool());
    EXPECT_EQ(design.item("panel")->property("padding").toDouble(), 24.0);
    // Without a palette the panel keeps its design colour.
    const auto *background = design.item("panel")->property("background").value<QQuickItem *>();
    ASSERT_TRUE(background);
    EXPECT_EQ(background->property("color").value<QColor>(), QColor(0xF5F3ED));
    EXPECT_EQ(background->property("radius").toDouble(), 20.0);
}

TEST(DesignPieces, SnackBarHidesAfterItsDuration)
{
    DesignWindow design;
    ASSERT_TRUE(design.window);
    QQuickItem *snack = design.item("snack");
    ASSERT_TRUE(snack);
    QMetaObject::invokeMethod(snack, "show", Q_ARG(QVariant, QStringLiteral("JSON скопирован")), Q_ARG(QVariant, 50));
    EXPECT_TRUE(snack->isVisible());
    EXPECT_EQ(snack->property("text").toString(), "JSON скопирован");
    EXPECT_TRUE(spinUntil([&] { return !snack->isVisible(); }, 5000));
}

namespace {

// A bar holding more actions than a narrow window has room for, and a sheet the window's
// notifier must show above.
const QByteArray kBarWindow = R"(
import QtQuick
import QtQuick.Controls
import Tessary.Studio
AppearanceApp {
    id: window
    property int pressed: 0
    property real room: 1000
    BarActions {
        objectName: "actions"
        availableWidth: window.room
        BarAction { objectName: "a1"; hint: "Первое"; iconName: "description" }
        DesktopVersionLabel { objectName: "version" }
        BarAction { objectName: "a2"; hint: "Второе"; iconName: "settings" }
        BarAction { objectName: "a3"; hint: "Третье"; iconName: "forum"; onClicked: window.pressed += 1 }
        BarAction { objectName: "a4"; hint: "Скрытое"; iconName: "tune"; shown: false }
    }
    Popup { objectName: "sheet"; x: 0; y: 0; width: 400; height: 400; modal: true }
}
)";

} // namespace

// The bar's actions take the room they are given; those left over go, the rightmost first,
// into the "Ещё" menu, whose entries run the actions themselves. An action not offered is
// in neither place; the version label never leaves the bar.
TEST(DesignPieces, BarActionsThatDoNotFitGoToTheMoreMenu)
{
    DesignWindow design(kBarWindow);
    ASSERT_TRUE(design.window);
    QQuickItem *actions = design.item("actions");
    ASSERT_TRUE(actions);
    const auto shown = [&](const char *name) { return design.item(name)->isVisible(); };
    ASSERT_TRUE(spinUntil([&] { return shown("a1") && shown("a2") && shown("a3"); }, 5000));
    EXPECT_FALSE(shown("a4"));
    EXPECT_FALSE(design.item("bar-more")->isVisible());
    const qreal full = actions->property("fullWidth").toReal();
    const qreal action = design.item("a1")->implicitWidth();

    // Room for the label and one action beside the menu button: the last two go.
    design.window->setProperty("room", full - action);
    ASSERT_TRUE(spinUntil([&] { return !shown("a3"); }, 5000));
    EXPECT_TRUE(shown("a1"));
    EXPECT_FALSE(shown("a2"));
    EXPECT_TRUE(shown("version"));
    EXPECT_TRUE(design.item("bar-more")->isVisible());
    EXPECT_LE(actions->implicitWidth(), full - action);

    QQuickItem *more = design.item("bar-more");
    QObject *menu = nullptr;
    for (QObject *child : more->children()) {
        if (child->inherits("QQuickMenu"))
            menu = child;
    }
    ASSERT_TRUE(menu);
    design.click("bar-more");
    ASSERT_TRUE(spinUntil([&] { return menu->property("opened").toBool(); }, 5000));
    const auto entry = [&](int index) {
        QQuickItem *found = nullptr;
        QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem *, found), Q_ARG(int, index));
        return found;
    };
    QStringList entries;
    for (int index = 0; index < menu->property("count").toInt(); ++index)
        entries << (entry(index) ? entry(index)->property("text").toString() : QString());
    EXPECT_EQ(entries, QStringList({QStringLiteral("Второе"), QStringLiteral("Третье")}));
    ASSERT_TRUE(entry(1));
    QMetaObject::invokeMethod(entry(1), "triggered");
    EXPECT_EQ(design.window->property("pressed").toInt(), 1);

    // Room again: everything is back in the bar and the menu button goes.
    design.window->setProperty("room", full);
    ASSERT_TRUE(spinUntil([&] { return shown("a2") && shown("a3"); }, 5000));
    EXPECT_FALSE(design.item("bar-more")->isVisible());
}

// A notice raised while a sheet is open lies above it: the window's one notifier is in the
// overlay, over every popup.
TEST(DesignPieces, TheWindowsNotifierLiesAboveAnOpenSheet)
{
    DesignWindow design(kBarWindow);
    ASSERT_TRUE(design.window);
    QObject *sheet = design.window->findChild<QObject *>(QStringLiteral("sheet"));
    ASSERT_TRUE(sheet);
    QMetaObject::invokeMethod(sheet, "open");
    ASSERT_TRUE(spinUntil([&] { return sheet->property("opened").toBool(); }, 5000));
    QMetaObject::invokeMethod(design.window.get(), "notify", Q_ARG(QVariant, QStringLiteral("Не удалось открыть")),
                              Q_ARG(QVariant, 4000));
    auto *notifier = design.window->findChild<QQuickItem *>(QStringLiteral("window-notifier"));
    ASSERT_TRUE(notifier);
    EXPECT_TRUE(notifier->isVisible());
    EXPECT_EQ(notifier->property("text").toString(), QStringLiteral("Не удалось открыть"));
    // The sheet's own item lies in the window's overlay, with the notifier beside it.
    QQuickItem *overlay = notifier->parentItem();
    ASSERT_TRUE(overlay && overlay->inherits("QQuickOverlay"));
    auto *sheetItem = sheet->property("contentItem").value<QQuickItem *>();
    while (sheetItem && sheetItem->parentItem() != overlay)
        sheetItem = sheetItem->parentItem();
    ASSERT_TRUE(sheetItem) << "the sheet is not in the notifier's overlay";
    EXPECT_GT(notifier->z(), sheetItem->z());
}
