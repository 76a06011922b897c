#include "virtualdisplay.h"

#include "endwithtest.h"
#include "runsync.h"

#include <QColor>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>

#include <cstdio>
#include <cstdlib>

namespace tessary::test {

namespace {

constexpr int kToolTimeoutMs = 10000;

} // namespace

VirtualDisplay::VirtualDisplay(QSize screen)
{
    // A display number just given up by a server that is still ending can look free while
    // that server still holds its socket, and then takes the socket file away with it;
    // clients of the new server cannot connect. So each display gets a random number far
    // from the low ones, and a server that clients cannot reach is replaced.
    // A server may also refuse a number for a moment while many start at once ("server
    // already running"): later attempts wait a little longer each.
    constexpr int kAttempts = 12;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const int number = 100 + int(QRandomGenerator::global()->bounded(30000));
        if (serve(number, screen) && reachable() && typesRussian())
            return;
        stopServer();
        _name.clear();
        QThread::msleep(100 * attempt);
    }
    if (_problem.isEmpty())
        _problem = QStringLiteral("no display server that clients can reach");
}

bool VirtualDisplay::serve(int number, QSize screen)
{
    // "-displayfd 1": the server writes its display number to standard output once it
    // accepts clients. "-noreset": by default the server starts over whenever its last
    // client leaves (the reachability check is such a client), refuses a program that
    // connects meanwhile ("could not connect to display"; seen under load) and forgets
    // the keyboard layout.
    QStringList arguments;
    arguments << QStringLiteral(":%1").arg(number) << "-displayfd" << "1" << "-screen" << "0"
              << QStringLiteral("%1x%2x24").arg(screen.width()).arg(screen.height()) << "-nolisten" << "tcp"
              << "-noreset";
    _server.setProcessChannelMode(QProcess::SeparateChannels);
    // A test that dies must not leave its display behind; the program shown on it ends
    // with its display.
    _server.setChildProcessModifier(endWithTest);
    _server.start(QStringLiteral("Xvfb"), arguments);
    if (!_server.waitForStarted(kToolTimeoutMs)) {
        _problem = QStringLiteral("Xvfb does not start (scripts/install-deps.sh installs it): ") + _server.errorString();
        return false;
    }
    QByteArray written;
    QElapsedTimer waited;
    waited.start();
    while (!written.contains('\n') && waited.elapsed() < kToolTimeoutMs && _server.state() == QProcess::Running) {
        _server.waitForReadyRead(200);
        written += _server.readAllStandardOutput();
    }
    if (!written.contains('\n')) {
        // Another server holds that number: try another.
        _problem = QStringLiteral("Xvfb gave no display: ") + QString::fromLocal8Bit(_server.readAllStandardError());
        return false;
    }
    _name = QStringLiteral(":") + QString::fromLatin1(written.trimmed());
    return true;
}

bool VirtualDisplay::reachable() const
{
    bool ok = false;
    tool("xdotool", {"getdisplaygeometry"}, &ok);
    return ok;
}

bool VirtualDisplay::typesRussian()
{
    // xdotool types a letter missing from the keyboard by binding it to a spare key for a
    // moment; a program that reads the changed keyboard map only after the binding is
    // undone (a busy one) sees another letter or none. With the Russian layout beside the
    // US one, as on a Russian user's computer, every letter is on the keyboard and only
    // the layout switches, in order with the keys.
    bool ok = false;
    tool("setxkbmap", {"-layout", "us,ru"}, &ok);
    if (!ok)
        _problem = QStringLiteral("setxkbmap could not add the Russian layout (scripts/install-deps.sh)");
    return ok;
}

void VirtualDisplay::stopServer()
{
    if (_server.state() == QProcess::NotRunning)
        return;
    _server.terminate();
    if (!_server.waitForFinished(5000)) {
        _server.kill();
        _server.waitForFinished(5000);
    }
}

VirtualDisplay::~VirtualDisplay()
{
    stopServer();
}

void VirtualDisplay::prepare(QProcessEnvironment &environment) const
{
    environment.insert("DISPLAY", _name);
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.remove("WAYLAND_DISPLAY");
    environment.remove("XAUTHORITY");
}

QByteArray VirtualDisplay::tool(const QString &program, const QStringList &arguments, bool *ok, int timeoutMs) const
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", _name);
    environment.remove("XAUTHORITY");
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    const bool finished = process.waitForStarted(timeoutMs) && process.waitForFinished(timeoutMs);
    if (ok)
        *ok = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!finished) {
        process.kill();
        qWarning().noquote() << program << arguments.join(QLatin1Char(' ')) << "did not finish in" << timeoutMs << "ms";
    }
    return process.readAllStandardOutput();
}

