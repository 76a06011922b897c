#include "common/failure.h"
#include "common/json.h"
#include "common/statefile.h"
#include "runsync.h"
#include "tempdir.h"

#include <QFile>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tessary;
using tessary::test::TempDir;
using tessary::test::runSync;

namespace {
const QString kLink = QStringLiteral("ссылка запрещена");

int modeOf(const QString &path)
{
    struct stat info {};
    ::stat(QFile::encodeName(path).constData(), &info);
    return int(info.st_mode & 0777);
}
} // namespace

TEST(StateFile, ReplaceWritesWholeFileAndLeavesNoTemporary)
{
    TempDir dir;
    dir.write("state.json", "{\"old\":true}");
    StateFile::replace(dir.file("state.json"), "{\"new\":true}", kLink);
    EXPECT_EQ(dir.read("state.json"), "{\"new\":true}");
    EXPECT_FALSE(dir.exists("state.json.tmp"));
}

TEST(StateFile, LeftoverTemporaryNeverReplacesTheGoodFile)
{
    // The shape a crash between write and rename leaves behind.
    TempDir dir;
    dir.write("state.json", "{\"good\":1}");
    dir.write("state.json.tmp", "{\"half");
    auto read = StateFile::read(dir.file("state.json"), kLink);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, "{\"good\":1}");
    StateFile::replace(dir.file("state.json"), "{\"good\":2}", kLink);
    EXPECT_EQ(dir.read("state.json"), "{\"good\":2}");
    EXPECT_FALSE(dir.exists("state.json.tmp"));
}

TEST(StateFile, SymbolicLinksAreRefusedWithoutFollowing)
{
    TempDir dir;
    dir.write("target.json", "{\"secret\":1}");
    QFile::link(dir.file("target.json"), dir.file("state.json"));
    EXPECT_TRUE(StateFile::isSymlink(dir.file("state.json")));
    EXPECT_THROW(StateFile::read(dir.file("state.json"), kLink), Failure);
    try {
        StateFile::replace(dir.file("state.json"), "{}", kLink);
        FAIL() << "a link was written through";
    } catch (const Failure &failure) {
        EXPECT_EQ(failure.message(), kLink);
    }
    EXPECT_THROW(StateFile::rewriteInPlace(dir.file("state.json"), "{}", kLink), Failure);
    EXPECT_EQ(dir.read("target.json"), "{\"secret\":1}");

    // A dangling link is refused as well, and a link at the temporary sibling too.
    QFile::link(dir.file("missing"), dir.file("other.json.tmp"));
    EXPECT_THROW(StateFile::replace(dir.file("other.json"), "{}", kLink), Failure);
    EXPECT_FALSE(dir.exists("missing"));
}

TEST(StateFile, ReadOfMissingFileIsEmpty)
{
    TempDir dir;
    EXPECT_FALSE(StateFile::read(dir.file("none.json"), kLink).has_value());
}

TEST(StateFile, KeepBackupChoosesBackupOrDamagedByContent)
{
    TempDir dir;
    dir.write("environment.json", "{\"schema\":2}");
    StateFile::keepBackup(dir.file("environment.json"), dir.file("environment.backup.json"),
                          dir.file("environment.damaged.json"));
    EXPECT_EQ(dir.read("environment.backup.json"), "{\"schema\":2}");
    EXPECT_FALSE(dir.exists("environment.damaged.json"));

    dir.write("environment.json", "not json");
    StateFile::keepBackup(dir.file("environment.json"), dir.file("environment.backup.json"),
                          dir.file("environment.damaged.json"));
    EXPECT_EQ(dir.read("environment.damaged.json"), "not json");
    EXPECT_EQ(dir.read("environment.backup.json"), "{\"schema\":2}");
}

TEST(StateFile, PrivateReplaceIsOwnerOnly)
{
    TempDir dir;
    runSync(StateFile::replacePrivate(dir.file("session.json"), "{\"token\":\"x\"}", kLink,
                                      QStringLiteral("Не удалось защитить сессию")));
    EXPECT_EQ(dir.read("session.json"), "{\"token\":\"x\"}");
    EXPECT_EQ(modeOf(dir.file("session.json")), 0600);
    EXPECT_FALSE(dir.exists("session.json.tmp"));
}

TEST(StateFile, FailedChmodFailsThePrivateSaveAndKeepsTheOldFile)
{
    TempDir dir;
    dir.write("session.json", "{\"old\":1}");
    // A "chmod" that always fails, first on PATH.
    dir.write("bin/chmod", "#!/bin/sh\nexit 1\n");
    ::chmod(QFile::encodeName(dir.file("bin/chmod")).constData(), 0755);
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", dir.file("bin").toUtf8() + ":" + oldPath);
    try {
        runSync(StateFile::replacePrivate(dir.file("session.json"), "{\"new\":1}", kLink,
                                          QStringLiteral("Не удалось защитить сессию")));
        ADD_FAILURE() << "the save succeeded";
    } catch (const Failure &failure) {
        EXPECT_EQ(failure.message(), QStringLiteral("Не удалось защитить сессию"));
    }
    qputenv("PATH", oldPath);
    EXPECT_EQ(dir.read("session.json"), "{\"old\":1}");
}

TEST(StateFile, RewriteInPlaceKeepsTheSameFile)
{
    TempDir dir;
    dir.write("node-turn.json", "{\"schema\":1,\"pending\":false}\n");
    struct stat before {};
    ::stat(QFile::encodeName(dir.file("node-turn.json")).constData(), &before);
    StateFile::rewriteInPlace(dir.file("node-turn.json"), "{}", kLink);
    struct stat after {};
    ::stat(QFile::encodeName(dir.file("node-turn.json")).constData(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(dir.read("node-turn.json"), "{}");
}
