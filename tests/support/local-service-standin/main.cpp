// The stand-in local service as a program of its own, for tests that run the real program:
//   local-service-standin --kind messaging|browser --folder DIR [--token T] [--state FILE]
// It writes DIR/local-connection.json once it listens, takes its script from
// DIR/standin-script.json (read again for every request) and appends every request to
// DIR/standin-requests.jsonl. "--state" seeds the service's state from a JSON file.
#include "localservicestandin.h"

#include <QCommandLineParser>
#include <QFile>
#include <QGuiApplication>
#include <sys/prctl.h>
#include <csignal>

using tessary::Json;
using tessary::test::LocalServiceStandin;

int main(int argc, char *argv[])
{
    // Ends with the test that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    QGuiApplication::setAttribute(Qt::AA_Use96Dpi);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    QCommandLineParser parser;
    parser.addOption({"kind", "messaging or browser", "kind", "messaging"});
    parser.addOption({"folder", "the service's folder", "folder"});
    parser.addOption({"token", "the bearer token", "token"});
    parser.addOption({"state", "a JSON file with the service's first state", "file"});
    parser.process(application);
    if (parser.value("folder").isEmpty())
        return 2;
    const auto kind = parser.value("kind") == QLatin1String("browser") ? LocalServiceStandin::Kind::Browser
                                                                         : LocalServiceStandin::Kind::Messaging;
    LocalServiceStandin standin(kind, parser.value("folder"));
    if (parser.isSet("state")) {
        QFile file(parser.value("state"));
        if (!file.open(QIODevice::ReadOnly))
            return 2;
        const QByteArray text = file.readAll();
        const Json seed = Json::parse(text.constBegin(), text.constEnd(), nullptr, false);
        if (!seed.is_object())
            return 2;
        for (const auto &[key, value] : seed.items())
            standin.state[key] = value;
    }
    standin.scriptFromFile = true;
    standin.logToFile = true;
    if (!standin.start(parser.value("token")))
        return 1;
    return application.exec();
}
