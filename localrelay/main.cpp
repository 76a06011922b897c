// tessary-relay: the relay service of this computer, for a studio whose relay endpoint is
// the built-in loopback address (the network service the product is built for is not
// reached from here).
//
//   tessary-relay --directory <folder> --port <port> [--broker <security directory>] [--lease <file>]
//
// Serves HTTPS and the hosts' WebSocket on 127.0.0.1:<port> under "/tessary/", with a
// certificate of this computer's own authority ("authority.pem" in the folder, which the
// studio trusts). What it keeps (accounts, devices, sessions, sign-ins under way, usage
// rows, jobs and what waits for hosts, conversations and their archives, VS Code chats,
// transfers) is in the SQLite database "relay.sqlite" there,
// written as each change is made; the files an older relay kept are taken in once. Each
// account is a network of its own whose first device is
// its owner's; a sign-in with the device key of the security broker in <security
// directory> gets that broker's device id, so that the relay and the broker name this
// computer alike, and once that device is trusted in a network the broker holds the
// network's owner key, so that it can admit consoles. Every other user of the computer
// reaches the port too: the relay holds to the bounds a public relay holds to. Prints
// "port <n>" once it listens; ends with code 1 when it cannot (the port is taken) and on
// SIGTERM or SIGINT. With a lease file it serves the programs of this user that hold a
// share of it, whoever of them started it, and ends by itself once none holds it any more
// (the last closed or was killed).
#include "common/failure.h"
#include "common/filelease.h"
#include "localrelay/authroutes.h"
#include "localrelay/consoleroutes.h"
#include "localrelay/deliveryroutes.h"
#include "localrelay/deviceroutes.h"
#include "localrelay/historyroutes.h"
#include "localrelay/localauthority.h"
#include "localrelay/ownerrecoveryroutes.h"
#include "localrelay/relaystore.h"
#include "localrelay/relaytables.h"
#include "localrelay/resourceroutes.h"
#include "localrelay/relayserver.h"
#include "localrelay/usageroutes.h"

#include "localrelay/thiscomputer.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <malloc.h>
#include <sys/resource.h>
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

void fail(const QString &text)
{
    std::fprintf(stderr, "tessary-relay: %s\n", text.toUtf8().constData());
}

// Far more descriptors than the relay's bounds let it use, so that a crowd of connections
// meets those bounds, never the system's.
void raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 65536);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Memory the relay lets go goes back to the system: a block of a megabyte or more (a
// transfer's content, an answer, a host's frame) is mapped apart and unmapped when freed,
// whatever sizes came before (left to itself the allocator raises that threshold after
// each large block it frees, and then keeps such blocks).
void returnLargeBlocks()
{
    ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QString folder;
    QString broker;
    QString lease;
    int port = -1;
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--directory"))
            folder = args[i + 1];
        else if (args[i] == QLatin1String("--broker"))
            broker = args[i + 1];
        else if (args[i] == QLatin1String("--port"))
            port = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--lease"))
            lease = args[i + 1];
    }
    if (folder.isEmpty() || !folder.startsWith(QLatin1Char('/')) || port <= 0 || port > 65535) {
        fail(QStringLiteral("usage: tessary-relay --directory <absolute folder> --port <port> [--broker <dir>] [--lease <file>]"));
        return 64;
    }
    raiseDescriptorLimit();
    returnLargeBlocks();
    std::signal(SIGPIPE, SIG_IGN);
    // A file that reaches the size the system allows fails its write (the change is then
    // answered as not kept) instead of ending the relay.
    std::signal(SIGXFSZ, SIG_IGN);

    // Made after the descriptor limit was raised: the relay's waiting room is sized by it.
    RelayServer relay;
    AuthRoutes auth(relay);
    DeviceRoutes devices(relay, auth);
    ConsoleRoutes console(relay, auth);
    DeliveryRoutes delivery(relay, auth, console);
    OwnerRecoveryRoutes recovery(relay, auth, &devices);
    ResourceRoutes resources(relay, auth);
    resources.setOutbox(&delivery.outbox());
    HistoryRoutes history(relay);
    UsageRoutes usage(relay, auth, folder);
    usage.hostsOf = [&devices](const QString &network) {
        std::vector<QString> hosts;
        const DeviceList &records = devices.devices();
        for (const std::size_t at : records.of(network)) {
            const Json &record = records[at];
            if (jsonString(record, "kind") == QLatin1String("host") && jsonIsTrue(record, "trusted"))
                hosts.push_back(jsonString(record, "id"));
        }
        return hosts;
    };
    relay.setSessionCheck([&auth](const QString &token) { return auth.hasSession(token); });
    ThisComputer computer(broker);
    auth.assignDevice = [&devices, &computer](const QString &network, const Json &begin,
                                              std::function<void(AuthRoutes::Assigned)> done) {
        computer.whenKnown([&devices, &computer, network, begin, done] {
            done(devices.choose(network, begin, computer.is(begin) ? computer.device() : QString()));
        });
    };
    auth.adoptDevice = [&devices](const QString &network, const Json &begin, const QString &device) {
        return devices.adopt(network, begin, device);
    };
    auth.signedIn = [&computer](const QString &network, const QString &device, bool trusted) {
        if (trusted && !device.isEmpty() && device == computer.device())
            computer.holdNetwork(network);
    };

    std::optional<LocalAuthority> authority;
    std::unique_ptr<RelayStore> store;
    try {
        // Each change is written through as it is made (see RelayStore); the database also
        // keeps a second relay off the folder, before anything in it is touched.
        store = std::make_unique<RelayStore>(folder, relay);
        authority = LocalAuthority::loadOrCreate(folder);
        RelayTables tables(*store, RelayTables::Families{relay, auth, devices, &console, &usage, &history, &delivery});
        tables.load(folder);
    } catch (const std::exception &failure) {
        fail(failureText(failure));
        return 1;
    }
    QTimer prune;
    prune.setInterval(60000);
    QObject::connect(&prune, &QTimer::timeout, &relay, [&] {
        auth.prune();
        devices.prune();
        recovery.prune();
        console.prune();
        resources.prune();
    });
    prune.start();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, store.get(), [&store, &devices] {
        devices.keepSeen();
        store->flush();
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
    QTimer users;
    users.setInterval(1000);
    QObject::connect(&users, &QTimer::timeout, &app, [&lease] {
        if (FileLease::held(lease))
            return;
        fail(QStringLiteral("no program of this user uses the relay any more; it ends"));
        QCoreApplication::quit();
    });
    if (!lease.isEmpty())
        users.start();
    return app.exec();
}
