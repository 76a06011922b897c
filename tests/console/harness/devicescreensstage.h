#pragma once

#include "agent/tessarycontroller.h"
#include "brokerharness.h"
#include "relay-standin/authstandin.h"
#include "relay-standin/pairingstandin.h"
#include "relay-standin/relaystandin.h"
#include "relay-standin/resourcestandin.h"
#include "relay/networklink.h"
#include "tempdir.h"

#include <QFile>
#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace tessary::test {

// What the device screens run on in the harness: the stand-in relay with the device and
// resource families, real relay links signed in to it, and where a scene signs resource
// commands, a real security broker for each device. Every request the relay receives, and
// every resource command a host finished, is written to the log file, one line each:
//   relay <METHOD> <path> <body as compact JSON, or ->
//   executed <command id>
//   data <folder>              (at the start: where the harness keeps its files)
//   config <file>              (at the start of the host scenes: this computer's grants)
// Standard input takes one command a line:
//   env <NAME> <value>         sets a variable of this process (the dialog stand-in reads it)
//   unset <NAME>
//   link-folder <name>         turns the granted folder's entry <name> into a symbolic link
//                              to where it was moved
//   unlink-folder <name>       puts the folder back
// and each is acknowledged in the log with "done <command>".
class DeviceScreensStage : public QObject
{
    Q_OBJECT
public:
    // "network": a console and the devices of every presence; "resources": a console paired
    // with the computer "host-1", which grants folders; "host-files", "grants" and "access":
    // this computer as a host with its own grants, `damaged` leaving them unreadable.
    DeviceScreensStage(const QString &scene, bool damaged, const QString &log, QObject *parent = nullptr);

    // Empty once the scene is ready; else why it is not.
    QString problem() const { return _problem; }
    NetworkLink *link() const { return _shown; }

private:
    void prepareNetwork();
    void prepareResources();
    void prepareHost(bool damaged);
    void startHost(bool withSession);
    void pairConsole();
    void fillGrantedFolder();
    void applyLifecycle();
    void tell(const QByteArray &line) const;
    void readCommands();
    void command(const QByteArray &line);

    QFile *_log = nullptr;
    TempDir _temp;
    RelayStandin _relay;
    AuthStandin _auth{_relay};
    PairingStandin _pairing{_relay, _auth};
    ResourceStandin _resources{_relay, _auth};
    std::unique_ptr<BrokerHarness> _hostBroker;
    std::unique_ptr<BrokerHarness> _consoleBroker;
    std::unique_ptr<TessaryController> _hostController;
    std::unique_ptr<TessaryController> _consoleController;
    std::unique_ptr<NetworkLink> _host;
    std::unique_ptr<NetworkLink> _console;
    NetworkLink *_shown = nullptr;
    QString _granted;
    QSocketNotifier *_input = nullptr;
    QByteArray _buffer;
    QString _problem;
};

} // namespace tessary::test
