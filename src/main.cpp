#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QUrl>

#include <csignal>

int main(int argc, char *argv[])
{
    // A write to an agent or service that has just died must fail, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("tessary"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Тессари"));
    QQuickStyle::setStyle(QStringLiteral("Material"));

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/StartupLoading.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    return app.exec();
}
