// Stand-in for the sound server's command-line tools, installed under both names in a
// folder that tests put first on PATH. Run as "pactl" it lists sources; run as "parec"
// it "captures" by writing known bytes to standard output. Every start is logged with
// its exact arguments.
//   SOUND_STANDIN_LOG           file that receives one line per start: the name and each
//                               argument, separated by NUL, ended by a newline
//   SOUND_STANDIN_SOURCES       file whose content "pactl --format=json list sources"
//                               prints (default: one unmuted microphone "mic-1")
//   SOUND_STANDIN_DEFAULT       what "pactl get-default-source" prints (default "mic-1")
//   SOUND_STANDIN_PACTL_EXIT    exit status of the source list (default 0)
//   SOUND_STANDIN_PAREC         "once" (default): write the pattern and end with 0;
//                               "fail": end with 1 at once, writing nothing;
//                               "stream": write the pattern again and again until SIGTERM,
//                               then end with 0; "stubborn": the same, but SIGTERM is
//                               ignored (only SIGKILL ends it)
//   SOUND_STANDIN_PATTERN       file whose bytes are the pattern (default 3,200 bytes of a
//                               known wave, peak 12,000)
//   SOUND_STANDIN_PAUSE_MS      pause between two patterns when streaming (default 20)
//   SOUND_STANDIN_REPEAT        when streaming, write the pattern this many times and then
//                               only wait for the end (default 0: for ever)
//   SOUND_STANDIN_PACTL_DELAY_MS  "pactl" answers after this pause (default 0)
//   SOUND_STANDIN_PIDFILE       "parec" writes its process id here
// A SIGTERM that "parec" receives is logged as a line "parec", NUL, "SIGTERM".
#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

std::atomic<int> terms{0};

void onTerm(int)
{
    ++terms;
}

QByteArray env(const char *name, const QByteArray &fallback = {})
{
    const QByteArray value = qgetenv(name);
    return value.isEmpty() ? fallback : value;
}

QByteArray fileOr(const char *variable, const QByteArray &fallback)
{
    const QByteArray path = qgetenv(variable);
    if (path.isEmpty())
        return fallback;
    QFile file(QString::fromLocal8Bit(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : fallback;
}

void logLine(const QByteArray &line)
{
    const QByteArray path = qgetenv("SOUND_STANDIN_LOG");
    if (path.isEmpty())
        return;
    QFile file(QString::fromLocal8Bit(path));
    if (file.open(QIODevice::Append))
        file.write(line + '\n');
}

void logStart(int argc, char **argv, const QByteArray &name)
{
    QByteArray line = name;
    for (int i = 1; i < argc; ++i)
        line += '\0' + QByteArray(argv[i]);
    logLine(line);
}

// 1,600 samples: a ramp that peaks at 12,000 and falls to -12,000.
QByteArray defaultPattern()
{
    QByteArray bytes(3200, '\0');
    for (int i = 0; i < 1600; ++i) {
        const qint16 sample = qint16((i % 400 < 200 ? i % 400 : 400 - i % 400) * 60 * (i < 800 ? 1 : -1));
        qToLittleEndian<qint16>(sample, bytes.data() + 2 * i);
    }
    return bytes;
}

bool writeAll(const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::write(1, bytes.constData() + done, size_t(bytes.size() - done));
        if (count <= 0)
            return false;
        done += count;
    }
    return true;
}

int pactl(int argc, char **argv)
{
    const QByteArray first = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (const int delay = env("SOUND_STANDIN_PACTL_DELAY_MS", "0").toInt(); delay > 0)
        ::usleep(useconds_t(delay) * 1000);
    if (first == "get-default-source") {
        std::printf("%s\n", env("SOUND_STANDIN_DEFAULT", "mic-1").constData());
        return 0;
    }
    const QByteArray sources = fileOr(
        "SOUND_STANDIN_SOURCES",
        R"([{"name":"mic-1","description":"Встроенный микрофон","mute":false,"ports":[{"availability":"available"}],"properties":{"device.class":"sound"}}])");
    std::fwrite(sources.constData(), 1, size_t(sources.size()), stdout);
    return env("SOUND_STANDIN_PACTL_EXIT", "0").toInt();
}

int parec()
{
    const QByteArray mode = env("SOUND_STANDIN_PAREC", "once");
    // A streaming capture counts SIGTERM from before its process id or first bytes are
    // out, so a test that has seen either knows a SIGTERM will be logged.
    if (mode == "stream" || mode == "stubborn")
        std::signal(SIGTERM, onTerm);
    const QByteArray pidFile = qgetenv("SOUND_STANDIN_PIDFILE");
    if (!pidFile.isEmpty()) {
        QFile file(QString::fromLocal8Bit(pidFile));
        if (file.open(QIODevice::WriteOnly))
            file.write(QByteArray::number(qint64(::getpid())));
    }
    if (mode == "fail")
        return 1;
    const QByteArray pattern = fileOr("SOUND_STANDIN_PATTERN", defaultPattern());
    if (mode == "once")
        return writeAll(pattern) ? 0 : 1;
    std::signal(SIGPIPE, SIG_DFL);
    const bool stubborn = mode == "stubborn";
    const int pause = env("SOUND_STANDIN_PAUSE_MS", "20").toInt();
    const int repeat = env("SOUND_STANDIN_REPEAT", "0").toInt();
    int logged = 0;
    for (int written = 0;;) {
        for (; logged < terms; ++logged)
            logLine(QByteArray("parec") + '\0' + "SIGTERM");
        if (terms > 0 && !stubborn)
            return 0;
        if (repeat == 0 || written < repeat) {
            if (!writeAll(pattern))
                return 0;
            ++written;
        }
        ::usleep(useconds_t(std::max(pause, 1)) * 1000);
    }
}

} // namespace

int main(int argc, char **argv)
{
    const QByteArray name = QFileInfo(QString::fromLocal8Bit(argv[0])).fileName().toLocal8Bit();
    logStart(argc, argv, name);
    if (name == "pactl")
        return pactl(argc, argv);
    if (name == "parec")
        return parec();
    std::fprintf(stderr, "sound-standin: run me as pactl or parec\n");
    return 2;
}
