// The network page of one relay link in a window of its own: the link is built as start-up
// builds it (console or host), on the data directory TESSARY_DATA_DIR and the relay the
// command line names, and the page restores the saved sign-in as it does in the program.
#include "studio/style/windowlook.h"
#include "agent/tessarycontroller.h"
#include "relay/linkassembly.h"
#include "relay/networklink.h"
#include "studio/appearancecontroller.h"

#include <QCommandLineParser>
#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

// Sets up one process that shows a single QML window over real C++ objects: controller first, then
// the link built on it, then the appearance object, and last the engine that binds to them all.
// Being declared last, the engine is destroyed first, while the controller and the appearance
// object its window uses still exist. The exit code tells a caller what went wrong: 2 without a
// data directory, 1 when no window came out of the QML, otherwise the event loop's own result.
Q_IMPORT_QML_PLUGIN(Tessary_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tessary_StudioPlugin)
Q_IMPORT_QML_PLUGIN(Tessary_RelayPlugin)
Q_IMPORT_QML_PLUGIN(Tessary_ConsolePlugin)
Q_IMPORT_QML_PLUGIN(Tessary_VoicePlugin)

using namespace tessary;

int main(int argc, char *argv[])
{
    QGuiApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("network-page-harness"));
    tessary::WindowLook::prepare();

    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({"relay", "the relay endpoint", "url"});
    parser.addOption({"layout", "console or desktop", "layout", "console"});
    parser.addOption({"section", "the desktop section shown first", "section", "1"});
    parser.addOption({"scene", "page, or account: this computer's agent account card", "scene", "page"});
    parser.addOption({"width", "window width", "width", "1000"});
    parser.addOption({"height", "window height", "height", "900"});
    parser.process(application);

    // Only the exact word "console" selects the console; every other value, a misspelt one too,
    // gives the desktop layout and the studio profile.
    const bool console = parser.value("layout") == QLatin1String("console");
    const QString data = qEnvironmentVariable("TESSARY_DATA_DIR");
    // Unset and empty read alike here. Going on would make the profile a relative path and create
    // it under whatever directory the harness was started from.
    if (data.isEmpty())
        return 2;
    // With TESSARY_DATA_DIR=/tmp/t the console works in /tmp/t/control and the desktop in
    // /tmp/t/studio, so both can share one data directory.
    const QString profile = QDir(data).filePath(console ? QStringLiteral("control") : QStringLiteral("studio"));
    QDir().mkpath(profile);
    TessaryController controller(profile);
    NetworkLink *link = LinkAssembly::build(&controller, QUrl(parser.value("relay")), console, &application);
    if (parser.value("scene") == QLatin1String("account"))
        controller.connectAgent();

    AppearanceController appearance;
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    // Initial properties reach only root objects created afterwards, so they are set before
    // load(). A number that does not parse, such as "--width wide", arrives as 0.
    engine.setInitialProperties({{"link", QVariant::fromValue(link)},
                                 {"agent", QVariant::fromValue(&controller)},
                                 {"controller", QVariant::fromValue(&appearance)},
                                 {"consoleLayout", console},
                                 {"initialSection", parser.value("section").toInt()},
                                 {"scene", parser.value("scene")},
                                 {"width", parser.value("width").toInt()},
                                 {"height", parser.value("height").toInt()}});
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Tessary/NetworkHarness/HarnessWindow.qml")));
    // A failed load leaves the root list empty, which is checked before first() is called; a root
    // that is not a window becomes null in the cast.
    auto *window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    if (!window)
        return 1;
    // The xcb platform plugin reads this dynamic property when it creates the native window, hence
    // its place before show().
    window->setProperty("_q_xcb_wm_window_role", QByteArray("network"));
    window->show();
    const int code = application.exec();
    link->dispose();
    return code;
}
