#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace tessary::test {

// A fresh CODEX_HOME whose config points the real agent at a model provider on
// 127.0.0.1 (a stand-in, or a port nobody listens on) with everything that would
// reach the network switched off.
class OfflineCodexHome
{
public:
    // port 0 picks a loopback port that nobody listens on.
    // requireSignIn makes the agent ask for an OpenAI sign-in as an unconfigured one
    // would, without any provider off this machine.
    explicit OfflineCodexHome(quint16 modelPort = 0, bool requireSignIn = false);
    QString path() const { return _dir.path(); }
    quint16 modelPort() const { return _port; }
    static QByteArray config(quint16 modelPort, bool requireSignIn = false);
    static QString codexExecutable();

private:
    QTemporaryDir _dir;
    quint16 _port = 0;
};

} // namespace tessary::test
