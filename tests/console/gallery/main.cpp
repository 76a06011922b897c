// The VS Code chat list and the history reader it opens, each hosted the way its page
// hosts it, over real data: the console's section for a host on the stand-in relay, or
// the network page's section for this computer over the controller and the fake agent.
#include "studio/style/windowlook.h"
#include "galleryrecord.h"
#include "hostscene.h"
#include "ownscene.h"

#include "agent/tessarycontroller.h"
#include "console/phonecontrols.h"
#include "relay/networklink.h"
#include "studio/appearancecontroller.h"

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>

Q_IMPORT_QML_PLUGIN(Tessary_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tessary_StudioPlugin)
Q_IMPORT_QML_PLUGIN(Tessary_RelayPlugin)
Q_IMPORT_QML_PLUGIN(Tessary_ConsolePlugin)
Q_IMPORT_QML_PLUGIN(Tessary_VoicePlugin)

using namespace tessary;

int main(int argc, char *argv[])
{
    QGuiApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("console-gallery"));
    tessary::WindowLook::prepare();

    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({"scene", "host or own", "scene", "host"});
    parser.addOption({"palette", "a palette id; none: the fixed design colours", "palette"});
    parser.addOption({"width", "window width", "width", "900"});
    parser.addOption({"height", "window height", "height", "760"});
    parser.process(application);

    AppearanceController appearance;
    if (parser.isSet("palette"))
        appearance.applyTheme(parser.value("palette"));
    GalleryRecord record;
    const QString scene = parser.value("scene");
    std::unique_ptr<HostScene> host;
    std::unique_ptr<OwnScene> own;
    QVariantMap properties{{"scene", scene},
                           {"controller", QVariant::fromValue(&appearance)},
                           {"record", QVariant::fromValue(&record)},
                           {"width", parser.value("width").toInt()},
                           {"height", parser.value("height").toInt()}};
    if (scene == QLatin1String("own")) {
        own = std::make_unique<OwnScene>(&record);
        properties.insert("link", QVariant::fromValue(own->link()));
        properties.insert("workspace", QVariant::fromValue<QObject *>(own->controller()));
    } else {
        host = std::make_unique<HostScene>(&record);
        properties.insert("link", QVariant::fromValue(host->link()));
        properties.insert("controls", QVariant::fromValue(host->controls()));
    }

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.setInitialProperties(properties);
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Tessary/ConsoleGallery/ChatsWindow.qml")));
    auto *window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    if (!window)
        return 1;
    // The role tells the window apart on the display before it is mapped.
    window->setProperty("_q_xcb_wm_window_role", QByteArray("gallery"));
    window->show();
    const int code = application.exec();
    // The window and its lists go before the scenes they read.
    engine.deleteLater();
    return code;
}
