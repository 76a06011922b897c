/*
 * Runs the linked GoogleTest cases inside one QGuiApplication.
 */
#include "studio/style/windowlook.h"

#include <QGuiApplication>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

#include <csignal>

Q_IMPORT_QML_PLUGIN(Tessary_StylePlugin)

int main(int argc, char **argv)
{
    // Writing to a pipe whose reader has ended then fails with EPIPE instead of killing the run.
    std::signal(SIGPIPE, SIG_IGN);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    tessary::WindowLook::prepare();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
