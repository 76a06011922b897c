/*
 * Checks StateFile, which reads and writes small state files, against real files, links, fifos and
 * modes in a TempDir. Replacing goes through a sibling named after the target plus .tmp, while
 * rewriting in place keeps the same file; both are tested for what they leave behind when they
 * refuse. Reads take a size limit, and keepBackup sorts an existing file into a backup or a
 * damaged copy. Helpers turn failures into text and stop calls that would hang.
 */
#include "common/failure.h"
#include "common/json.h"
#include "common/statefile.h"
#include "runsync.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace tessary;
using tessary::test::TempDir;
using tessary::test::runSync;

namespace {
// Handed to the reads and writes as the text for a refused link, so a test can tell that refusal
// from other failures.
const QString kLink = QStringLiteral("ссылка запрещена");

// Follows links and keeps the nine permission bits. A failed stat leaves info zeroed, so the
// result is 0, which matches none of the modes expected here.
int modeOf(const QString &path)
{
    struct stat info {};
    ::stat(QFile::encodeName(path).constData(), &info);
    return int(info.st_mode & 0777);
}

void makeFifo(const QString &path)
{
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
}

// A call that would wait for ever ends the test program instead of the whole run's time.
class HangWatch
{
public:
    // By default SIGALRM ends the process, here after 10 seconds. A process has one alarm, so a
    // nested watch would replace the outer one and cancel it on leaving.
    HangWatch() { ::alarm(10); }
    ~HangWatch() { ::alarm(0); }
};

// Files are made as a program usually makes them: readable by others unless it says not.
class UsualUmask
{
public:
    // The mask belongs to the whole process, so the old one is put back afterwards. With 022 a
    // file asked for as 0666 becomes 0644.
    UsualUmask() : _old(::umask(022)) {}
    ~UsualUmask() { ::umask(_old); }

private:
    mode_t _old;
};

// Catches Failure alone; another exception goes on to the test framework and fails the test. A
// call that succeeds gives a text that matches no expected message.
QString failureOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const Failure &failure) {
        return failure.message();
    }
    return QStringLiteral("(no failure)");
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
    // replace uses this very name for its temporary, so it has to get rid of the half-written text
    // and keep none of it.
    dir.write("state.json.tmp", "{\"half");
    auto read = StateFile::read(dir.file("state.json"), kLink, StateFile::KiB);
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
    EXPECT_THROW(StateFile::read(dir.file("state.json"), kLink, StateFile::KiB), Failure);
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
    // Following the dangling link while creating the temporary would have made its target.
    EXPECT_FALSE(dir.exists("missing"));
}

TEST(StateFile, ReadOfMissingFileIsEmpty)
{
    TempDir dir;
    EXPECT_FALSE(StateFile::read(dir.file("none.json"), kLink, StateFile::KiB).has_value());
}

TEST(StateFile, KeepBackupChoosesBackupOrDamagedByContent)
{
    TempDir dir;
    dir.write("environment.json", "{\"schema\":2}");
    StateFile::keepBackup(dir.file("environment.json"), dir.file("environment.backup.json"),
                          dir.file("environment.damaged.json"), StateFile::KiB);
    EXPECT_EQ(dir.read("environment.backup.json"), "{\"schema\":2}");
    EXPECT_FALSE(dir.exists("environment.damaged.json"));

    dir.write("environment.json", "not json");
    // The text no longer parses, so it goes to the damaged copy, and the good backup from the
    // first call stays.
    StateFile::keepBackup(dir.file("environment.json"), dir.file("environment.backup.json"),
                          dir.file("environment.damaged.json"), StateFile::KiB);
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
    // The stub folder goes in front, so a chmod looked up by name finds it while other programs
    // still resolve. The environment is process-wide, hence the restore after the call.
    qputenv("PATH", dir.file("bin").toUtf8() + ":" + oldPath);
    try {
        runSync(StateFile::replacePrivate(dir.file("session.json"), "{\"new\":1}", kLink,
                                          QStringLiteral("Не удалось защитить сессию")));
        ADD_FAILURE() << "the save succeeded";
    } catch (const Failure &failure) {
        EXPECT_EQ(failure.message(), QStringLiteral("Не удалось защитить сессию"));
    }
    qputenv("PATH", oldPath);
    // Protection has to come before the new file takes the old one's place: in the other order,
    // this failure would have cost the old session.
    EXPECT_EQ(dir.read("session.json"), "{\"old\":1}");
}

TEST(StateFile, RewriteInPlaceKeepsTheSameFile)
{
    TempDir dir;
    dir.write("node-turn.json", "{\"schema\":1,\"pending\":false}\n");
    struct stat before {};
    ::stat(QFile::encodeName(dir.file("node-turn.json")).constData(), &before);
    // The new text is shorter than the old, so without truncation the tail of the old one would
    // follow the two new bytes.
    StateFile::rewriteInPlace(dir.file("node-turn.json"), "{}", kLink);
    struct stat after {};
    ::stat(QFile::encodeName(dir.file("node-turn.json")).constData(), &after);
    // An equal inode shows that no other file was renamed over this one.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(dir.read("node-turn.json"), "{}");
}

TEST(StateFile, ReadRefusesAnythingButARegularFileWithoutWaiting)
{
    TempDir dir;
    makeFifo(dir.file("fifo.json"));
    ASSERT_TRUE(QDir().mkpath(dir.file("folder.json")));
    const struct
    {
        QString path;
    } cases[] = {{dir.file("fifo.json")}, {dir.file("folder.json")}, {QStringLiteral("/dev/null")}};
    for (const auto &c : cases) {
        // A new watch per case gives each read its own 10 seconds; a blocking open of the fifo,
        // which has no writer, would use them up.
        HangWatch watch;
        EXPECT_EQ(failureOf([&] { StateFile::read(c.path, kLink, StateFile::KiB); }),
                  QStringLiteral("Не удалось прочитать файл %1: это не обычный файл").arg(c.path));
    }
}

