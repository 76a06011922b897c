#pragma once

#include "photojudge.h"
#include "screennode.h"
#include "screenquery.h"
#include "virtualdisplay.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <optional>

namespace tessary::test {


// A program shown on its own virtual display inside its own D-Bus session, read through
// the desktop's accessibility tree and operated with the mouse and keyboard as a person
// would: find a control by role and name, click the middle of it, type, read back what it
// says. Tests running side by side never meet: each has its own display, session bus and
// accessibility bus. A small Python driver (pyatspi) reads the tree for the test.
class AccessibleScreen
{
public:
    // How long a search waits for what a person would wait for. Generous: it costs time only
    // when the screen is wrong, and a loaded two-core machine can be slow to draw.
    static constexpr int kWaitMs = 20000;

    explicit AccessibleScreen(QSize screen = {1280, 800});
    ~AccessibleScreen();
    AccessibleScreen(const AccessibleScreen &) = delete;
    AccessibleScreen &operator=(const AccessibleScreen &) = delete;

    // Empty once display and driver run; else why they do not.
    QString problem() const { return _problem; }

    // Starts the program on this display and bus; `application` is the name it has on the
    // accessibility bus (its application name). The environment is the caller's to extend.
    bool start(const QString &program, const QStringList &arguments, const QString &application,
               QProcessEnvironment environment = QProcessEnvironment::systemEnvironment());
    QProcess &program() { return _program; }
    // What the program has written to its standard error so far.
    QString programErrors() const;
    // The lines of it in which the QML engine reports a fault of a screen: an error in a
    // binding or a handler, a binding loop, a missing type or property. A screen a person
    // uses prints none.
    QStringList qmlWarnings() const;
    const VirtualDisplay &display() const { return _display; }

    // The first showing node that matches, waiting up to `ms`; when none shows, the test
    // fails with the tree that was there.
    ScreenNode find(const ScreenQuery &query, int ms = kWaitMs);
    // The same without failing the test.
    ScreenNode look(const ScreenQuery &query, int ms = 0);
    // A showing match that also satisfies `condition`, asking again until `ms` pass.
    ScreenNode waitFor(const ScreenQuery &query, const std::function<bool(const ScreenNode &)> &condition,
                       int ms = kWaitMs);
    QList<ScreenNode> all(const ScreenQuery &query);
    // The first showing match once it has stopped moving: a page that slides in or out, a
    // list that glides to its end, a drawer or sheet that opens. A person clicks what they
    // see standing; a click at where it was a moment ago lands beside it.
    ScreenNode steady(const ScreenQuery &query, int ms = kWaitMs);
    // Waits until nothing showing matches.
    bool gone(const ScreenQuery &query, int ms = kWaitMs);
    // Replaces the text of an editable field through the accessibility interface.
    bool setText(const ScreenQuery &query, const QString &text);
    // Runs an accessible action of the node ("Increase", "Decrease", …).
    bool act(const ScreenQuery &query, const QString &action);
    // The showing tree as indented text, for failure messages.
    QString tree();

    // A person's hand: clicks at the middle of the node.
    bool click(const ScreenNode &node, int button = 1, int count = 1);
    // The same for the first showing match once it stands still (steady): a control in a
    // sheet, menu or page that is still sliding in is not yet where the press will land.
    bool click(const ScreenQuery &query, int button = 1, int count = 1);
    // Rests the pointer on the middle of the node.
    bool hover(const ScreenNode &node) { return node && _display.hover(node.centre()); }
    // Which way the wheel first turns for a node that is nowhere on screen.
    enum class Way { Down = 1, Up = -1 };
    // A node that may lie outside the visible part of a scrolling page: the wheel turns
    // over `within` towards it (`first` way while it is not there at all) until it shows
    // whole inside and stands still there, or `turns` pass; at the page's end it turns back.
    ScreenNode reveal(const ScreenQuery &query, const QRect &within, Way first = Way::Down, int turns = 40)
    {
        return reveal(query, within, within.center(), first, turns);
    }
    // The same with the wheel turned at `over`, for a page whose middle holds a part that
    // takes the wheel itself.
    ScreenNode reveal(const ScreenQuery &query, const QRect &within, QPoint over, Way first, int turns);
    bool clickRevealed(const ScreenQuery &query, const QRect &within) { return click(reveal(query, within)); }
    bool type(const QString &text) { return _display.type(text); }
    // Types into a field as a person does: clicks it, selects what it holds, types the
    // text and reads it back.
    bool typeInto(const ScreenQuery &field, const QString &text);
    bool key(const QString &name) { return _display.key(name); }
    bool drag(QPoint from, QPoint to) { return _display.drag(from, to); }
    bool wheel(QPoint at, int clicks) { return _display.wheel(at, clicks); }
    // Saves the part of the screen at `rect` as a PNG at `path` and judges it as a person
    // would see it (PhotoJudge): each fault fails the test, with the photograph's path.
    QImage photograph(const QRect &rect, const QString &path);
    // A pressable control as a person brings it through its states: at rest with the pointer
    // at `away`, under the pointer, held down (then moved off and let go there, so that it
    // is not pressed). Each look is kept as `path` + "-rest.png", "-hover.png" and
    // "-press.png"; what the judge finds wrong with the three is returned (PhotoJudge::
    // judgeStates), named by the control's name.
    QStringList pressStates(const ScreenNode &node, QPoint away, const QString &path);
    // What a person would find wrong in a photograph of the screen area whose top-left
    // corner is `origin`, judged against the tree as it shows now; empty when nothing.
    QStringList faultsIn(const QImage &picture, QPoint origin);
    QStringList faultsIn(const QImage &picture, QPoint origin, const QJsonArray &nodes);
    // What the judge looks at: every node of its roles that a person can see whole, as the
    // bus shows them now.
    QJsonArray judgedNodes();

private:
    QJsonObject ask(QJsonObject request, int ms);
    // Asks the driver to run `op` for the query, waiting up to `ms` for a match.
    QJsonObject run(const QString &op, const ScreenQuery &query, int ms, QJsonObject extra = {});
    // The tree and the program's state, for a failure message.
    std::string scene();
    void stopProgram();
    void stopDriver();

    VirtualDisplay _display;
    PhotoJudge _judge;
    QTemporaryDir _runtime;
    QProcess _driver;
    QProcess _program;
    QString _bus;
    QString _application;
    QString _problem;
};

} // namespace tessary::test
