// The links to the local services' screens on a page of their own, in a window with the
// program's look, over the data directory TESSARY_DATA_DIR.
#include "studio/style/windowlook.h"
#include "studio/appearancecontroller.h"

#include <QCommandLineParser>
#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

// Statically linked QML plugins register only when imported by name like this; leave one out and
// the engine cannot find that module's types when it loads the window.
Q_IMPORT_QML_PLUGIN(Tessary_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tessary_StudioPlugin)
Q_IMPORT_QML_PLUGIN(Tessary_ConsolePlugin)
Q_IMPORT_QML_PLUGIN(Tessary_ToolsPlugin)

int main(int argc, char *argv[])
{
    QGuiApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("service-screens-harness"));
    tessary::WindowLook::prepare();

    QCommandLineParser parser;
    parser.addOption({"width", "window width", "width", "1000"});
    parser.addOption({"height", "window height", "height", "800"});
    parser.process(application);
    const QString data = qEnvironmentVariable("TESSARY_DATA_DIR");
    // Ends with 2 when the variable is unset or empty, so the caller can tell this from the 1
    // given when the window does not load.
    if (data.isEmpty())
        return 2;

    tessary::AppearanceController appearance(data);
    appearance.load();
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    // Set before load(), because the engine hands these to the root object as it creates it. A
    // width or height that is not a number becomes 0 through toInt().
    engine.setInitialProperties({{"controller", QVariant::fromValue(&appearance)},
                                 {"dataDirectory", QDir(data).absolutePath()},
                                 {"width", parser.value("width").toInt()},
                                 {"height", parser.value("height").toInt()}});
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Tessary/ServiceHarness/HarnessWindow.qml")));
    // load() returns nothing; a failure shows only as an empty list of root objects.
    auto *window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    if (!window)
        return 1;
    // Qt's xcb platform takes the X11 window role from this property, so it is set before show().
    window->setProperty("_q_xcb_wm_window_role", QByteArray("services"));
    window->show();
    return application.exec();
}
