/*
 * Checks how PinnedFile tells a regular file with the recorded SHA-256 digest from look-alikes:
 * other content, symbolic links, a fifo, a folder, a missing path. PinnedFolder lays them out
 * afresh for each test, which then calls matches, isHexDigest or openRegular on them.
 */
#include "common/crypto.h"
#include "common/json.h"
#include "common/pinnedfile.h"
#include "runsync.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tessary;
using tessary::test::runSync;
using tessary::test::TempDir;

namespace {

const QByteArray content = QByteArrayLiteral("voice model bytes");

Json digestOf(const QByteArray &bytes)
{
    return Json(toStd(resourceHash(bytes)));
}

// A folder holding the pinned file and every kind of thing that must not pass for it.
struct PinnedFolder
{
    PinnedFolder()
    {
        dir.write("model", content);
        dir.write("other", QByteArrayLiteral("changed bytes"));
        // This link and the one named linked lead to the right bytes, so following either would
        // give a matching digest.
        QFile::link(dir.file("model"), dir.file("link"));
        QDir(dir.path()).mkdir("real");
        dir.write("real/model", content);
        QFile::link(dir.file("real"), dir.file("linked"));
        ::mkfifo(QFile::encodeName(dir.file("fifo")).constData(), 0600);
    }
    TempDir dir;
};

} // namespace

TEST(PinnedFile, MatchesOnlyTheRegularFileWithTheRecordedDigest)
{
    PinnedFolder folder;
    const Json digest = digestOf(content);
    struct Case
    {
        const char *name;
        Json expected;
        bool matches;
    };
    // linked/model is itself a regular file; just the folder on the way is a link, and that is
    // enough to refuse it. The fifo has no writer, so a plain blocking open would hang here.
    const std::vector<Case> cases = {
        {"model", digest, true},
        {"real/model", digest, true},
        {"other", digest, false},
        {"link", digest, false},
        {"linked/model", digest, false},
        {"fifo", digest, false},
        {"real", digest, false},
        {"missing", digest, false},
    };
    for (const Case &c : cases) {
        const bool matched = runSync(PinnedFile::matches(folder.dir.file(c.name), c.expected, "read"));
        EXPECT_EQ(matched, c.matches) << c.name;
    }
}

TEST(PinnedFile, RefusesADigestOfTheWrongForm)
{
    PinnedFolder folder;
    const QString hex = resourceHash(content);
    const std::vector<Json> malformed = {
        Json(toStd(hex.toUpper())),
        Json(toStd(hex.left(63))),
        Json(toStd(hex + QStringLiteral("\n"))),
        Json(toStd(hex + QStringLiteral("0"))),
        Json(),
        Json(42),
    };
    // The file holds the right bytes, so each refusal comes from the expected value: upper case, a
    // wrong length, a trailing newline, null, or a number.
    for (const Json &expected : malformed) {
        EXPECT_FALSE(PinnedFile::isHexDigest(expected)) << expected.dump();
        EXPECT_FALSE(runSync(PinnedFile::matches(folder.dir.file("model"), expected, "read"))) << expected.dump();
    }
    EXPECT_TRUE(PinnedFile::isHexDigest(Json(toStd(hex))));
}

TEST(PinnedFile, OpensTheFileItselfAndReportsItsStatus)
{
    PinnedFolder folder;
    struct stat info {};
    // On success the caller owns the descriptor and must close it; the read below also needs its
    // offset still at the start.
    const int fd = PinnedFile::openRegular(folder.dir.file("model"), &info);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(info.st_size, content.size());
    QByteArray bytes(content.size(), Qt::Uninitialized);
    EXPECT_EQ(::read(fd, bytes.data(), size_t(bytes.size())), content.size());
    EXPECT_EQ(bytes, content);
    ::close(fd);
    for (const char *refused : {"link", "fifo", "real", "missing"})
        EXPECT_EQ(PinnedFile::openRegular(folder.dir.file(refused)), -1) << refused;
}
