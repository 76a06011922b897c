#include "startupsequence.h"

#include "security/resourceruntime.h"
#include "studio/style/windowlook.h"

#include <QGuiApplication>
#include <QProcessEnvironment>
#include <QQmlApplicationEngine>
#include <QStandardPaths>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <csignal>

Q_IMPORT_QML_PLUGIN(Tessary_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tessary_StudioPlugin)
Q_IMPORT_QML_PLUGIN(Tessary_RelayPlugin)
Q_IMPORT_QML_PLUGIN(Tessary_UsagePlugin)
Q_IMPORT_QML_PLUGIN(Tessary_ConsolePlugin)
Q_IMPORT_QML_PLUGIN(Tessary_ToolsPlugin)
Q_IMPORT_QML_PLUGIN(Tessary_CoursePlugin)
Q_IMPORT_QML_PLUGIN(Tessary_VoicePlugin)

int main(int argc, char *argv[])
{
    // A write to an agent or service that has just died must fail, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    QStringList arguments;
    for (int index = 1; index < argc; ++index)
        arguments << QString::fromLocal8Bit(argv[index]);
    const auto options = tessary::StartupOptions::parse(arguments);
    // The headless node must run where there is no display.
    if (options.backgroundNode && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("tessary"));
    tessary::WindowLook::prepare();

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    tessary::StartupSequence startup(&engine, options, QProcessEnvironment::systemEnvironment(),
                                     QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    startup.setBrokerUpdate([](QString profileDirectory) { return tessary::ensureResourceRuntimeAtStartup(profileDirectory); });
    // Started inside the event loop, so that a failing node can leave with its exit code.
    QTimer::singleShot(0, &startup, &tessary::StartupSequence::start);
    return app.exec();
}
