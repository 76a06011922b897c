// The speech-recognition stand-in as its own program, for tests whose program under test
// runs in another process: prints "port <n>" once it listens.
//   asr-standin [--config <file>] [--log <file>]
#include "asr-standin/asrstandin.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    tessary::test::AsrStandin asr;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--config"))
            asr.setConfigFile(args[++i]);
        else if (args[i] == QLatin1String("--log"))
            asr.setLogFile(args[++i]);
    }
    const quint16 port = asr.start();
    if (port == 0)
        return 1;
    std::printf("port %u\n", unsigned(port));
    std::fflush(stdout);
    return app.exec();
}
