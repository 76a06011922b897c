#pragma once

#include <QByteArray>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPoint>
#include <QRect>
#include <QRgb>
#include <QSize>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace tessary::test {

// A private virtual X display for one test: Xvfb picks a free display number itself, so
// tests running side by side never meet. Windows are found, read, grabbed and typed into
// with the desktop tools a person's session has (xdotool, xprop, ImageMagick's import).
class VirtualDisplay
{
public:
    explicit VirtualDisplay(QSize screen = {1280, 800});
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay &) = delete;
    VirtualDisplay &operator=(const VirtualDisplay &) = delete;

    // Empty until the server runs; then ":N".
    QString name() const { return _name; }
    // Why the display could not start, for the test's failure message.
    QString problem() const { return _problem; }

    // The environment a program needs to show its windows here, on the X platform.
    void prepare(QProcessEnvironment &environment) const;

    // The id of the first mapped window of the program class whose role is exactly `role`,
    // waiting up to `ms`.
    std::optional<QString> waitForWindow(const QString &role, int ms,
                                         const QString &windowClass = QStringLiteral("tessary")) const;
    QString title(const QString &window) const;
    // The titles of every mapped window, for failure messages.
    QStringList titles() const;
    // Whether the server still runs, and what it said, for failure messages.
    QString serverReport();
    QString role(const QString &window) const;

    // Grabs the window until `good` accepts the picture or `ms` pass (the first frames of a
    // new window may not be painted yet); the last picture is saved at `savePath`. Between
    // two grabs it waits `pauseMs` (a grab itself takes some 150 ms).
    QImage grabUntil(const QString &window, const QString &savePath, const std::function<bool(const QImage &)> &good,
                     int ms, int pauseMs = 200) const;

    // Sets the window's size, as a person dragging its border would; there is no window
    // manager here, so the window takes exactly that size.
    bool resize(const QString &window, QSize size) const;

    // Gives the window the keyboard focus, then presses the keys one after the other.
    bool focus(const QString &window) const;
    bool press(const QString &key) const;

    // A person's hand, without waiting for the program to react: the caller waits for what
    // the program then shows.
    bool click(QPoint at, int button = 1, int count = 1) const;
    // Moves the pointer there and leaves it resting, as a hand does to read a tooltip.
    bool hover(QPoint at) const;
    // Presses the left button at a point and keeps holding it, as a hand does before it lets
    // go; `release` lets go wherever the pointer is.
    bool hold(QPoint at) const;
    bool release() const;
    // Presses at `from`, moves there in steps, releases at `to`.
    bool drag(QPoint from, QPoint to) const;
    // Types the text as keystrokes (Cyrillic too), `delayMs` apart.
    bool type(const QString &text, int delayMs = 30) const;
    // Presses the keys named, one after the other ("ctrl+a", "Right Right").
    bool key(const QString &names) const;
    // Turns the wheel over a point: positive clicks scroll down.
    bool wheel(QPoint at, int clicks) const;
    // Asks the window to close, as the close button of a window manager does (the
    // protocol's WM_DELETE_WINDOW): the program closes it as a person closing it would.
    bool close(const QString &window) const;
    // Saves the part of the screen at `rect` as a PNG at `savePath` and returns it.
    QImage photograph(const QRect &rect, const QString &savePath) const;

private:
    bool serve(int number, QSize screen);
    bool reachable() const;
    bool typesRussian();
    void stopServer();
    QByteArray tool(const QString &program, const QStringList &arguments, bool *ok = nullptr,
                    int timeoutMs = 10000) const;

    QProcess _server;
    QString _name;
    QString _problem;
};

// What a person would notice about a picture of a window.
struct ScreenFacts
{
    int width = 0;
    int height = 0;
    int colours = 0;       // distinct colours
    QRgb dominant = 0;     // the most frequent colour
    double dominantShare = 0;

    static ScreenFacts of(const QImage &picture);
    // A painted screen: more than a handful of colours, and one background filling much of it.
    bool painted() const { return width > 100 && height > 100 && colours > 16 && dominantShare > 0.3; }
};

} // namespace tessary::test
