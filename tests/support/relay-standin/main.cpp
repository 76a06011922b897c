// The stand-in relay as its own process, for tests that run every part as a real
// program. Prints "port <n>" once it listens; "--tls <folder>" makes a test authority
// there and serves HTTPS; "--token <t>" requires that bearer token; "--control" adds the
// sign-in, device, console, owner-recovery and command delivery families and takes commands
// on standard input (StandinControl); "--events <file>" writes its events to that file.
#include "relay-standin/authstandin.h"
#include "relay-standin/consolestandin.h"
#include "relay-standin/deliverystandin.h"
#include "relay-standin/ownerrecoverystandin.h"
#include "relay-standin/pairingstandin.h"
#include "relay-standin/relaystandin.h"
#include "relay-standin/standincontrol.h"
#include "relay-standin/testcertificates.h"

#include <QCoreApplication>
#include <cstdio>
#include <memory>
#include <optional>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    std::optional<tessary::test::TestCertificates> certificates;
    tessary::test::RelayStandin relay;
    bool control = false;
    QString events;
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--control"))
            control = true;
        else if (args[i] == QLatin1String("--tls") && i + 1 < args.size())
            certificates = tessary::test::TestCertificates::create(args[++i]);
        else if (args[i] == QLatin1String("--events") && i + 1 < args.size())
            events = args[++i];
        else if (args[i] == QLatin1String("--token") && i + 1 < args.size())
            relay.setToken(args[++i]);
    }
    std::unique_ptr<tessary::test::AuthStandin> auth;
    std::unique_ptr<tessary::test::PairingStandin> pairing;
    std::unique_ptr<tessary::test::ConsoleStandin> console;
    std::unique_ptr<tessary::test::DeliveryStandin> delivery;
    std::unique_ptr<tessary::test::OwnerRecoveryStandin> recovery;
    std::unique_ptr<tessary::test::StandinControl> commands;
    if (control) {
        auth = std::make_unique<tessary::test::AuthStandin>(relay);
        pairing = std::make_unique<tessary::test::PairingStandin>(relay, *auth);
        console = std::make_unique<tessary::test::ConsoleStandin>(relay, *auth);
        delivery = std::make_unique<tessary::test::DeliveryStandin>(relay, *auth, *console);
        commands = std::make_unique<tessary::test::StandinControl>(relay, *auth, *pairing, *console, *delivery);
        commands->setEventsFile(events);
        recovery = std::make_unique<tessary::test::OwnerRecoveryStandin>(relay, *auth, pairing.get());
    }
    const quint16 port = relay.start(certificates ? &*certificates : nullptr);
    if (port == 0)
        return 1;
    std::printf("port %u\n", unsigned(port));
    std::fflush(stdout);
    return app.exec();
}
