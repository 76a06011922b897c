#pragma once

// The sound server's stand-ins first on PATH, a temporary directory of the test's own for
// the recordings, and what the stand-ins were told and said.
#include "scopedenv.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace tessary::test {

inline const QString kSoundStandins = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/sound-standins/bin");

class SoundStandin
{
public:
    SoundStandin()
        : _path("PATH", (kSoundStandins + QLatin1Char(':') + qEnvironmentVariable("PATH")).toLocal8Bit())
        , _tmp("TMPDIR", dir.file(QStringLiteral("tmp")).toLocal8Bit())
        , _log("SOUND_STANDIN_LOG", dir.file(QStringLiteral("sound.log")).toLocal8Bit())
        , _pid("SOUND_STANDIN_PIDFILE", dir.file(QStringLiteral("parec.pid")).toLocal8Bit())
    {
        QDir().mkpath(dir.file(QStringLiteral("tmp")));
    }

    // The variables set last are put back first, so that each ends as it was before.
    ~SoundStandin()
    {
        while (!_set.empty())
            _set.pop_back();
    }

    // Sets one of the stand-ins' variables for the rest of the test.
    void set(const char *name, const QByteArray &value) { _set.push_back(std::make_unique<ScopedEnv>(name, value)); }
    void pattern(const QByteArray &bytes)
    {
        dir.write(QStringLiteral("pattern"), bytes);
        set("SOUND_STANDIN_PATTERN", dir.file(QStringLiteral("pattern")).toLocal8Bit());
    }
    void sources(const QByteArray &json)
    {
        dir.write(QStringLiteral("sources.json"), json);
        set("SOUND_STANDIN_SOURCES", dir.file(QStringLiteral("sources.json")).toLocal8Bit());
    }

    // Every start and signal the stand-ins logged, each as its words.
    std::vector<QList<QByteArray>> log() const
    {
        std::vector<QList<QByteArray>> lines;
        for (const QByteArray &line : dir.read(QStringLiteral("sound.log")).split('\n')) {
            if (!line.isEmpty())
                lines.push_back(line.split('\0'));
        }
        return lines;
    }
    int count(const QByteArray &first, const QByteArray &second = {}) const
    {
        int found = 0;
        for (const auto &line : log())
            found += line.value(0) == first && (second.isEmpty() || line.value(1) == second);
        return found;
    }
    // The last "parec" still alive.
    bool parecRunning() const
    {
        const qint64 pid = dir.read(QStringLiteral("parec.pid")).toLongLong();
        return pid > 0 && ::kill(pid_t(pid), 0) == 0 && !zombie(pid);
    }
    // The recording folders left in the temporary directory.
    QStringList folders() const { return QDir(dir.file(QStringLiteral("tmp"))).entryList({"tessary-voice-*"}, QDir::Dirs); }

    TempDir dir;

private:
    static bool zombie(qint64 pid)
    {
        QFile status(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!status.open(QIODevice::ReadOnly))
            return true;
        const QByteArray text = status.readAll();
        const qsizetype close = text.lastIndexOf(')');
        return close > 0 && text.mid(close + 2, 1) == "Z";
    }

    ScopedEnv _path;
    ScopedEnv _tmp;
    ScopedEnv _log;
    ScopedEnv _pid;
    std::vector<std::unique_ptr<ScopedEnv>> _set;
};

inline int modeOf(const QString &path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 0777);
}

} // namespace tessary::test
