#pragma once

// A data directory with the speech engine's stand-in installed where the outside installer
// puts Piper ("tts": "runtime.json", the voice files, "venv/bin/piper"), a profile folder
// in it, and the player's stand-in started in paplay's place. What the stand-ins were told
// and did lands in "standin" of the data directory.
#include "scopedenv.h"
#include "tempdir.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <csignal>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tessary::test {

inline const QString kSpeechStandins = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/speech-standins");

class SpeechInstall
{
public:
    // `profileName`: the profile folder in the data directory ("studio" or "control").
    explicit SpeechInstall(const QString &voice, const QString &profileName = QStringLiteral("studio"))
        : _voice(voice)
        , _dir("SPEECH_STANDIN_DIR", data.file(QStringLiteral("standin")).toLocal8Bit())
    {
        QDir().mkpath(standin());
        QDir().mkpath(data.file(profileName));
        profile = data.file(profileName);
        installInto(data.path(), voice);
    }

    // The engine's stand-in, the voice files and "runtime.json" with their digests, in the
    // data directory's "tts" as the installer leaves them.
    static void installInto(const QString &dataDirectory, const QString &voice)
    {
        const QString home = dataDirectory + QStringLiteral("/tts");
        QDir().mkpath(home + QStringLiteral("/venv/bin"));
        QDir().mkpath(home + QStringLiteral("/voices"));
        // As an installer run under the usual umask leaves them, whatever this test's umask.
        for (const QString &folder : {home, home + QStringLiteral("/venv"), home + QStringLiteral("/venv/bin")})
            QFile(folder).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                         | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                         | QFileDevice::ExeOther);
        const QString engine = home + QStringLiteral("/venv/bin/piper");
        QFile::copy(kSpeechStandins + QStringLiteral("/piper"), engine);
        QFile(engine).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QString model = home + QStringLiteral("/voices/") + voice + QStringLiteral(".onnx");
        writeFile(model, QByteArray("onnx model of ") + voice.toUtf8());
        writeFile(model + QStringLiteral(".json"), R"({"audio":{"sample_rate":16000}})");
        writeFile(home + QStringLiteral("/runtime.json"), runtimeFor(model, engine));
    }
    static QByteArray runtimeFor(const QString &model, const QString &engine)
    {
        return QStringLiteral(R"({"schema":1,"model_sha256":"%1","config_sha256":"%2","engine_sha256":"%3"})")
            .arg(digestOf(model), digestOf(model + QStringLiteral(".json")), digestOf(engine))
            .toUtf8();
    }
    // What an installer writes that records the voice only: "schema", the two voice
    // digests, and a key of its own that the program ignores.
    static QByteArray voiceOnlyRuntimeFor(const QString &model)
    {
        return QStringLiteral(R"({"schema":1,"model_sha256":"%1","config_sha256":"%2","voice":"installed by hand"})")
            .arg(digestOf(model), digestOf(model + QStringLiteral(".json")))
            .toUtf8();
    }
    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
            throw std::runtime_error("cannot write the speech stand-in's files");
    }

    QString standin() const { return data.file(QStringLiteral("standin")); }
    QString engine() const { return data.file(QStringLiteral("tts/venv/bin/piper")); }
    QString model() const { return data.file(QStringLiteral("tts/voices/") + _voice + QStringLiteral(".onnx")); }
    QString config() const { return model() + QStringLiteral(".json"); }

    static QString digestOf(const QString &path)
    {
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        return QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex());
    }
    // What the installer records for what is installed now, as JSON text.
    QByteArray runtime() const { return runtimeFor(model(), engine()); }
    QByteArray voiceOnlyRuntime() const { return voiceOnlyRuntimeFor(model()); }
    void writeRuntime(const QByteArray &json) const { data.write(QStringLiteral("tts/runtime.json"), json); }

    // Sets one of the stand-ins' variables for the rest of the test.
    void set(const char *name, const QByteArray &value) { _set.push_back(std::make_unique<ScopedEnv>(name, value)); }

    // Starts the program directly, the player's stand-in in paplay's place.
    std::function<QProcess *(const QString &, const QStringList &)> starter() const
    {
        return [ignore = ignoreTermination](const QString &program, const QStringList &arguments) {
            auto *process = new QProcess;
            const bool player = program == QStringLiteral("/usr/bin/paplay");
            // Ignored from before it runs, an engine cannot die of SIGTERM however slowly
            // its first line comes.
            if (ignore && !player)
                process->setChildProcessModifier([] { ::signal(SIGTERM, SIG_IGN); });
            process->start(player ? kSpeechStandins + QStringLiteral("/player") : program, arguments);
            return process;
        };
    }

    QStringList log() const { return QString::fromUtf8(readStandin(QStringLiteral("log"))).split('\n', Qt::SkipEmptyParts); }
    QByteArray readStandin(const QString &name) const { return data.read(QStringLiteral("standin/") + name); }
    // Lets a holding player or a stubborn engine end.
    void release() const { data.write(QStringLiteral("standin/release"), {}); }
    // Whether the stand-in that wrote `pidFile` still exists as a process (ended ones are
    // reaped by the program before it reports them ended).
    bool alive(const QString &pidFile) const
    {
        const qint64 pid = readStandin(pidFile).trimmed().toLongLong();
        return pid > 0 && ::kill(pid_t(pid), 0) == 0;
    }
    QStringList replyFolders() const
    {
        return QDir(profile + QStringLiteral("/tts-audio")).entryList({QStringLiteral("reply-*")}, QDir::Dirs);
    }

    TempDir data;
    QString profile;
    // The engine starts with SIGTERM ignored.
    bool ignoreTermination = false;

private:
    QString _voice;
    ScopedEnv _dir;
    std::vector<std::unique_ptr<ScopedEnv>> _set;
};

} // namespace tessary::test
