// tessary-relay: the relay service of this computer, for a studio whose relay endpoint is
// the built-in loopback address (the network service the product is built for is not
// reached from here).
//
//   tessary-relay --directory <folder> --port <port> [--broker <security directory>]
//
// Serves HTTPS and the hosts' WebSocket on 127.0.0.1:<port> under "/tessary/", with a
// certificate of this computer's own authority ("authority.pem" in the folder, which the
// studio trusts). Accounts, devices and sessions live in "relay-state.json" there. Each
// account is a network of its own whose first device is its owner's; a sign-in with the
// device key of the security broker in <security directory> gets that broker's device id,
// so that the relay and the broker name this computer alike. Prints "port <n>" once it
// listens; ends with code 1 when it cannot (the port is taken) and on SIGTERM or SIGINT.
#include "common/failure.h"
#include "localrelay/authroutes.h"
#include "localrelay/consoleroutes.h"
#include "localrelay/deliveryroutes.h"
#include "localrelay/deviceroutes.h"
#include "localrelay/historyroutes.h"
#include "localrelay/localauthority.h"
#include "localrelay/ownerrecoveryroutes.h"
#include "localrelay/relaystate.h"
#include "localrelay/resourceroutes.h"
#include "localrelay/relayserver.h"

#include <QCoreApplication>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

using namespace tessary;
using namespace tessary::localrelay;

namespace {

int stopPipe[2] = {-1, -1};

void stopSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopPipe[1], &byte, 1);
}

// The broker's own status ("device", "device_key"), or an empty object when it does not
// answer in time.
Json brokerStatus(const QString &securityDirectory)
{
    if (securityDirectory.isEmpty())
        return Json::object();
    QLocalSocket socket;
    socket.connectToServer(securityDirectory + QStringLiteral("/broker.sock"));
    if (!socket.waitForConnected(3000))
        return Json::object();
    socket.write("{\"op\":\"status\"}\n");
    QByteArray line;
    while (!line.contains('\n') && line.size() < 65536 && socket.waitForReadyRead(3000))
        line += socket.readAll();
    try {
        return parseJsonObject(line.left(line.indexOf('\n')));
    } catch (const std::exception &) {
        return Json::object();
    }
}

void fail(const QString &text)
{
    std::fprintf(stderr, "tessary-relay: %s\n", text.toUtf8().constData());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QString folder;
    QString broker;
    int port = -1;
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--directory"))
            folder = args[i + 1];
        else if (args[i] == QLatin1String("--broker"))
            broker = args[i + 1];
        else if (args[i] == QLatin1String("--port"))
            port = args[i + 1].toInt();
    }
    if (folder.isEmpty() || !folder.startsWith(QLatin1Char('/')) || port <= 0 || port > 65535) {
        fail(QStringLiteral("usage: tessary-relay --directory <absolute folder> --port <port> [--broker <dir>]"));
        return 64;
    }

    RelayServer relay;
    relay.setRecording(false);
    AuthRoutes auth(relay);
    auth.ownNetworks = true;
    auth.methods = Json{{"google", false}, {"passkey", false}};
    DeviceRoutes devices(relay, auth);
    ConsoleRoutes console(relay, auth);
    DeliveryRoutes delivery(relay, auth, console);
    OwnerRecoveryRoutes recovery(relay, auth, &devices);
    ResourceRoutes resources(relay, auth);
    HistoryRoutes history(relay, &auth);
    relay.setSessionCheck([&auth](const QString &token) { return auth.sessions().count(token) > 0; });
    auth.assignDevice = [&devices, broker](const QString &network, const Json &begin) {
        const Json status = brokerStatus(broker);
        const bool thisComputer = jsonIsString(status, "device_key") && jsonMember(begin, "public_key") == status["device_key"];
        return devices.assign(network, begin, thisComputer ? jsonString(status, "device") : QString());
    };

    RelayState state(folder, auth, devices);
    std::optional<LocalAuthority> authority;
    try {
        authority = LocalAuthority::loadOrCreate(folder);
        state.load();
    } catch (const std::exception &failure) {
        fail(failureText(failure));
        return 1;
    }
    QObject::connect(&relay, &RelayServer::requestReceived, &relay, [&state] {
        try {
            state.saveIfChanged();
        } catch (const std::exception &failure) {
            fail(failureText(failure));
        }
    });

    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stopPipe) == 0) {
        std::signal(SIGTERM, stopSignal);
        std::signal(SIGINT, stopSignal);
        auto *notifier = new QSocketNotifier(stopPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    }
    const quint16 listening = relay.start(&*authority, quint16(port));
    if (listening == 0) {
        fail(QStringLiteral("port %1 is taken").arg(port));
        return 1;
    }
    std::printf("port %u\n", unsigned(listening));
    std::fflush(stdout);
    return app.exec();
}
