// The app bars' version label, loaded from the studio's QML module offscreen.
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <memory>

// Creates the label from a two-line QML document and compares its short text, side padding, object
// name and full wording; the import links the studio's plugin into the test.
Q_IMPORT_QML_PLUGIN(Tessary_StudioPlugin)

TEST(DesktopVersionLabel, ShowsTheVersionAndBuildAndNamesThemInFull)
{
    QQmlEngine engine;
    // The module lies in the program's resources, so the engine has to be told to look there.
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData("import Tessary.Studio\nDesktopVersionLabel {}\n", QUrl::fromLocalFile(QStringLiteral("/label/Label.qml")));
    std::unique_ptr<QObject> label(component.create());
    // create() returns null on a QML error, and the component's message then tells why.
    ASSERT_TRUE(label) << component.errorString().toStdString();
    EXPECT_EQ(label->property("text").toString(), QStringLiteral("v0.24.2+133"));
    EXPECT_EQ(label->property("leftPadding").toReal(), 12);
    EXPECT_EQ(label->property("rightPadding").toReal(), 12);
    EXPECT_EQ(label->objectName(), QStringLiteral("desktop-version-label"));
    EXPECT_EQ(label->property("fullVersion").toString(),
              QStringLiteral("Версия клиента 0.24.2, сборка 133"));
}