std::optional<QString> VirtualDisplay::waitForWindow(const QString &role, int ms, const QString &windowClass) const
{
    QElapsedTimer waited;
    waited.start();
    do {
        // Every mapped window of the program carries its class; the role tells them apart.
        const QByteArray ids = tool("xdotool", {"search", "--onlyvisible", "--class", "^" + windowClass + "$"});
        for (const QByteArray &id : ids.split('\n')) {
            const QString window = QString::fromLatin1(id.trimmed());
            if (!window.isEmpty() && this->role(window) == role)
                return window;
        }
        spin(100);
    } while (waited.elapsed() < ms);
    return std::nullopt;
}

QString VirtualDisplay::title(const QString &window) const
{
    return QString::fromUtf8(tool("xdotool", {"getwindowname", window})).trimmed();
}

QString VirtualDisplay::serverReport()
{
    _server.waitForFinished(100);
    const QString state = _server.state() == QProcess::Running
                              ? QStringLiteral("the display server runs")
                              : QStringLiteral("the display server ended with %1").arg(_server.exitCode());
    return state + (reachable() ? "" : " but does not answer") + ": "
           + QString::fromLocal8Bit(_server.readAllStandardError().right(1500));
}

QStringList VirtualDisplay::titles() const
{
    QStringList titles;
    const QByteArray ids = tool("xdotool", {"search", "--onlyvisible", "--name", ""});
    for (const QByteArray &id : ids.split('\n')) {
        if (!id.trimmed().isEmpty())
            titles << title(QString::fromLatin1(id.trimmed()));
    }
    return titles;
}

QString VirtualDisplay::role(const QString &window) const
{
    // WM_WINDOW_ROLE(STRING) = "studio"
    static const QRegularExpression value(QStringLiteral("= \"(.*)\""));
    const QRegularExpressionMatch match
        = value.match(QString::fromUtf8(tool("xprop", {"-id", window, "WM_WINDOW_ROLE"})));
    return match.hasMatch() ? match.captured(1) : QString();
}

QImage VirtualDisplay::grabUntil(const QString &window, const QString &savePath,
                                 const std::function<bool(const QImage &)> &good, int ms, int pauseMs) const
{
    QDir().mkpath(QFileInfo(savePath).absolutePath());
    QImage picture;
    QElapsedTimer waited;
    waited.start();
    do {
        bool ok = false;
        tool("import", {"-window", window, "png:" + savePath}, &ok);
        picture = ok ? QImage(savePath) : QImage();
        if (!picture.isNull() && good(picture))
            break;
        spin(pauseMs);
    } while (waited.elapsed() < ms);
    return picture;
}

bool VirtualDisplay::resize(const QString &window, QSize size) const
{
    bool ok = false;
    tool("xdotool", {"windowsize", "--sync", window, QString::number(size.width()), QString::number(size.height())}, &ok);
    return ok;
}

bool VirtualDisplay::close(const QString &window) const
{
    // No window manager runs here; the message it would send is sent directly.
    static const QString script = QStringLiteral(
        "import ctypes, sys\n"
        "x = ctypes.cdll.LoadLibrary('libX11.so.6')\n"
        "x.XOpenDisplay.restype = ctypes.c_void_p\n"
        "x.XOpenDisplay.argtypes = [ctypes.c_char_p]\n"
        "x.XInternAtom.restype = ctypes.c_ulong\n"
        "x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]\n"
        "x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]\n"
        "x.XFlush.argtypes = [ctypes.c_void_p]\n"
        "x.XCloseDisplay.argtypes = [ctypes.c_void_p]\n"
        "class Message(ctypes.Structure):\n"
        "    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),\n"
        "                ('display', ctypes.c_void_p), ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),\n"
        "                ('format', ctypes.c_int), ('data', ctypes.c_long * 5)]\n"
        "class Event(ctypes.Union):\n"
        "    _fields_ = [('xclient', Message), ('pad', ctypes.c_long * 24)]\n"
        "display = x.XOpenDisplay(None)\n"
        "if not display:\n"
        "    sys.exit(1)\n"
        "window = int(sys.argv[1])\n"
        "event = Event()\n"
        "event.xclient.type = 33\n"
        "event.xclient.window = window\n"
        "event.xclient.message_type = x.XInternAtom(display, b'WM_PROTOCOLS', 0)\n"
        "event.xclient.format = 32\n"
        "event.xclient.data[0] = x.XInternAtom(display, b'WM_DELETE_WINDOW', 0)\n"
        "sent = x.XSendEvent(display, window, 0, 0, ctypes.byref(event))\n"
        "x.XFlush(display)\n"
        "x.XCloseDisplay(display)\n"
        "sys.exit(0 if sent else 1)\n");
    bool ok = false;
    tool(QStringLiteral("python3"), {QStringLiteral("-c"), script, window}, &ok);
    return ok;
}

