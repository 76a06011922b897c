// The device screens alone in one window, each on a real relay link against the stand-in
// relay (and, where resource commands are signed, the real security broker), for the
// screen tests and for a person who wants to look at them:
//   device-screens --scene network|resources|host-files|grants|access [--damaged] [--palette night]
//                  [--dialog <folder dialog program>] [--log <file>] [--width W] [--height H]
//                  [--settings-program <sound settings program>]…
#include "studio/style/windowlook.h"
#include "devicescreensstage.h"

#include "relay/localresourcesettings.h"
#include "studio/appearancecontroller.h"
#include "voice/desktoprecorder.h"

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>

Q_IMPORT_QML_PLUGIN(Tessary_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tessary_StudioPlugin)
Q_IMPORT_QML_PLUGIN(Tessary_RelayPlugin)
Q_IMPORT_QML_PLUGIN(Tessary_ConsolePlugin)
Q_IMPORT_QML_PLUGIN(Tessary_VoicePlugin)

using namespace tessary;

int main(int argc, char *argv[])
{
    QGuiApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("device-screens"));
    tessary::WindowLook::prepare();

    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({"scene", "network, resources, host-files, grants or access", "scene", "network"});
    parser.addOption({"damaged", "this computer's grants cannot be read"});
    parser.addOption({"palette", "a palette id; none: the fixed design colours", "palette"});
    parser.addOption({"dialog", "the folder dialog program", "dialog", "/usr/bin/zenity"});
    parser.addOption({"log", "where the relay's requests and the hosts' commands are written", "log"});
    parser.addOption({"width", "window width", "width", "900"});
    parser.addOption({"height", "window height", "height", "1000"});
    parser.addOption({"settings-program", "a sound-settings program in place of the desktop's (repeatable)", "program"});
    parser.process(application);
    if (parser.isSet("settings-program")) {
        QList<DesktopRecorder::SettingsProgram> programs;
        for (const QString &program : parser.values("settings-program"))
            programs.append({program, {}});
        DesktopRecorder::setDefaultSettingsPrograms(programs);
    }

    test::DeviceScreensStage stage(parser.value("scene"), parser.isSet("damaged"), parser.value("log"));
    if (!stage.problem().isEmpty()) {
        std::fprintf(stderr, "device-screens: %s\n", qPrintable(stage.problem()));
        return 1;
    }
    AppearanceController appearance;
    if (parser.isSet("palette"))
        appearance.applyTheme(parser.value("palette"));

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.setInitialProperties({{"scene", parser.value("scene")},
                                 {"link", QVariant::fromValue(stage.link())},
                                 {"controller", QVariant::fromValue(&appearance)},
                                 {"width", parser.value("width").toInt()},
                                 {"height", parser.value("height").toInt()}});
    // Every grants card the scene makes asks the dialog program the harness names.
    const QString dialog = parser.value("dialog");
    QObject::connect(&engine, &QQmlApplicationEngine::objectCreated, &engine, [dialog](QObject *root) {
        if (root) {
            for (LocalResourceSettings *card : root->findChildren<LocalResourceSettings *>())
                card->setDialogProgram(dialog);
        }
    });
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Tessary/DeviceScreens/DeviceScreensWindow.qml")));
    auto *window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    if (!window)
        return 1;
    window->setProperty("_q_xcb_wm_window_role", QByteArray("device-screens"));
    window->show();
    return application.exec();
}
