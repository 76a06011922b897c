// The stand-in relay as its own process, for tests that run every part as a real
// program. Prints "port <n>" once it listens; "--tls <folder>" makes a test authority
// there and serves HTTPS; "--token <t>" requires that bearer token.
#include "relay-standin/relaystandin.h"
#include "relay-standin/testcertificates.h"

#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>
#include <optional>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    std::optional<tessary::test::TestCertificates> certificates;
    tessary::test::RelayStandin relay;
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--tls"))
            certificates = tessary::test::TestCertificates::create(args[i + 1]);
        else if (args[i] == QLatin1String("--token"))
            relay.setToken(args[i + 1]);
    }
    const quint16 port = relay.start(certificates ? &*certificates : nullptr);
    if (port == 0)
        return 1;
    std::printf("port %u\n", unsigned(port));
    std::fflush(stdout);
    return app.exec();
}
