// The runtime package that the build lays out beside the executable from the pinned
// agent: it must pass its own verification and start, and a changed byte must stop it.

#include "agent/codexbridge.h"
#include "agent/codexlocator.h"
#include "agent/rpcfailure.h"
#include "agent/runtimeverifier.h"
#include "common/failure.h"

#include "offlinecodexhome.h"
#include "runsync.h"
#include "tempdir.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <unistd.h>

using namespace tessary;
using tessary::test::OfflineCodexHome;
using tessary::test::runSync;
using tessary::test::TempDir;

namespace {

const QString kPackage = QStringLiteral(TESSARY_BUNDLED_RUNTIME);

// A second package made of hard links to the assembled one, so it costs no copy; the file
// that a test changes is copied first so the original stays intact.
void linkPackage(const QString &to, const QString &copiedFile)
{
    QDirIterator it(kPackage, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString from = it.next();
        const QString rel = QDir(kPackage).relativeFilePath(from);
        const QString target = to + QLatin1Char('/') + rel;
        QDir().mkpath(QFileInfo(target).absolutePath());
        if (rel == copiedFile) {
            ASSERT_TRUE(QFile::copy(from, target));
        } else {
            ASSERT_EQ(::link(QFile::encodeName(from).constData(), QFile::encodeName(target).constData()), 0);
        }
    }
}

} // namespace

TEST(BundledRuntime, AssembledPackagePassesVerificationAndStarts)
{
    ASSERT_TRUE(QFileInfo::exists(kPackage + "/package.json"))
        << "the build did not assemble the runtime package; run `make` so the pinned agent is installed";
    const QString entry = runSync(verifyCodexPackage(kPackage));
    EXPECT_EQ(entry, kPackage + "/codex");

    OfflineCodexHome home;
    qputenv("CODEX_HOME", home.path().toUtf8());
    TempDir work;
    CodexBridge bridge;
    runSync(bridge.start(entry, work.path()));
    const Json account = runSync(bridge.request("account/read", Json{{"refreshToken", false}}));
    EXPECT_TRUE(account["account"].is_null());
    bridge.close();
}

TEST(BundledRuntime, OneChangedByteStopsTheSearchWithThePackageText)
{
    TempDir program;
    const QString copy = program.file("data/codex-runtime");
    linkPackage(copy, QStringLiteral("codex-package.json"));
    EXPECT_EQ(runSync(findBundledCodex(program.path())), copy + "/codex");

    QFile changed(copy + "/codex-package.json");
    ASSERT_TRUE(changed.open(QIODevice::ReadWrite));
    QByteArray bytes = changed.readAll();
    bytes[0] = bytes[0] == '{' ? '[' : '{';
    changed.seek(0);
    changed.write(bytes);
    changed.close();

    EXPECT_THROW(runSync(findBundledCodex(program.path())), Failure);

    // The search does not fall back to an agent on PATH after a damaged package.
    CodexSearch search;
    search.executableDirectory = program.path();
    search.environment.insert("PATH", QFileInfo(OfflineCodexHome::codexExecutable()).absolutePath());
    try {
        runSync(findCodex(search));
        FAIL() << "a damaged package was passed over";
    } catch (const RpcFailure &failure) {
        EXPECT_EQ(failure.message(), codexPackageDamagedText());
    }
}
