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
    explicit OfflineCodexHome(quint16 modelPort = 0);
    QString path() const { return _dir.path(); }
    quint16 modelPort() const { return _port; }
    static QByteArray config(quint16 modelPort);
    static QString codexExecutable();

private:
    QTemporaryDir _dir;
    quint16 _port = 0;
};

} // namespace tessary::test
