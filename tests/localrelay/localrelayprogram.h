#pragma once

// This computer's relay as the program "tessary-relay" on a folder and port of a test's
// own, and another user of the computer against it: "relay-attacker" started under the
// user id of "nobody" (the relay tells users apart by the kernel's table of loopback
// connections, so the attack is another user's as the relay sees it, not a simulation).
#include "endwithtest.h"
#include "localrelayclient.h"
#include "runsync.h"

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <csignal>
#include <grp.h>
#include <memory>
#include <unistd.h>

namespace tessary::test {

inline const QString kLocalRelayProgram = QStringLiteral(TESSARY_TEST_BINARY_DIR "/src/tessary-relay");
inline const QString kRelayAttacker = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/relay-attacker/relay-attacker");

inline quint16 freeLocalPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

class RelayProgram
{
public:
    explicit RelayProgram(QString folder)
        : _folder(std::move(folder))
        , _port(freeLocalPort())
    {
    }
    ~RelayProgram() { stop(); }

    bool start()
    {
        _process = std::make_unique<QProcess>();
        _process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process->setChildProcessModifier(endWithTest);
        _process->start(kLocalRelayProgram, {QStringLiteral("--directory"), _folder, QStringLiteral("--port"), QString::number(_port)});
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
        _process->waitForFinished(2000);
    }
    void kill()
    {
        ::kill(pid_t(_process->processId()), SIGKILL);
        _process->waitForFinished(5000);
    }
    bool running() const { return _process && _process->state() == QProcess::Running; }
    // The most memory the relay has held, in kilobytes.
    qint64 peakKilobytes() const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(_process->processId()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmHWM:"))
                return line.mid(6).trimmed().split(' ').first().toLongLong();
        }
        return -1;
    }
    quint16 port() const { return _port; }
    LocalRelayClient client() const
    {
        return LocalRelayClient(QUrl(QStringLiteral("https://127.0.0.1:%1/tessary/").arg(_port)),
                                QSslCertificate::fromPath(_folder + QStringLiteral("/authority.pem")));
    }

private:
    QString _folder;
    quint16 _port;
    std::unique_ptr<QProcess> _process;
};

// Another user of this computer: "relay-attacker" run as "nobody". Only root may start a
// program as another user; elsewhere `possible()` is false.
class OtherUser
{
public:
    static constexpr uid_t kUid = 65534;
    static bool possible() { return ::geteuid() == 0; }

    explicit OtherUser(const QStringList &arguments)
    {
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.setChildProcessModifier([] {
            ::setgroups(0, nullptr);
            if (::setgid(kUid) != 0 || ::setuid(kUid) != 0)
                ::_exit(70);
            // Changing the user clears the parent-death signal: asked again.
            endWithTest();
        });
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), QStringLiteral("/tmp"));
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        _process.setProcessEnvironment(env);
        _process.start(kRelayAttacker, arguments);
    }
    ~OtherUser() { stop(); }

    // The next line it prints, as JSON (null when none comes in time).
    Json next(int timeoutMs = 60000)
    {
        spinUntil([&] {
            _said += _process.readAllStandardOutput();
            return _said.contains('\n') || _process.state() == QProcess::NotRunning;
        }, timeoutMs);
        _said += _process.readAllStandardOutput();
        const qsizetype end = _said.indexOf('\n');
        if (end < 0)
            return nullptr;
        const Json line = tryParseJson(_said.left(end));
        _said.remove(0, end + 1);
        return line;
    }
    // Ends the load; its last line.
    Json stop()
    {
        if (_process.state() == QProcess::NotRunning)
            return _said.contains('\n') ? next(0) : Json(nullptr);
        _process.closeWriteChannel();
        if (!_process.waitForFinished(15000))
            _process.kill();
        _process.waitForFinished(2000);
        _said += _process.readAllStandardOutput();
        const QList<QByteArray> lines = _said.trimmed().split('\n');
        _said.clear();
        return lines.isEmpty() ? Json(nullptr) : tryParseJson(lines.last());
    }
    bool running() const { return _process.state() == QProcess::Running; }

private:
    QProcess _process;
    QByteArray _said;
};

} // namespace tessary::test