TEST(StateFile, ReadHoldsEveryFileToItsLimit)
{
    TempDir dir;
    dir.write("exact.json", QByteArray(2048, 'x'));
    dir.write("over.json", QByteArray(2049, 'x'));
    dir.write("big.json", QByteArray(StateFile::MiB + 1, 'x'));
    // The limit is inclusive: 2048 bytes pass and 2049 fail. The message gives the limit in larger
    // units, 2048 / 1024 = 2 КБ.
    const auto exact = StateFile::read(dir.file("exact.json"), kLink, 2048);
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->size(), 2048);
    EXPECT_EQ(failureOf([&] { StateFile::read(dir.file("over.json"), kLink, 2048); }),
              QStringLiteral("Не удалось прочитать файл %1: он больше допустимых 2 КБ").arg(dir.file("over.json")));
    EXPECT_EQ(failureOf([&] { StateFile::read(dir.file("big.json"), kLink, StateFile::MiB); }),
              QStringLiteral("Не удалось прочитать файл %1: он больше допустимых 1 МБ").arg(dir.file("big.json")));
    EXPECT_EQ(dir.read("over.json").size(), 2049) << "a refused file stays as it was";
}

TEST(StateFile, WritesRefuseAFifoWithoutWaitingAndSendNothingIntoIt)
{
    TempDir dir;
    makeFifo(dir.file("status.json"));
    // replace opens the temporary, not state.json, so the fifo must sit at that name for replace
    // to meet it, and the message names it too.
    makeFifo(dir.file("state.json.tmp"));
    {
        // No reader: the open itself would wait.
        HangWatch watch;
        EXPECT_EQ(failureOf([&] { StateFile::rewriteInPlace(dir.file("status.json"), "{}", kLink); }),
                  QStringLiteral("Не удалось записать файл %1: на его месте не обычный файл").arg(dir.file("status.json")));
        EXPECT_EQ(failureOf([&] { StateFile::replace(dir.file("state.json"), "{}", kLink); }),
                  QStringLiteral("Не удалось записать файл %1: на его месте не обычный файл").arg(dir.file("state.json.tmp")));
    }
    // With a reader the open succeeds; the type check still keeps the bytes out of the pipe.
    const int reader = ::open(QFile::encodeName(dir.file("status.json")).constData(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    {
        HangWatch watch;
        EXPECT_THROW(StateFile::rewriteOwnerOnly(dir.file("status.json"), "{\"secret\":1}", kLink), Failure);
    }
    char buffer[16];
    // A non-blocking read gives 0 when no writer is open and -1 when one is but nothing was sent;
    // a positive count would mean bytes got through.
    EXPECT_LE(::read(reader, buffer, sizeof buffer), 0);
    ::close(reader);
    EXPECT_FALSE(dir.exists("state.json"));
}

TEST(StateFile, OwnerOnlyWritesAreMode600WhateverWasThereBefore)
{
    UsualUmask umask;
    TempDir dir;
    StateFile::replace(dir.file("shared.json"), "{}", kLink);
    EXPECT_EQ(modeOf(dir.file("shared.json")), 0644) << "shared files keep the usual mode";

    StateFile::replaceOwnerOnly(dir.file("fresh.json"), "{\"a\":1}", kLink);
    EXPECT_EQ(modeOf(dir.file("fresh.json")), 0600);
    // An older version left these readable by others, and a temporary sibling as well.
    for (const char *name : {"old.json", "old.json.tmp", "journal.json"}) {
        dir.write(name, "{}");
        ::chmod(QFile::encodeName(dir.file(name)).constData(), 0644);
    }
    // The mode passed to open counts only for a file it creates, so the leftover 0644 temporary
    // would otherwise hand its mode to old.json through the rename.
    StateFile::replaceOwnerOnly(dir.file("old.json"), "{\"b\":2}", kLink);
    EXPECT_EQ(modeOf(dir.file("old.json")), 0600);
    EXPECT_EQ(dir.read("old.json"), "{\"b\":2}");
    StateFile::rewriteOwnerOnly(dir.file("journal.json"), "{\"c\":3}", kLink);
    EXPECT_EQ(modeOf(dir.file("journal.json")), 0600);
    EXPECT_EQ(dir.read("journal.json"), "{\"c\":3}");

    // The copies hold what the file held: owner-only too.
    dir.write("environment.json", "{\"schema\":2}");
    StateFile::keepBackup(dir.file("environment.json"), dir.file("environment.backup.json"),
                          dir.file("environment.damaged.json"), StateFile::KiB);
    EXPECT_EQ(modeOf(dir.file("environment.backup.json")), 0600);
}

TEST(StateFile, KeepBackupMovesAFileOverItsLimitAsideWhole)
{
    TempDir dir;
    // Valid JSON about four times the 1 KiB limit: by content alone it would count as a backup, so
    // the size must decide.
    const QByteArray huge = "{\"schema\":2,\"pad\":\"" + QByteArray(4096, 'x') + "\"}";
    dir.write("environment.json", huge);
    dir.write("environment.backup.json", "{\"earlier\":1}");
    StateFile::keepBackup(dir.file("environment.json"), dir.file("environment.backup.json"),
                          dir.file("environment.damaged.json"), StateFile::KiB);
    // Compared with the full text, so a copy cut at the limit would fail.
    EXPECT_EQ(dir.read("environment.damaged.json"), huge);
    EXPECT_FALSE(dir.exists("environment.json"));
    EXPECT_EQ(dir.read("environment.backup.json"), "{\"earlier\":1}");
}