bool VirtualDisplay::focus(const QString &window) const
{
    bool ok = false;
    tool("xdotool", {"windowfocus", "--sync", window}, &ok);
    // The first key can be lost while the focus settles.
    spin(300);
    return ok;
}

bool VirtualDisplay::press(const QString &key) const
{
    bool ok = false;
    tool("xdotool", {"key", key}, &ok);
    spin(250);
    return ok;
}

// "mousemove --sync" would wait for ever when the pointer is already there; a short pause
// lets the program see the pointer arrive before the buttons.
bool VirtualDisplay::click(QPoint at, int button, int count) const
{
    bool ok = false;
    tool("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y()), "sleep", "0.03", "click",
                     "--repeat", QString::number(count), "--delay", "60", QString::number(button)},
         &ok);
    return ok;
}

bool VirtualDisplay::hover(QPoint at) const
{
    bool ok = false;
    tool("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y())}, &ok);
    return ok;
}

bool VirtualDisplay::hold(QPoint at) const
{
    bool ok = false;
    tool("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y()), "sleep", "0.03", "mousedown", "1"},
         &ok);
    return ok;
}

bool VirtualDisplay::release() const
{
    bool ok = false;
    tool("xdotool", {"mouseup", "1"}, &ok);
    return ok;
}

bool VirtualDisplay::drag(QPoint from, QPoint to) const
{
    // The program sees a press, a few moves and a release, as from a hand on a mouse.
    QStringList arguments = {"mousemove", QString::number(from.x()), QString::number(from.y()), "sleep", "0.03",
                             "mousedown", "1"};
    constexpr int kSteps = 8;
    for (int step = 1; step <= kSteps; ++step) {
        const QPoint point = from + (to - from) * step / kSteps;
        arguments << "sleep" << "0.02" << "mousemove" << QString::number(point.x()) << QString::number(point.y());
    }
    arguments << "sleep" << "0.05" << "mouseup" << "1";
    bool ok = false;
    tool("xdotool", arguments, &ok);
    return ok;
}

bool VirtualDisplay::type(const QString &text, int delayMs) const
{
    // The keys alone take the text's length times the delay: a long link typed at a
    // person's pace outlasts a tool's usual bound, more so on a loaded machine.
    const int typing = int(text.size()) * std::max(delayMs, 1) * 4;
    bool ok = false;
    tool("xdotool", {"type", "--delay", QString::number(delayMs), "--", text}, &ok, 10000 + typing);
    return ok;
}

bool VirtualDisplay::key(const QString &names) const
{
    bool ok = false;
    tool("xdotool", QStringList{"key", "--delay", "30"} + names.split(' ', Qt::SkipEmptyParts), &ok);
    return ok;
}

bool VirtualDisplay::wheel(QPoint at, int clicks) const
{
    bool ok = false;
    tool("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y()), "sleep", "0.03", "click",
                     "--repeat", QString::number(std::abs(clicks)), "--delay", "20", clicks > 0 ? "5" : "4"},
         &ok);
    return ok;
}

QImage VirtualDisplay::photograph(const QRect &rect, const QString &savePath) const
{
    QDir().mkpath(QFileInfo(savePath).absolutePath());
    bool ok = false;
    const QString crop = QStringLiteral("%1x%2+%3+%4").arg(rect.width()).arg(rect.height()).arg(rect.x()).arg(rect.y());
    // Written aside and moved into place whole: another run of the same test, side by side
    // with this one, may be reading or writing the same photograph at this moment.
    const QString aside = savePath + QStringLiteral(".%1.part").arg(QRandomGenerator::global()->generate64(), 0, 36);
    // Reading the whole screen is the slowest of the tools on a loaded machine.
    tool("import", {"-window", "root", "-crop", crop, "+repage", "png:" + aside}, &ok, 3 * kToolTimeoutMs);
    const QImage picture = ok ? QImage(aside) : QImage();
    if (picture.isNull() || std::rename(QFile::encodeName(aside).constData(), QFile::encodeName(savePath).constData()) != 0)
        QFile::remove(aside);
    return picture;
}

ScreenFacts ScreenFacts::of(const QImage &picture)
{
    ScreenFacts facts;
    if (picture.isNull())
        return facts;
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    facts.width = image.width();
    facts.height = image.height();
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            ++counts[line[x] | 0xFF000000u];
    }
    facts.colours = counts.size();
    int most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            facts.dominant = it.key();
        }
    }
    facts.dominantShare = double(most) / (double(facts.width) * facts.height);
    return facts;
}

} // namespace tessary::test
