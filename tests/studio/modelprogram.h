#pragma once

// The stand-in model endpoint as its own program, answering the real agent's requests in
// order (see tests/support/model-standin/main.cpp for the replies it is given), so that it
// answers while a screen test waits on the screen.

#include <QProcess>
#include <QString>
#include <QStringList>

namespace tessary::test {

inline const QString kModelStandin = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/model-standin/model-standin");

class ModelProgram
{
public:
    explicit ModelProgram(const QStringList &replies)
    {
        _process.start(kModelStandin, replies);
        if (!_process.waitForStarted(10000) || !_process.waitForReadyRead(10000))
            return;
        const QByteArray line = _process.readLine().trimmed();
        if (line.startsWith("listening "))
            port = quint16(line.mid(10).toUInt());
    }
    ~ModelProgram()
    {
        _process.kill();
        _process.waitForFinished(5000);
    }
    quint16 port = 0;

private:
    QProcess _process;
};

} // namespace tessary::test
