#pragma once

// The real program (src/tessary) started with its mode options, as a person or a
// supervisor starts it.
#include "endwithtest.h"
#include "runsync.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <sys/stat.h>

namespace tessary::test {

inline const QString kProgram = QStringLiteral(TESSARY_TEST_BINARY_DIR "/src/tessary");

class ProgramProcess
{
public:
    explicit ProgramProcess(const QProcessEnvironment &environment)
    {
        _process.setProcessEnvironment(environment);
        _process.setProcessChannelMode(QProcess::ForwardedChannels);
        // The usual umask, so that no file is private by accident of the test's own.
        _process.setChildProcessModifier([] {
            ::umask(022);
            endWithTest();
        });
    }
    ~ProgramProcess()
    {
        if (_process.state() == QProcess::NotRunning)
            return;
        _process.terminate();
        if (!_process.waitForFinished(20000))
            _process.kill();
        _process.waitForFinished(5000);
    }

    bool start(const QStringList &options)
    {
        _process.start(kProgram, options);
        return _process.waitForStarted(10000);
    }
    void terminate() { _process.terminate(); }
    qint64 pid() const { return _process.processId(); }
    bool running() const { return _process.state() != QProcess::NotRunning; }
    // The exit code of a normal end, -1 when it did not end, -2 after a crash.
    int waitForEnd(int ms = 30000)
    {
        if (!spinUntil([this] { return !running(); }, ms))
            return -1;
        return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -2;
    }

private:
    QProcess _process;
};

} // namespace tessary::test
