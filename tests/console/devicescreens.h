#pragma once

// One scene of the device screens harness on its own display and accessibility bus, with
// what the harness's relay received read back from its log.
#include "accessiblescreen.h"
#include "tempdir.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <gtest/gtest.h>

namespace tessary::test {

const QString kDeviceScreens = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/console/harness/device-screens");
const QString kConsoleScreens = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/console/screens/");
const QString kDialogStandin = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/desktop-standins/zenity");
// A scene starts its brokers, its relay session and its links before it shows.
constexpr int kSceneStartMs = 40000;

inline ScreenQuery button(const QString &name)
{
    return ScreenQuery::of("push button", name);
}

class DeviceScreens
{
public:
    DeviceScreens(const QString &scene, QSize size, QStringList more = {},
                  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment())
        : screen({size.width() + 100, size.height() + 100})
        , _log(_temp.file(QStringLiteral("relay.log")))
    {
        QStringList arguments = {"--scene", scene, "--width", QString::number(size.width()), "--height",
                                 QString::number(size.height()), "--dialog", kDialogStandin, "--log", _log};
        arguments << more;
        if (screen.start(kDeviceScreens, arguments, "device-screens", environment))
            frame = screen.find(ScreenQuery::of("frame", "Экраны устройств · " + scene), kSceneStartMs);
    }

    // Every line the harness logged so far.
    QStringList lines() const
    {
        QFile file(_log);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // The logged lines that start with `prefix`.
    QStringList linesStarting(const QString &prefix) const { return lines().filter(QRegularExpression("^" + QRegularExpression::escape(prefix))); }
    int count(const QString &prefix) const { return int(linesStarting(prefix).size()); }
    // Waits until at least `atLeast` lines start with `prefix`.
    bool waitForLines(const QString &prefix, int atLeast, int ms = 20000) const
    {
        QElapsedTimer waited;
        waited.start();
        while (count(prefix) < atLeast) {
            if (waited.elapsed() > ms)
                return false;
            QThread::msleep(50);
        }
        return true;
    }
    // The first value the harness logged after `prefix` ("data", "config").
    QString told(const QString &prefix) const
    {
        const QStringList found = linesStarting(prefix + QLatin1Char(' '));
        return found.isEmpty() ? QString() : found.first().mid(prefix.size() + 1);
    }

    // A node that may lie below the visible part of a scrolling page: the wheel turns over
    // the window until it shows whole and stands still (or `turns` pass). Still, because a
    // page that StackView is sliding back into place takes no press until it is there: a
    // card clicked while its page stood 3 px short of rest opened nothing.
    ScreenNode reveal(const ScreenQuery &query, int turns = 12)
    {
        return screen.reveal(query, frame.rect, AccessibleScreen::Way::Down, turns);
    }
    bool clickRevealed(const ScreenQuery &query) { return screen.click(reveal(query)); }

    // A command to the harness, waited for until it is done.
    bool send(const QString &command)
    {
        const QString verb = command.section(QLatin1Char(' '), 0, 0);
        const int before = count("done " + verb);
        screen.program().write(command.toUtf8() + '\n');
        screen.program().waitForBytesWritten(2000);
        return waitForLines("done " + verb, before + 1, 5000);
    }

    QImage photograph(const QString &name)
    {
        QDir().mkpath(kConsoleScreens);
        return screen.photograph(frame.rect, kConsoleScreens + name + ".png");
    }

    AccessibleScreen screen;
    ScreenNode frame;

private:
    TempDir _temp;
    QString _log;
};

} // namespace tessary::test
