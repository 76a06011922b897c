#pragma once

// This computer's relay as the program "tessary-relay" runs it for the studio, on a folder
// and a free port of a test's own: started, stopped, killed and started again on the same
// folder, with what it said on standard error kept for a failure's message.
#include "endwithtest.h"
#include "localrelayclient.h"
#include "runsync.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QTcpServer>
#include <csignal>
#include <functional>
#include <memory>

namespace tessary::test {

inline const QString kLocalRelayProgram = QStringLiteral(TESSARY_TEST_BINARY_DIR "/src/tessary-relay");

inline quint16 freeLocalPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

class LocalRelayProgram
{
public:
    explicit LocalRelayProgram(QString folder)
        : _folder(std::move(folder))
        , _port(freeLocalPort())
    {
    }
    ~LocalRelayProgram() { stop(); }

    // Arguments after the folder and the port (the broker's directory), and what the child
    // does before it runs the relay (a limit of the system), for the next starts.
    void setExtraArguments(QStringList arguments) { _extra = std::move(arguments); }
    void setChildSetup(std::function<void()> setup) { _setup = std::move(setup); }

    // True once it listens, within `ms`; false when it ended first (`errors()` then says why).
    bool start(int ms = 20000)
    {
        _errors.clear();
        _process = std::make_unique<QProcess>();
        _process->setChildProcessModifier([setup = _setup] {
            endWithTest();
            if (setup)
                setup();
        });
        _process->start(kLocalRelayProgram, QStringList{QStringLiteral("--directory"), _folder, QStringLiteral("--port"),
                                                        QString::number(_port)}
                                                + _extra);
        QByteArray said;
        const bool listening = spinUntil([&] {
            said += _process->readAllStandardOutput();
            return said.contains('\n') || _process->state() == QProcess::NotRunning;
        }, ms);
        return listening && said.startsWith("port ");
    }
    void stop()
    {
        if (!_process || _process->state() == QProcess::NotRunning)
            return;
        _process->terminate();
        if (!_process->waitForFinished(5000))
            _process->kill();
        _process->waitForFinished(2000);
    }
    void kill()
    {
        ::kill(pid_t(_process->processId()), SIGKILL);
        _process->waitForFinished(5000);
    }
    bool running() const { return _process && _process->state() == QProcess::Running; }
    qint64 processId() const { return running() ? qint64(_process->processId()) : -1; }
    int exitCode() const { return _process ? _process->exitCode() : -1; }
    // All it has written to standard error since it was last started.
    QByteArray errors()
    {
        if (_process)
            _errors += _process->readAllStandardError();
        return _errors;
    }
    // The most memory the relay has held, in kilobytes (-1 when it cannot be read).
    qint64 peakKilobytes() const { return statusKilobytes("VmHWM:"); }
    // The memory it holds now, in kilobytes (-1 when it cannot be read).
    qint64 residentKilobytes() const { return statusKilobytes("VmRSS:"); }
    QString folder() const { return _folder; }
    quint16 port() const { return _port; }
    QUrl base() const { return QUrl(QStringLiteral("https://127.0.0.1:%1/tessary/").arg(_port)); }
    QList<QSslCertificate> authority() const { return QSslCertificate::fromPath(_folder + QStringLiteral("/authority.pem")); }
    LocalRelayClient client() const { return LocalRelayClient(base(), authority()); }

private:
    qint64 statusKilobytes(const QByteArray &field) const
    {
        if (!running())
            return -1;
        QFile status(QStringLiteral("/proc/%1/status").arg(_process->processId()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith(field))
                return line.mid(field.size()).trimmed().split(' ').first().toLongLong();
        }
        return -1;
    }

    QString _folder;
    quint16 _port;
    QStringList _extra;
    std::function<void()> _setup;
    std::unique_ptr<QProcess> _process;
    QByteArray _errors;
};

} // namespace tessary::test
