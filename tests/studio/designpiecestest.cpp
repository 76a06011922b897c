// The shared design pieces inside a real window shell, offscreen.
#include "quickitems.h"
#include "runsync.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <memory>

Q_IMPORT_QML_PLUGIN(Tessary_StudioPlugin)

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
    DesignWindow()
    {
        QQuickStyle::setStyle(QStringLiteral("Material"));
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        component.setData(kWindow, QUrl::fromLocalFile(QStringLiteral("/design/DesignWindow.qml")));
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
