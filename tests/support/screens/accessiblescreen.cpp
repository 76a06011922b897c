#include "accessiblescreen.h"

#include "endwithtest.h"

#include <QElapsedTimer>
#include <algorithm>
#include <QThread>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <gtest/gtest.h>

namespace tessary::test {

namespace {

// The system's Python: the accessibility bindings are Debian packages for it.
const QString kPython = QStringLiteral("/usr/bin/python3");
const QString kDriver = QStringLiteral(TESSARY_ATSPI_DRIVER);
constexpr int kStartMs = 15000;
constexpr int kStopMs = 5000;
constexpr int kPollMs = 50;
// Time the driver may need beyond a search's own wait.
constexpr int kAnswerSlackMs = 10000;
// How long a page may take to move after a turn of the wheel before it counts as
// standing at its end.
constexpr int kSettleMs = 3000;

} // namespace

AccessibleScreen::AccessibleScreen(QSize screen)
    : _display(screen)
{
    if (!_display.problem().isEmpty()) {
        _problem = _display.problem();
        return;
    }
    if (!QFile::exists(kPython) || !_runtime.isValid()) {
        _problem = QStringLiteral("no system Python 3 or no temporary folder (scripts/install-deps.sh)");
        return;
    }
    // The driver runs inside a D-Bus session of its own, which ends when the driver ends;
    // the accessibility bus and registry start on demand inside it.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", _display.name());
    environment.insert("XDG_RUNTIME_DIR", _runtime.path());
    environment.remove("DBUS_SESSION_BUS_ADDRESS");
    environment.remove("XAUTHORITY");
    _driver.setProcessEnvironment(environment);
    _driver.setChildProcessModifier(endWithTest);
    _driver.start(QStringLiteral("dbus-run-session"), {"--", kPython, kDriver});
    const QJsonObject ready = ask({}, kStartMs);
    _bus = ready.value("bus").toString();
    if (_bus.isEmpty())
        _problem = QStringLiteral("the accessibility driver did not start (scripts/install-deps.sh installs dbus, "
                                  "at-spi2-core and python3-pyatspi): ")
                   + QString::fromLocal8Bit(_driver.readAllStandardError());
}

AccessibleScreen::~AccessibleScreen()
{
    stopProgram();
    stopDriver();
    // A screen a person uses prints no fault of our own QML files, whatever the test did.
    for (const QString &warning : qmlWarnings()) {
        if (warning.contains(QStringLiteral("qrc:/qt/qml/")))
            ADD_FAILURE() << "the program's QML reported a fault: " << warning.toStdString();
    }
}

void AccessibleScreen::stopProgram()
{
    if (_program.state() == QProcess::NotRunning)
        return;
    _program.terminate();
    if (!_program.waitForFinished(kStopMs)) {
        _program.kill();
        _program.waitForFinished(kStopMs);
    }
}

void AccessibleScreen::stopDriver()
{
    if (_driver.state() == QProcess::NotRunning)
        return;
    // Closing its input ends the driver, and with it the session and its buses; killing
    // the session runner instead would leave its bus daemons behind.
    _driver.closeWriteChannel();
    if (!_driver.waitForFinished(kStopMs)) {
        _driver.kill();
        _driver.waitForFinished(kStopMs);
    }
}

bool AccessibleScreen::start(const QString &program, const QStringList &arguments, const QString &application,
                             QProcessEnvironment environment)
{
    if (!_problem.isEmpty()) {
        ADD_FAILURE() << _problem.toStdString();
        return false;
    }
    _application = application;
    _display.prepare(environment);
    environment.insert("DBUS_SESSION_BUS_ADDRESS", _bus);
    environment.insert("XDG_RUNTIME_DIR", _runtime.path());
    environment.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    _program.setProcessEnvironment(environment);
    _program.setChildProcessModifier(endWithTest);
    // Into a file, so that the program never waits on a full pipe and the test can read
    // it at any time.
    _program.setStandardErrorFile(_runtime.filePath(QStringLiteral("program-errors.txt")));
    _program.start(program, arguments);
    return _program.waitForStarted(kStartMs);
}

QString AccessibleScreen::programErrors() const
{
    QFile file(_runtime.filePath(QStringLiteral("program-errors.txt")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QStringList AccessibleScreen::qmlWarnings() const
{
    static const QRegularExpression fault(
        QStringLiteral("\\.qml:\\d+|Binding loop|TypeError|ReferenceError|is not a function|Cannot read property|"
                       "is not a type|Unable to assign|non-existent property"));
    QStringList found;
    for (const QString &line : programErrors().split(QLatin1Char('\n'))) {
        if (fault.match(line).hasMatch())
            found << line;
    }
    return found;
}

QJsonObject AccessibleScreen::ask(QJsonObject request, int ms)
{
    if (_driver.state() != QProcess::Running && !_driver.waitForStarted(kStartMs))
        return {{"ok", false}, {"error", "the accessibility driver is not running"}};
    if (!request.isEmpty()) {
        request.insert("app", _application);
        _driver.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    }
    // Services the session starts share the driver's output; its own lines are marked.
    static const QByteArray kMark = QByteArrayLiteral("@atspi ");
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < ms) {
        while (_driver.canReadLine()) {
            const QByteArray line = _driver.readLine();
            if (line.startsWith(kMark))
                return QJsonDocument::fromJson(line.mid(kMark.size())).object();
        }
        if (_driver.state() != QProcess::Running)
            break;
        _driver.waitForReadyRead(100);
    }
    return {{"ok", false}, {"error", "no answer from the accessibility driver"}};
}

QJsonObject AccessibleScreen::run(const QString &op, const ScreenQuery &query, int ms, QJsonObject extra)
{
    QJsonObject request = query.json();
    request.insert("op", op);
    request.insert("timeout", ms);
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
        request.insert(it.key(), it.value());
    return ask(request, ms + kAnswerSlackMs);
}

ScreenNode AccessibleScreen::look(const ScreenQuery &query, int ms)
{
    const QJsonObject answer = run("find", query, ms);
    return answer.value("ok").toBool() ? ScreenNode::from(answer.value("node").toObject()) : ScreenNode{};
}

ScreenNode AccessibleScreen::find(const ScreenQuery &query, int ms)
{
    const ScreenNode node = look(query, ms);
    if (!node)
        ADD_FAILURE() << "nothing showing matches " << query.text().toStdString() << "; " << scene();
    return node;
}

ScreenNode AccessibleScreen::steady(const ScreenQuery &query, int ms)
{
    QElapsedTimer waited;
    waited.start();
    ScreenNode last = find(query, ms);
    while (last && waited.elapsed() < ms) {
        // Longer than a frame, so that a node in motion is seen to move.
        QThread::msleep(150);
        const ScreenNode now = look(query);
        if (now && now.rect == last.rect)
            return now;
        last = now;
    }
    ADD_FAILURE() << "still moving or gone: " << query.text().toStdString() << "; " << scene();
    return {};
}

ScreenNode AccessibleScreen::waitFor(const ScreenQuery &query, const std::function<bool(const ScreenNode &)> &condition,
                                     int ms)
{
    QElapsedTimer waited;
    waited.start();
    ScreenNode node;
    do {
        node = look(query, 0);
        if (node && condition(node))
            return node;
        QThread::msleep(kPollMs);
    } while (waited.elapsed() < ms);
    ADD_FAILURE() << "no showing match of " << query.text().toStdString() << " came to the expected state; last seen: "
                  << (node ? (node.name + " [" + node.text + "] " + node.states.join(',')).toStdString()
                           : std::string("nothing"))
                  << "; "
                  << scene();
    return ScreenNode{};
}

QList<ScreenNode> AccessibleScreen::all(const ScreenQuery &query)
{
    QList<ScreenNode> nodes;
    for (const QJsonValue &node : run("all", query, 0).value("nodes").toArray())
        nodes << ScreenNode::from(node.toObject());
    return nodes;
}

bool AccessibleScreen::gone(const ScreenQuery &query, int ms)
{
    return run("absent", query, ms).value("ok").toBool();
}

bool AccessibleScreen::setText(const ScreenQuery &query, const QString &text)
{
    const QJsonObject answer = run("setText", query, kWaitMs, {{"text", text}});
    if (!answer.value("ok").toBool())
        ADD_FAILURE() << answer.value("error").toString().toStdString();
    return answer.value("ok").toBool();
}

bool AccessibleScreen::act(const ScreenQuery &query, const QString &action)
{
    const QJsonObject answer = run("act", query, kWaitMs, {{"action", action}});
    if (!answer.value("ok").toBool())
        ADD_FAILURE() << answer.value("error").toString().toStdString();
    return answer.value("ok").toBool();
}

std::string AccessibleScreen::scene()
{
    // The program's end and output reach QProcess only while it is waited on.
    _program.waitForFinished(200);
    QString state = _program.state() == QProcess::Running
                        ? QStringLiteral("the program runs")
                        : QStringLiteral("the program ended (%1, code %2)")
                              .arg(_program.exitStatus() == QProcess::CrashExit ? "crashed" : "exited")
                              .arg(_program.exitCode());
    const QString said = programErrors().right(2000);
    state += "; windows on the display: " + _display.titles().join(", ") + "\n" + _display.serverReport();
    return (state + "\nthe program said:\n" + said + "\nthe screen holds:\n" + tree()).toStdString();
}

QString AccessibleScreen::tree()
{
    return ask({{"op", "tree"}}, kAnswerSlackMs).value("tree").toString();
}

ScreenNode AccessibleScreen::reveal(const ScreenQuery &query, const QRect &within, QPoint over, Way first, int turns)
{
    int direction = 3 * int(first);
    bool wasShowing = false;
    QString lastShowing;
    for (int turn = 0;; ++turn) {
        ScreenNode node = look(query, turn == 0 ? 2000 : 300);
        if (node && within.contains(node.rect)) {
            // A wheel's scroll glides on for a moment: the node is taken once it is still.
            QElapsedTimer waited;
            waited.start();
            for (ScreenNode last; node && node.rect != last.rect && waited.elapsed() < kWaitMs;) {
                last = node;
                QThread::msleep(150);
                node = look(query, 0);
            }
            if (node && within.contains(node.rect))
                return node;
        }
        if (turn == turns)
            return find(query, 0);
        if (node) {
            // Half in view: small steps towards it.
            direction = node.rect.top() < within.top() ? -1 : 1;
        } else if (wasShowing) {
            // It stood at an edge and the glide carried it past: back the other way, a click
            // at a time.
            direction = direction > 0 ? -1 : 1;
        } else {
            // A page shows only what is in view: a node that is nowhere lies further the
            // first way, or, once the wheel no longer changes what shows, back the other
            // way. A loaded machine may take a while to scroll at all, so the page is given
            // time before it counts as standing at its end.
            QString showing = tree();
            QElapsedTimer waited;
            waited.start();
            while (showing == lastShowing && waited.elapsed() < kSettleMs) {
                QThread::msleep(5 * kPollMs);
                showing = tree();
            }
            // Turning back, the wheel goes a click at a time: a loaded program takes three
            // quick clicks as one fling, which can carry a short section past the view both
            // ways.
            if (showing == lastShowing)
                direction = direction > 0 ? -1 : 1;
            lastShowing = showing;
        }
        wasShowing = bool(node);
        wheel(over, direction);
    }
}

QImage AccessibleScreen::photograph(const QRect &rect, const QString &path)
{
    // A program still changing can show one state on the bus and another in the picture (a
    // card that turns from "connecting" to "sign in" between the two): the picture is judged
    // against a tree that stood still while it was taken, taking it again while it moves.
    constexpr int kSteadyAttempts = 6;
    QJsonArray before = judgedNodes();
    QImage picture;
    for (int attempt = 0; attempt < kSteadyAttempts; ++attempt) {
        picture = _display.photograph(rect, path);
        if (picture.isNull())
            return picture;
        const QJsonArray after = judgedNodes();
        const bool steady = after == before;
        before = after;
        if (steady)
            break;
        QThread::msleep(4 * kPollMs);
    }
    // A fade or a colour change runs between frames the tree does not see: a fault the
    // picture shows only while something is still being drawn is gone a moment later, and a
    // real one stays. So a picture with faults is taken again before they count.
    constexpr int kFaultAttempts = 4;
    QStringList faults = faultsIn(picture, rect.topLeft(), before);
    for (int attempt = 1; attempt < kFaultAttempts && !faults.isEmpty(); ++attempt) {
        QThread::msleep(6 * kPollMs);
        const QImage again = _display.photograph(rect, path);
        if (again.isNull())
            break;
        picture = again;
        before = judgedNodes();
        faults = faultsIn(picture, rect.topLeft(), before);
    }
    for (const QString &fault : faults)
        ADD_FAILURE() << path.toStdString() << ": " << fault.toStdString();
    return picture;
}

QStringList AccessibleScreen::pressStates(const ScreenNode &node, QPoint away, const QString &path)
{
    // Long enough for a frame to be drawn, short of a hint that would open over the control.
    constexpr int kShown = 250;
    if (!node || !_display.hover(away))
        return {QStringLiteral("%1: not on screen").arg(node.name)};
    QThread::msleep(kShown);
    const QImage rest = _display.photograph(node.rect, path + QStringLiteral("-rest.png"));
    _display.hover(node.centre());
    QThread::msleep(kShown);
    const QImage hovered = _display.photograph(node.rect, path + QStringLiteral("-hover.png"));
    _display.hold(node.centre());
    QThread::msleep(kShown);
    const QImage held = _display.photograph(node.rect, path + QStringLiteral("-press.png"));
    _display.hover(away);
    _display.release();
    return PhotoJudge::judgeStates(QStringLiteral("\"%1\"").arg(node.name), rest, hovered, held);
}

QJsonArray AccessibleScreen::judgedNodes()
{
    const QJsonObject answer = ask({{"op", "every"},
                                    {"roles", QJsonArray::fromStringList(PhotoJudge::roles())},
                                    {"layers", QJsonArray::fromStringList(PhotoJudge::layers())}},
                                   kAnswerSlackMs);
    return answer.value("nodes").toArray();
}

QStringList AccessibleScreen::faultsIn(const QImage &picture, QPoint origin)
{
    return faultsIn(picture, origin, judgedNodes());
}

QStringList AccessibleScreen::faultsIn(const QImage &picture, QPoint origin, const QJsonArray &found)
{
    QList<ScreenNode> nodes;
    for (const QJsonValue &node : found)
        nodes << ScreenNode::from(node.toObject());
    return _judge.judge(picture, origin, nodes);
}

bool AccessibleScreen::typeInto(const ScreenQuery &field, const QString &text)
{
    if (!click(field) || !key("ctrl+a") || !type(text))
        return false;
    // A busy program may take a while to take in every key. A hidden secret reads back as
    // one dot a character, never as itself.
    const QString dots(text.size(), QChar(0x2022));
    ScreenNode node;
    QElapsedTimer waited;
    waited.start();
    do {
        node = look(field, 0);
        if (node && node.text == (node.role == QStringLiteral("password text") ? dots : text))
            return true;
        QThread::msleep(kPollMs);
    } while (waited.elapsed() < kWaitMs);
    ADD_FAILURE() << "typed \"" << text.toStdString() << "\" into " << field.text().toStdString() << " and read back \""
                  << node.text.toStdString() << "\"";
    return false;
}

bool AccessibleScreen::click(const ScreenNode &node, int button, int count)
{
    if (!node || node.rect.isEmpty())
        return false;
    return _display.click(node.centre(), button, count);
}

bool AccessibleScreen::click(const ScreenQuery &query, int button, int count)
{
    // A node shows on the bus from the first frame that puts it in the window, while its
    // sheet or page may still be sliding. Taken then, the press comes down where it stood a
    // moment earlier and lands on whatever has moved there since (a row of a rising bottom
    // sheet was seen 43 px below where it came to rest, and the press opened the next row's
    // dialog); and a StackView takes no press at all until its page has slid into place.
    return click(steady(query), button, count);
}

} // namespace tessary::test
