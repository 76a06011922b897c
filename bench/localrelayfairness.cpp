// This computer's relay while other users of the computer load it: the owner's requests
// (a password sign-in, the device list, a command to its host) on an idle "tessary-relay"
// and on the same relay while one and while four other users (relay-attacker run under
// their user ids) each load it in one way and in all of them at once, with the relay's
// memory and what the owner kept (see UserSharesBench). Runs as root (only root can start
// a program as another user); a figure that was not measured says so and the bench fails.
// Arguments, if any, name the loads to run by their numbers (1-based), to look at some;
// "slices" runs each user's programs in a processor group of their own (UserSlices).
#include "localrelayusershares.h"
#include "otheruser.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

using namespace tessary;
using namespace tessary::test;

namespace {

// The machine's load over the last minute, as the system counts it.
QString machineLoad()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll().split(' ').value(0)) : QStringLiteral("unknown");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!OtherUser::possible()) {
        std::printf("owner's requests under other users' loads: NOT MEASURED (run as root: another user's program can be "
                    "started only by root)\n");
        return 1;
    }
    std::vector<int> chosen;
    bool sliced = false;
    for (const QString &argument : app.arguments().mid(1)) {
        if (argument == QLatin1String("slices")) {
            sliced = true;
            continue;
        }
        bool number = false;
        const int at = argument.toInt(&number);
        if (!number || at < 1) {
            std::printf("unknown argument %s: the loads are named by their numbers\n", qPrintable(argument));
            return 64;
        }
        chosen.push_back(at);
    }
    // Before the relay starts: it runs in the owner's slice, as the owner's program.
    UserSlices slices(sliced);
    if (slices.enterOwners())
        std::printf("each user's programs run in a processor group of their own, as a desktop's logins do\n");
    else
        std::printf("all programs share the processors as they come: %s\n", qPrintable(slices.why()));
    QTemporaryDir folder;
    LocalRelayProgram relay(folder.path());
    if (!relay.start()) {
        std::printf("NOT MEASURED: tessary-relay did not start: %s\n", relay.errors().constData());
        return 1;
    }
    QElapsedTimer clock;
    clock.start();
    std::printf("machine load at the start: %s\n", qPrintable(machineLoad()));
    const bool met = UserSharesBench(relay, slices).run(chosen);
    std::printf("machine load at the end: %s; the bench ran %.0f s\n", qPrintable(machineLoad()), double(clock.elapsed()) / 1000.0);
    return met ? 0 : 1;
}
