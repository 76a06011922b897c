// How long the window waits while a file is attached: the studio composer copies a 25 MiB
// file (the largest it takes) under the profile, flushing it to the disk, while a timer
// ticking every millisecond stands for the window's own work. The longest gap between two
// ticks is what a person would feel as a stalled window; it is set against the whole copy.
// The bench copies into the folder given as its argument (a real disk shows the flush),
// else into a temporary folder.

#include "common/failure.h"
#include "studio/desktopattachments.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

using namespace tessary;

namespace {

constexpr qint64 kSize = DesktopAttachments::maxSize;
constexpr int kRounds = 5;

struct Round
{
    double copySeconds = 0;
    double longestStallSeconds = 0;
    QString failure;
};

QCoro::Task<> copyOnce(QString profile, QString source, Round *round)
{
    QElapsedTimer clock;
    QElapsedTimer sinceTick;
    qint64 longest = 0;
    QTimer ticks;
    ticks.setInterval(1);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        longest = std::max(longest, sinceTick.nsecsElapsed());
        sinceTick.restart();
    });
    clock.start();
    sinceTick.start();
    ticks.start();
    try {
        // A local, not a temporary, in the co_await: GCC 12 mishandles those.
        QCoro::Task<ChatAttachment> copying = DesktopAttachments::copy(profile, source, QStringLiteral("большой.bin"));
        co_await copying;
    } catch (const std::exception &error) {
        round->failure = failureText(error);
    }
    ticks.stop();
    round->copySeconds = double(clock.nsecsElapsed()) / 1e9;
    round->longestStallSeconds = double(std::max(longest, sinceTick.nsecsElapsed())) / 1e9;
}

QCoro::Task<> run(QString profile, QString source, std::vector<Round> *rounds)
{
    for (Round &round : *rounds) {
        QCoro::Task<> copying = copyOnce(profile, source, &round);
        co_await copying;
    }
    QCoreApplication::quit();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir temporary(argc > 1 ? QString::fromLocal8Bit(argv[1]) + QStringLiteral("/attachment-bench-XXXXXX")
                                     : QDir::tempPath() + QStringLiteral("/attachment-bench-XXXXXX"));
    const QString profile = temporary.filePath(QStringLiteral("studio"));
    QDir().mkpath(profile);
    const QString source = temporary.filePath(QStringLiteral("source.bin"));
    QFile file(source);
    if (!file.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(source));
        return 1;
    }
    const QByteArray block(1 << 20, 'x');
    for (qint64 written = 0; written < kSize; written += block.size())
        file.write(block.constData(), std::min<qint64>(block.size(), kSize - written));
    file.close();

    std::vector<Round> rounds(kRounds);
    QTimer::singleShot(0, [&] { run(profile, source, &rounds); });
    app.exec();
    std::printf("file: %lld bytes, %d copies into %s\n", kSize, kRounds, qPrintable(temporary.path()));
    for (const Round &round : rounds) {
        if (!round.failure.isEmpty()) {
            std::fprintf(stderr, "copy failed: %s\n", qPrintable(round.failure));
            return 1;
        }
        std::printf("copy %.3f s, longest window stall %.4f s (%.0f %% of the copy)\n", round.copySeconds,
                    round.longestStallSeconds, 100.0 * round.longestStallSeconds / round.copySeconds);
    }
    return 0;
}
