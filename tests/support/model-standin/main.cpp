// model-standin [--port N] [--command "<shell command>"]
// Serves the stand-in model endpoint on 127.0.0.1 until killed and prints
// "listening <port>" once ready. With --command the first answer asks to run that command
// outside the sandbox (so the agent asks for approval); every answer after it is text.

#include "modelstandin.h"

#include <QCoreApplication>
#include <QStringList>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    quint16 port = 0;
    tessary::test::ModelStandin standin;
    for (qsizetype n = 1; n + 1 < arguments.size(); n += 2) {
        if (arguments[n] == QLatin1String("--port"))
            port = quint16(arguments[n + 1].toUInt());
        else if (arguments[n] == QLatin1String("--command"))
            standin.enqueue(tessary::test::ModelStandin::shellCommand(arguments[n + 1], QStringLiteral("нужно для задания")));
    }
    if (!standin.listen(port)) {
        std::fprintf(stderr, "model-standin: cannot listen on port %u\n", unsigned(port));
        return 1;
    }
    std::printf("listening %u\n", unsigned(standin.port()));
    std::fflush(stdout);
    return app.exec();
}
