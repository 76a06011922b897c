// owner-recovery-runner --profile <dir> --relay <url> --token <t> --device <id> --network <id>
// Signs in with the given session, reads whether the device is trusted, and, while it is
// not, runs the link's owner recovery; a device already trusted completes its pairing
// instead (the network page drops the recovery card then). Prints "restored" or
// "failed <text>" and ends with 0 or 1.
#include "agent/tessarycontroller.h"
#include "common/failure.h"
#include "relay/linkassembly.h"
#include "relay/linkdevices.h"
#include "relay/networklink.h"

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QTimer>
#include <cstdio>

using namespace tessary;

namespace {

QCoro::Task<> recover(NetworkLink *link)
{
    LinkDevices *devices = LinkDevices::of(link);
    co_await devices->refresh();
    if (link->trusted())
        co_await devices->completePairing();
    else
        co_await devices->recoverOwnerMembership();
}

QCoro::Task<> run(NetworkLink *link, int *code)
{
    try {
        co_await recover(link);
        std::printf("restored\n");
        *code = 0;
    } catch (const std::exception &error) {
        std::printf("failed %s\n", failureText(error).toUtf8().constData());
        *code = 1;
    }
    std::fflush(stdout);
    QCoreApplication::exit(*code);
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication application(argc, argv);
    QCommandLineParser parser;
    for (const char *name : {"profile", "relay", "token", "device", "network"})
        parser.addOption({QString::fromLatin1(name), QString::fromLatin1(name), QStringLiteral("value")});
    parser.process(application);
    TessaryController controller(parser.value("profile"));
    NetworkLink *link = LinkAssembly::build(&controller, QUrl(parser.value("relay")), true, &application);
    link->setSession(parser.value("token"), parser.value("device"), parser.value("network"), QStringLiteral("anna"), false);
    int code = 1;
    QTimer::singleShot(0, &application, [link, &code] { run(link, &code); });
    application.exec();
    link->dispose();
    return code;
}
