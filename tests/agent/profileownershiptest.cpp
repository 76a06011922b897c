/*
 * Checks that a profile folder has one owner at a time, both between processes and within one.
 * ProfileOwnership is taken directly in the test process, while Holder runs a helper program that
 * tries for the same folder and reports through its first output line and its exit code. The
 * helper lives until its input is closed, so a test decides when the lock is given up. The
 * remaining tests cover how the folder is resolved and what may stand in place of the lock file.
 */
#include "agent/profileownership.h"
#include "common/failure.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

using namespace tessary;
using tessary::test::TempDir;

namespace {

const QString kHolder = QStringLiteral(TESSARY_TEST_BINARY_DIR "/tests/support/lock-holder/lock-holder");

// A real second process that tries the same lock through the same class.
class Holder
{
public:
    explicit Holder(const QString &directory)
    {
        _process.setProgram(kHolder);
        _process.setArguments({directory});
        _process.start();
    }
    ~Holder()
    {
        release();
    }
    // The first line the holder printed: "locked" or the refusal text.
    QString firstLine()
    {
        // Leaves the loop on a full line or on the end of the process, so a helper that exits
        // without printing gives an empty string.
        while (!_process.canReadLine() && _process.state() != QProcess::NotRunning)
            _process.waitForReadyRead(5000);
        return QString::fromUtf8(_process.readLine()).trimmed();
    }
    // Can be called again after the helper has ended: it then just returns the exit code, which is
    // why the destructor may call it every time.
    int release()
    {
        if (_process.state() == QProcess::NotRunning)
            return _process.exitCode();
        // The end of its input is the helper's signal to finish.
        _process.closeWriteChannel();
        if (!_process.waitForFinished(10000))
            _process.kill();
        return _process.exitCode();
    }

private:
    QProcess _process;
};

// An empty result means the lock was obtained; the returned ownership is dropped at once. Only
// Failure is caught, so any other exception still fails the test.
QString acquireFailure(const QString &directory)
{
    try {
        ProfileOwnership::acquire(directory);
    } catch (const Failure &failure) {
        return failure.message();
    }
    return {};
}

} // namespace

TEST(ProfileOwnership, SecondProcessIsRefusedWithTheProfileTextUntilTheFirstEnds)
{
    TempDir dir;
    const QString profile = dir.file("data/studio");
    auto ownership = ProfileOwnership::acquire(profile);
    ASSERT_TRUE(ownership->isLocked());

    Holder refused(profile);
    EXPECT_EQ(refused.firstLine(), ProfileOwnership::busyText());
    EXPECT_EQ(refused.release(), 3);

    // The first owner must let go before the next helper starts, or that one would be refused as
    // well.
    ownership->close();
    Holder holder(profile);
    ASSERT_EQ(holder.firstLine(), QStringLiteral("locked"));
    EXPECT_EQ(acquireFailure(profile), ProfileOwnership::busyText());
    EXPECT_EQ(holder.release(), 0);

    // The holder's end releases its lock without any explicit unlock.
    auto again = ProfileOwnership::acquire(profile);
    EXPECT_TRUE(again->isLocked());
}

TEST(ProfileOwnership, TheBusyTextIsExact)
{
    EXPECT_EQ(ProfileOwnership::busyText(),
              QStringLiteral("Этот профиль уже открыт другим окном или фоновым узлом. Используйте пульт; второй агент не запущен."));
}

TEST(ProfileOwnership, DirectoryIsCreatedAndResolvedThroughLinks)
{
    TempDir dir;
    QDir().mkpath(dir.file("real"));
    ASSERT_TRUE(QFile::link(dir.file("real"), dir.file("alias")));
    auto ownership = ProfileOwnership::acquire(dir.file("alias/studio"));
    // Computed after the acquire on purpose: canonicalPath() is empty for a folder that does not
    // exist, and studio is created only by the acquire.
    const QString expected = QDir(dir.file("real/studio")).canonicalPath();
    EXPECT_EQ(ownership->directory(), expected);
    EXPECT_TRUE(QFile::exists(expected + "/host-owner.lock"));
    // The same profile through its real path is the same lock.
    EXPECT_EQ(acquireFailure(dir.file("real/studio")), ProfileOwnership::busyText());
}

TEST(ProfileOwnership, LockFileThatIsALinkIsRefused)
{
    TempDir dir;
    dir.write("elsewhere", "");
    QDir().mkpath(dir.file("profile"));
    // The target exists and is an ordinary file, so the link itself is the reason for the refusal.
    ASSERT_TRUE(QFile::link(dir.file("elsewhere"), dir.file("profile/host-owner.lock")));
    EXPECT_EQ(acquireFailure(dir.file("profile")), QStringLiteral("Небезопасный файл блокировки профиля"));
    // A dangling link is refused too and never creates its target.
    QFile::remove(dir.file("elsewhere"));
    EXPECT_EQ(acquireFailure(dir.file("profile")), QStringLiteral("Небезопасный файл блокировки профиля"));
    EXPECT_FALSE(QFile::exists(dir.file("elsewhere")));
}

TEST(ProfileOwnership, ExistingLockFileIsNeverTruncated)
{
    TempDir dir;
    dir.write("profile/host-owner.lock", "keep");
    auto ownership = ProfileOwnership::acquire(dir.file("profile"));
    EXPECT_EQ(dir.read("profile/host-owner.lock"), "keep");
}
