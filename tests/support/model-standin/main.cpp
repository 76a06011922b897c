// model-standin [--port N] [reply…]
// Serves the stand-in model endpoint on 127.0.0.1 until killed and prints
// "listening <port>" once ready. The replies are given to the agent's requests in the
// order they are named; once they are used up every answer is a short text.
//   --text "<answer>"     a streamed answer
//   --note "<progress>"   a progress message that goes with the next --command
//   --command "<shell>"   asks to run that command outside the sandbox (so the agent asks
//                         the client for approval)
//   --stall "<partial>"   an answer that starts streaming and never ends

#include "modelstandin.h"

#include <QCoreApplication>
#include <QStringList>
#include <cstdio>

namespace {

using tessary::test::ModelStandin;

// Streamed a word at a time, as a model does.
QStringList pieces(const QString &text)
{
    QStringList words = text.split(QLatin1Char(' '));
    for (qsizetype n = 0; n + 1 < words.size(); ++n)
        words[n] += QLatin1Char(' ');
    return words;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    quint16 port = 0;
    ModelStandin standin;
    QString note;
    for (qsizetype n = 1; n + 1 < arguments.size(); n += 2) {
        const QString &option = arguments[n];
        const QString &value = arguments[n + 1];
        if (option == QLatin1String("--port")) {
            port = quint16(value.toUInt());
        } else if (option == QLatin1String("--text")) {
            standin.enqueue(ModelStandin::streamedText(pieces(value)));
        } else if (option == QLatin1String("--note")) {
            note = value;
        } else if (option == QLatin1String("--command")) {
            standin.enqueue(ModelStandin::shellCommand(value, QStringLiteral("нужно для задания"), note));
            note.clear();
        } else if (option == QLatin1String("--stall")) {
            standin.enqueue(ModelStandin::stalledText(pieces(value)));
        } else {
            std::fprintf(stderr, "model-standin: unknown option %s\n", qPrintable(option));
            return 2;
        }
    }
    if (!standin.listen(port)) {
        std::fprintf(stderr, "model-standin: cannot listen on port %u\n", unsigned(port));
        return 1;
    }
    std::printf("listening %u\n", unsigned(standin.port()));
    std::fflush(stdout);
    return app.exec();
}
