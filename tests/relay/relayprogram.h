/*
 * Runs the relay program as a child process and reports what a test needs to reach it or judge its
 * end. The folder and port are fixed at construction, while each start makes a new process object,
 * so a restart keeps the same address and files. Call start before kill; stop also copes with a
 * process that never ran or has already ended.
 */
#pragma once

// The program "tessary-relay" as the studio starts it, on a folder and a free port of the
// test's: started, stopped, killed and started again on the same folder.
#include "endwithtest.h"
#include "localrelayclient.h"
#include "runsync.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QTcpServer>
#include <csignal>
#include <memory>

namespace tessary::test {

inline const QString kLocalRelayProgram = QStringLiteral(TESSARY_TEST_BINARY_DIR "/src/tessary-relay");

class LocalRelayProgram
{
public:
    explicit LocalRelayProgram(QString folder)
        : _folder(std::move(folder))
        , _port(freePort())
    {
    }
    ~LocalRelayProgram() { stop(); }

    // True once it listens; false when it ended first (its standard error then says why).
    bool start()
    {
        _process = std::make_unique<QProcess>();
        _process->setChildProcessModifier(endWithTest);
        _process->start(kLocalRelayProgram, {QStringLiteral("--directory"), _folder, QStringLiteral("--port"),
                                             QString::number(_port)});
        // Output can arrive in pieces, so it is gathered until a full line is there. An early exit
        // also ends the wait, hence the check for "port " below.
        QByteArray said;
        const bool listening = spinUntil([&] {
            said += _process->readAllStandardOutput();
            return said.contains('\n') || _process->state() == QProcess::NotRunning;
        }, 20000);
        return listening && said.startsWith("port ");
    }
    void stop()
    {
        if (!_process || _process->state() == QProcess::NotRunning)
            return;
        _process->terminate();
        if (!_process->waitForFinished(5000))
            _process->kill();
        // Collects the process after a forced kill; after a normal end it returns at once.
        _process->waitForFinished(2000);
    }
    void kill()
    {
        ::kill(pid_t(_process->processId()), SIGKILL);
        _process->waitForFinished(5000);
    }
    bool running() const { return _process && _process->state() == QProcess::Running; }
    int exitCode() const { return _process ? _process->exitCode() : -1; }
    // Reading drains the buffer, so a second call gives only what came since.
    QByteArray errors() const { return _process ? _process->readAllStandardError() : QByteArray(); }
    QString folder() const { return _folder; }
    quint16 port() const { return _port; }
    QUrl base() const { return QUrl(QStringLiteral("https://127.0.0.1:%1/tessary/").arg(_port)); }
    QList<QSslCertificate> authority() const { return QSslCertificate::fromPath(_folder + QStringLiteral("/authority.pem")); }
    LocalRelayClient client() const { return LocalRelayClient(base(), authority()); }

private:
    // Port 0 lets the system pick an unused port; the probe closes on return, freeing the number
    // for the program.
    static quint16 freePort()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }

    QString _folder;
    quint16 _port;
    std::unique_ptr<QProcess> _process;
};

} // namespace tessary::test
