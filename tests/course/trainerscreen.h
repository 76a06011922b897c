#pragma once

// The course trainer as a person meets it: the real program's studio on a private display
// with the scripted fake agent, the trainer opened from the learning tab, every control
// found in the accessibility tree by its role and name and used with a real click.
// Photographs go to the build folder's "tests/course/screens".

#include "hubscreen.h"

#include "course/progress.h"

#include <QElapsedTimer>
#include <QThread>

namespace tessary::test {

inline const QString kTrainerTitle = QStringLiteral("Тессари · практика с Codex");
inline const QString kTrainerScreens = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/course/screens/");

inline ScreenQuery checkBox(const QString &name)
{
    return ScreenQuery::of(QStringLiteral("check box"), name);
}

inline ScreenQuery navEntry(const QString &name)
{
    return ScreenQuery::of(QStringLiteral("list item"), name);
}

class TrainerScreen
{
public:
    // A display taller than the window's usual height leaves room for a whole exercise.
    explicit TrainerScreen(const QByteArray &progress = {}, QSize display = {1280, 800})
        : hub(display)
    {
        hub.fakeAgent(signedInHubRules());
        if (!progress.isEmpty())
            hub.dir.write("data/tessary/progress.json", progress);
    }

    AccessibleScreen &screen() { return hub.screen; }

    // Starts the studio and opens the trainer from the learning tab, as a person would.
    bool open()
    {
        if (!hub.open())
            return false;
        AccessibleScreen &s = screen();
        if (!s.click(ScreenQuery::ofRole(QString()).named("Учиться").in(ScreenQuery::ofRole("tool bar"))))
            return false;
        const ScreenQuery entry = button(QStringLiteral("Открыть дополнительные тренажёры и памятки"));
        if (!s.click(reveal(entry)))
            return false;
        return bool(s.find(frame(), 20000)) && bool(s.find(heading(QStringLiteral("Учиться через действие"))));
    }

    static ScreenQuery frame() { return ScreenQuery::of(QStringLiteral("frame"), kTrainerTitle); }
    static ScreenQuery heading(const QString &text) { return ScreenQuery::of(QStringLiteral("label"), text); }

    // The window at this width, once the screen reader sees it.
    bool resize(int width, int height = 800)
    {
        if (!screen().display().resize(hub.window, QSize(width, height)))
            return false;
        return bool(screen().waitFor(frame(), [&](const ScreenNode &node) { return node.rect.width() == width; }));
    }

    // Turns the wheel over the window until the node is wholly in it and has come to rest
    // there, so that a click lands on it. A node not showing at all is looked for from the
    // top of the page down, so that it comes into view from above and the page has room
    // above it. The wheel turns over the page, two thirds of the way down the window.
    ScreenNode reveal(const ScreenQuery &query)
    {
        AccessibleScreen &s = screen();
        const ScreenNode window = s.find(ScreenQuery::ofRole(QStringLiteral("frame")), 5000);
        const QRect inner = window.rect.adjusted(0, 60, 0, -10);
        const QPoint over(window.rect.center().x(), window.rect.top() + window.rect.height() * 2 / 3);
        if (!s.look(query, 2000))
            s.wheel(over, -40);
        return s.reveal(query, inner, over, AccessibleScreen::Way::Down, 80);
    }

    // Finds the button by its name, brings it into view and presses it.
    bool press(const QString &name) { return press(button(name)); }
    bool press(const ScreenQuery &control) { return screen().click(reveal(control)); }

    // A picture of the whole window under `name`.png, once the last movement has settled.
    void photograph(const QString &name)
    {
        const ScreenNode window = screen().find(ScreenQuery::ofRole(QStringLiteral("frame")));
        QThread::msleep(400);
        EXPECT_FALSE(screen().photograph(window.rect, kTrainerScreens + name + QStringLiteral(".png")).isNull())
            << name.toStdString();
    }

    // The progress as it stands on disk, once a save has written `ready` true.
    Progress saved(const std::function<bool(const Progress &)> &ready = {}, int ms = 10000) const
    {
        QElapsedTimer waited;
        waited.start();
        Progress progress;
        do {
            try {
                progress = Progress::parse(hub.dir.read("data/tessary/progress.json"));
                if (!ready || ready(progress))
                    return progress;
            } catch (const std::exception &) {
            }
            QThread::msleep(50);
        } while (waited.elapsed() < ms);
        return progress;
    }

    HubScreen hub;
};

} // namespace tessary::test
