#pragma once

// The real security broker program, started on a socket in a temporary data folder.

#include "endwithtest.h"
#include "runsync.h"
#include "tempdir.h"

#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace tessary::test {

class BrokerHarness
{
public:
    static QString program() { return QStringLiteral(TESSARY_TEST_BINARY_DIR "/broker/security-broker"); }

    BrokerHarness()
        : data(temp.path())
        , security(temp.path() + QStringLiteral("/security-v1"))
        , profile(temp.path() + QStringLiteral("/studio"))
    {
    }
    ~BrokerHarness() { stop(); }

    // Installer step: names the device and gives the broker an owner key for the network.
    int provision(const QString &device, const QString &network) const
    {
        QStringList arguments;
        arguments << QStringLiteral("--directory") << security << QStringLiteral("--set-device") << device
                  << QStringLiteral("--add-network") << network;
        return QProcess::execute(program(), arguments);
    }

    bool start(const QString &device = QStringLiteral("host-1"), const QString &network = QStringLiteral("net-1"))
    {
        if (!device.isEmpty() && provision(device, network) != 0)
            return false;
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // A program that ends by a signal, or a test that crashes, runs no destructor: the
        // broker must not outlive it (holding its output open and its folder in use).
        process.setChildProcessModifier(endWithTest);
        QStringList arguments;
        arguments << QStringLiteral("--directory") << security << serveArguments;
        process.start(program(), arguments);
        return process.waitForStarted(5000) && spinUntil([this] { return QFile::exists(socket()); }, 5000);
    }

    void stop()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(5000))
                process.kill();
            process.waitForFinished(2000);
        }
    }

    QString socket() const { return security + QStringLiteral("/broker.sock"); }

    // Sends raw bytes and gives everything the broker wrote before it closed.
    QByteArray exchange(const QByteArray &bytes, int waitMs = 5000) const
    {
        QLocalSocket client;
        client.connectToServer(socket());
        if (!client.waitForConnected(3000))
            return {};
        client.write(bytes);
        client.flush();
        QByteArray reply;
        while (client.state() == QLocalSocket::ConnectedState && client.waitForReadyRead(waitMs))
            reply += client.readAll();
        reply += client.readAll();
        return reply;
    }

    TempDir temp;
    QStringList serveArguments; // further options of the serving broker
    QString data;
    QString security;
    QString profile;
    QProcess process;
};

} // namespace tessary::test
