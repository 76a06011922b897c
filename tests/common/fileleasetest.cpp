// The lease several programs share: shares stand side by side, a share and a sole holder
// exclude each other, and a look at the lease sees every holder without taking anything
// itself, so a watcher never makes a holder fail.
#include "common/filelease.h"
#include "tempdir.h"

#include <QFile>
#include <gtest/gtest.h>

using tessary::FileLease;
using tessary::test::TempDir;

TEST(FileLease, SharesStandSideBySideAndALookTakesNothing)
{
    TempDir dir;
    const QString path = dir.file(QStringLiteral("users.lock"));
    EXPECT_FALSE(FileLease::held(path)) << "nobody holds a new lease";

    FileLease studio;
    FileLease console;
    ASSERT_TRUE(studio.share(path));
    ASSERT_TRUE(console.share(path));
    EXPECT_TRUE(FileLease::held(path));
    FileLease starter;
    EXPECT_FALSE(starter.takeAlone(path)) << "a share keeps a sole holder out";

    // A look opens and closes the file: the holders' shares outlast it (classic record
    // locks of this process would all have gone with that close).
    EXPECT_TRUE(FileLease::held(path));
    EXPECT_FALSE(starter.takeAlone(path)) << "the look took the shares away";
    FileLease third;
    EXPECT_TRUE(third.share(path)) << "the look keeps nobody out";
    third.release();

    studio.release();
    EXPECT_TRUE(FileLease::held(path)) << "the console still holds it";
    console.release();
    EXPECT_FALSE(FileLease::held(path)) << "the last share let go";

    ASSERT_TRUE(starter.takeAlone(path));
    FileLease second;
    EXPECT_FALSE(second.takeAlone(path)) << "one starter at a time";
    EXPECT_FALSE(second.share(path));
    starter.release();
    EXPECT_TRUE(second.takeAlone(path));
}

TEST(FileLease, ALinkOrAFolderIsNoLease)
{
    TempDir dir;
    ASSERT_TRUE(QFile::link(dir.file(QStringLiteral("elsewhere")), dir.file(QStringLiteral("linked.lock"))));
    dir.write(QStringLiteral("folder.lock/inside"), "");
    for (const QString &name : {QStringLiteral("linked.lock"), QStringLiteral("folder.lock")}) {
        FileLease lease;
        EXPECT_FALSE(lease.share(dir.file(name))) << name.toStdString();
        EXPECT_FALSE(FileLease::held(dir.file(name))) << name.toStdString();
    }
    EXPECT_FALSE(QFile::exists(dir.file(QStringLiteral("elsewhere")))) << "nothing was made through the link";
}
