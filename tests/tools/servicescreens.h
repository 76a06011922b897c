#pragma once

// The local services' screens on a private display: a program (the real one, or the
// harness with the links) over a temporary data directory, and the stand-in services as
// programs of their own, told by their script file and read back from their request log.
#include "accessiblescreen.h"
#include "common/json.h"
#include "local-service-standin/standinprogram.h"
#include "tempdir.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QThread>
#include <gtest/gtest.h>
#include <memory>

namespace tessary::test {

const QString kProgram = QStringLiteral(TESSARY_TEST_BINARY_DIR "/src/tessary");
const QString kHarness = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/tools/servicesharness/service-screens-harness");
const QString kToolScreens = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/tools/screens/");
constexpr int kOpenMs = 40000;

inline ScreenQuery button(const QString &name)
{
    return ScreenQuery::of("push button", name);
}
// A screen's title, in its app bar.
inline ScreenQuery title(const QString &name)
{
    return ScreenQuery::of("label", name).in(ScreenQuery::ofRole("tool bar"));
}
// Any node a screen reader reads out with this name, whatever its role.
inline ScreenQuery named(const QString &name)
{
    return ScreenQuery::ofRole(QString()).named(name);
}

// A program shown on its own display over a temporary data directory.
class ServiceScreens
{
public:
    explicit ServiceScreens(QSize display = {1280, 900})
        : screen(display)
        , environment(QProcessEnvironment::systemEnvironment())
    {
        environment.insert("TESSARY_DATA_DIR", dir.file("data"));
        environment.insert("HOME", dir.path());
        environment.insert("TESSARY_AUTOCONNECT", "0");
        environment.insert("PATH", QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/desktop-standins:")
                                       + environment.value("PATH"));
        dir.write("data/appearance-v1.json", R"({"schema":1,"theme":"pine"})");
    }

    QString data(const QString &name = QString()) const { return dir.file(QStringLiteral("data/") + name); }

    // Starts the program and waits for its window's frame.
    bool open(const QString &program, const QStringList &arguments, const QString &application, const QString &title)
    {
        if (!screen.start(program, arguments, application, environment))
            return false;
        frame = screen.find(ScreenQuery::of("frame", title), kOpenMs);
        return bool(frame);
    }
    std::unique_ptr<StandinProgram> serve(const QString &kind, const Json &seed = Json())
    {
        auto standin = std::make_unique<StandinProgram>(kind, data(kind), seed);
        EXPECT_TRUE(standin->started) << "the stand-in " << kind.toStdString() << " service did not start";
        return standin;
    }

    // The frame as it stands now (after a resize, say).
    QRect window() { return screen.find(ScreenQuery::ofRole("frame"), 2000).rect; }
    // The part of the window that the page scrolls in: under the screen's app bar, which
    // covers what the page scrolls up behind it.
    QRect page()
    {
        QRect area = window();
        if (const ScreenNode bar = screen.look(ScreenQuery::ofRole("tool bar"), 2000))
            area.setTop(bar.rect.bottom() + 1);
        return area;
    }
    ScreenNode reveal(const ScreenQuery &query) { return screen.reveal(query, page()); }
    // A control in view once it takes a hand: a person waits while the screen's busy bar
    // runs (the accessibility bridge does not tell a disabled control apart).
    ScreenNode ready(const ScreenQuery &query)
    {
        if (!screen.gone(named(QStringLiteral("Выполняется действие")), 20000))
            return {};
        return reveal(query);
    }
    bool press(const QString &name) { return screen.click(ready(button(name))); }
    // Types into a field as a person does, once it is in view and enabled.
    bool typeInto(const ScreenQuery &field, const QString &text)
    {
        return bool(ready(field)) && screen.typeInto(field, text);
    }
    // A secret field as a person fills it: click, select all, type; it reads back as the
    // text or as one dot a character.
    bool typeSecret(const ScreenQuery &field, const QString &text)
    {
        if (!screen.click(ready(field)) || !screen.key("ctrl+a") || !screen.type(text))
            return false;
        const QString dots(text.size(), QChar(0x2022));
        // A hidden secret reaches the tree as dots only, never as itself.
        const ScreenNode node = screen.waitFor(field, [&](const ScreenNode &node) { return node.text == dots; });
        if (!node)
            ADD_FAILURE() << "the hidden secret reads \"" << screen.look(field).text.toStdString() << "\"";
        return node && node.text != text;
    }

    QImage photograph(const QString &name)
    {
        QDir().mkpath(kToolScreens);
        return screen.photograph(window(), kToolScreens + name + QStringLiteral(".png"));
    }

    TempDir dir;
    AccessibleScreen screen;
    QProcessEnvironment environment;
    ScreenNode frame;
};

} // namespace tessary::test
