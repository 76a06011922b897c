/*
 * Checks FileDigest::sha256Hex, a coroutine that hashes an open descriptor, against resourceHash
 * over the same bytes in memory. runSync drives each task to its end, while TempDir supplies the
 * files.
 */
#include "common/crypto.h"
#include "common/failure.h"
#include "common/filedigest.h"
#include "runsync.h"
#include "tempdir.h"

#include <QFile>
#include <QTimer>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace tessary;
using tessary::test::TempDir;
using tessary::test::runSync;

namespace {

struct OpenFile
{
    explicit OpenFile(const QString &path)
        : fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC))
    {
    }
    ~OpenFile() { ::close(fd); }
    int fd;
};

QByteArray patterned(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // Without i / 7 the pattern would repeat every 256 bytes. Byte 7 is 917 + 1 = 918, kept as
    // 0x96.
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 7) & 0xff);
    return bytes;
}

} // namespace

TEST(FileDigest, MatchesWholeBufferDigestAcrossChunkBoundaries)
{
    TempDir dir;
    for (qint64 size : {qint64(0), qint64(1), FileDigest::chunkSize, 3 * FileDigest::chunkSize + 7}) {
        const QByteArray bytes = patterned(size);
        dir.write("blob", bytes);
        OpenFile file(dir.file("blob"));
        EXPECT_EQ(runSync(FileDigest::sha256Hex(file.fd, "read")), resourceHash(bytes)) << size;
    }
}

TEST(FileDigest, LetsTheEventLoopRunBetweenChunks)
{
    TempDir dir;
    dir.write("blob", patterned(4 * FileDigest::chunkSize));
    OpenFile file(dir.file("blob"));
    bool timerRan = false;
    bool timerRanBeforeEnd = false;
    // Fires only once control returns to the event loop.
    QTimer::singleShot(0, [&] { timerRan = true; });
    // The pointers come in as parameters because a coroutine copies those into its frame; captures
    // would stay in the temporary lambda, gone before the task runs to its end.
    auto task = [](int fd, bool *ran, bool *before) -> QCoro::Task<QString> {
        const QString digest = co_await FileDigest::sha256Hex(fd, "read");
        *before = *ran;
        co_return digest;
    }(file.fd, &timerRan, &timerRanBeforeEnd);
    runSync(std::move(task));
    EXPECT_TRUE(timerRanBeforeEnd);
}

TEST(FileDigest, ReadErrorThrowsTheGivenMessage)
{
    TempDir dir;
    // A folder opens for reading, but read on it fails, so the error arises inside the hashing
    // itself.
    const int fd = ::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY);
    try {
        runSync(FileDigest::sha256Hex(fd, QStringLiteral("не прочитать")));
        ADD_FAILURE() << "a folder was hashed";
    } catch (const Failure &failure) {
        EXPECT_EQ(failure.message(), "не прочитать");
    }
    ::close(fd);
}
