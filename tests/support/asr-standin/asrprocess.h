#pragma once

// The speech-recognition stand-in as its own program, for tests whose program under test
// runs in another process and whose own thread waits on a screen: its answers come from a
// file the test rewrites, and what it received is read back from its log.
#include "common/json.h"
#include "runsync.h"
#include "tempdir.h"

#include <QFile>
#include <QProcess>
#include <QUrl>
#include <vector>

namespace tessary::test {

inline const QString kAsrProgram = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/asr-standin/asr-standin");

class AsrProcess
{
public:
    ~AsrProcess()
    {
        _process.kill();
        _process.waitForFinished(3000);
    }

    // Starts it answering `config` (see AsrStandin); its token file holds `token`.
    bool start(const Json &config, const QByteArray &token)
    {
        configure(config);
        _files.write(QStringLiteral("token"), token + '\n');
        _process.start(kAsrProgram, {QStringLiteral("--config"), _files.file(QStringLiteral("config.json")),
                                     QStringLiteral("--log"), _files.file(QStringLiteral("asr.log"))});
        if (!_process.waitForStarted(10000))
            return false;
        return spinUntil([this] {
            while (_process.canReadLine()) {
                const QByteArray line = _process.readLine().trimmed();
                if (line.startsWith("port "))
                    _port = line.mid(5).toUShort();
            }
            return _port != 0;
        }, 15000);
    }
    void configure(const Json &config) { _files.write(QStringLiteral("config.json"), compactJsonBytes(config)); }
    // `config` with its answer of "transcribe" held until release(): the test looks at what
    // its program shows while recognition runs, however slowly the machine goes.
    Json held(Json config) const
    {
        config["transcribe"]["hold_until"] = toStd(_files.file(QStringLiteral("release")));
        return config;
    }
    void release() { _files.write(QStringLiteral("release"), QByteArray()); }

    QUrl base() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(_port)); }
    QString tokenFile() const { return _files.file(QStringLiteral("token")); }
    // The requests it received, each as the stand-in logs it.
    std::vector<Json> requests() const
    {
        std::vector<Json> found;
        for (const QByteArray &line : _files.read(QStringLiteral("asr.log")).split('\n')) {
            if (!line.isEmpty())
                found.push_back(Json::parse(line.toStdString(), nullptr, false));
        }
        return found;
    }

private:
    TempDir _files;
    QProcess _process;
    quint16 _port = 0;
};

} // namespace tessary::test
