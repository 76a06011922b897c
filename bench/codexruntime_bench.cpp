// Verifies an agent runtime package laid out from the pinned npm install and prints how
// long a verification takes and the longest the event loop waited meanwhile.
// Usage: codexruntime_bench <npm install folder> <scratch folder on the same disk> [rounds]

#include "agent/runtimeverifier.h"
#include "common/crypto.h"
#include "common/json.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QCoroTask>
#include <cstdio>
#include <unistd.h>

using namespace tessary;

namespace {

// Hard links keep the bench from copying hundreds of megabytes; a copy when they fail.
bool place(const QString &from, const QString &to)
{
    // Neither a link nor a copy creates missing folders. Neither replaces an existing file either,
    // so two sources that map to one target make this return false.
    QDir().mkpath(QFileInfo(to).absolutePath());
    if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    return QFile::copy(from, to);
}

QByteArray fileSha256(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return resourceHash(file.readAll()).toLatin1();
}

// The vendor folder flattened: "bin/*" at the top, everything else as it is.
bool assemble(const QString &vendor, const QString &root)
{
    // Lays the package out under `root` and builds its manifest alongside, pinning each placed
    // file by hash, size and executable flag. The manifest is written last, as package.json, and
    // does not list itself.
    Json manifest = Json::object();
    manifest["schema"] = 1;
    manifest["kind"] = "velmiran-codex-runtime";
    manifest["platform"] = "linux";
    manifest["architecture"] = toStd(nativeArchitecture());
    manifest["entrypoint"] = "codex";
    manifest["version"] = "bench";
    manifest["files"] = Json::object();
    QDirIterator it(vendor, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString from = it.next();
        QString key = QDir(vendor).relativeFilePath(from);
        // "bin/codex" becomes "codex", which is the name the manifest's entrypoint uses.
        if (key.startsWith(QLatin1String("bin/")))
            key = key.mid(4);
        if (!place(from, root + QLatin1Char('/') + key))
            return false;
        Json pin = Json::object();
        pin["sha256"] = fileSha256(from).toStdString();
        pin["size"] = QFileInfo(from).size();
        pin["executable"] = QFileInfo(from).isExecutable();
        manifest["files"][toStd(key)] = pin;
    }
    // When rg exists only under codex-path, it is placed a second time at the top. The bytes are
    // the same, so its pin is reused without hashing again.
    if (!manifest["files"].contains("rg") && manifest["files"].contains("codex-path/rg")) {
        place(vendor + "/codex-path/rg", root + "/rg");
        manifest["files"]["rg"] = manifest["files"]["codex-path/rg"];
    }
    if (!manifest["files"].contains("codex-package.json")) {
        // Two levels above the vendor folder is the npm package's own folder, whose package.json
        // is stored under another name because the manifest takes that one.
        QFile::copy(vendor + "/../../package.json", root + "/codex-package.json");
        Json pin = Json::object();
        pin["sha256"] = fileSha256(root + "/codex-package.json").toStdString();
        pin["size"] = QFileInfo(root + "/codex-package.json").size();
        pin["executable"] = false;
        manifest["files"]["codex-package.json"] = pin;
    }
    QFile out(root + "/package.json");
    return out.open(QIODevice::WriteOnly) && out.write(compactJsonBytes(manifest)) > 0;
}

// Verifies the package `rounds` times in a row while a 1 ms timer runs on the same event loop.
// Whatever holds the loop up delays the next tick, so the longest gap between ticks shows the
// longest wait.
QCoro::Task<> run(QString root, int rounds)
{
    qint64 longestGap = 0;
    QElapsedTimer sinceTick;
    sinceTick.start();
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        // restart() returns the milliseconds since the previous tick and begins the next gap: a
        // loop held for 40 ms shows up as a gap of about 40, an idle one as about 1.
        longestGap = std::max(longestGap, sinceTick.restart());
    });
    ticker.start(1);
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        try {
            co_await verifyCodexPackage(root);
            std::printf("round %d: verified in %lld ms\n", round + 1, qint64(timer.elapsed()));
        } catch (const std::exception &error) {
            // A refusal is printed with its reason and the next round still runs; the exit code
            // stays the same.
            std::printf("round %d: refused (%s)\n", round + 1, error.what());
        }
    }
    std::printf("longest event-loop wait while verifying: %lld ms\n", longestGap);
    QCoreApplication::quit();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Unbuffered, so each round's line appears at once even when the output goes to a pipe or a
    // file.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc < 3) {
        std::printf("usage: codexruntime_bench <npm install folder> <scratch folder> [rounds]\n");
        return 2;
    }
    const QString install = QFileInfo(QString::fromLocal8Bit(argv[1])).canonicalFilePath();
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    const QString vendor = install + "/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl";
    // Removed with its contents when main returns. Where files were hard-linked, only the extra
    // names go and the install keeps its own.
    QTemporaryDir scratch(QFileInfo(QString::fromLocal8Bit(argv[2])).absoluteFilePath() + "/codexruntime-bench-XXXXXX");
    const QString root = QFileInfo(scratch.path()).canonicalFilePath() + "/codex-runtime";
    if (!QFileInfo(vendor).isDir() || !assemble(vendor, root)) {
        std::printf("no npm install of the agent at %s\n", qPrintable(install));
        return 1;
    }
    // Sums the sizes by name, so a file linked in two places counts twice. The shift by 20 below
    // turns bytes into MiB.
    qint64 bytes = 0;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        bytes += QFileInfo(it.next()).size();
    std::printf("package: %lld MB\n", bytes >> 20);
    // Declared outside the lambda so that the task outlives the timer callback and is held until
    // exec() returns.
    QCoro::Task<> task;
    QTimer::singleShot(0, &app, [&] { task = run(root, rounds); });
    return app.exec();
}
