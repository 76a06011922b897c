/*
 * Computes SHA-256 as lowercase hex in two ways: a coroutine over an open descriptor that reads
 * chunk by chunk and yields in between, and a blocking call that takes a path. The first reports
 * trouble by throwing, the second returns an empty text when the file cannot be opened.
 */
#include "common/filedigest.h"

#include <QCryptographicHash>
#include <QFile>

#include "common/failure.h"

#include <QCoroTimer>
#include <QByteArray>

#include <cerrno>
#include <chrono>
#include <memory>
#include <openssl/evp.h>
#include <unistd.h>

namespace tessary {

namespace {

// Lets the context be freed when the coroutine ends by an exception as well as by a result.
struct DigestContextFree
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

// One chunk into `buffer`; 0 at the end, -1 on a read error.
qint64 readChunk(int fd, QByteArray &buffer)
{
    for (;;) {
        const ssize_t count = ::read(fd, buffer.data(), size_t(buffer.size()));
        // A signal that interrupts the read is no error, so the read is simply tried again.
        if (count < 0 && errno == EINTR)
            continue;
        return count;
    }
}

} // namespace

QCoro::Task<QString> FileDigest::sha256Hex(int fd, QString readMessage)
{
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw Failure(QStringLiteral("Не удалось вычислить SHA-256"));
    QByteArray buffer(int(chunkSize), Qt::Uninitialized);
    for (;;) {
        const qint64 count = readChunk(fd, buffer);
        if (count < 0)
            throw Failure(readMessage);
        if (count == 0)
            break;
        if (EVP_DigestUpdate(context.get(), buffer.constData(), size_t(count)) != 1)
            throw Failure(QStringLiteral("Не удалось вычислить SHA-256"));
        // A zero sleep returns to the event loop once. Only full chunks yield: 2.5 MiB read as two
        // full chunks and a half yields twice. A short read is not taken as the end; only a read
        // of 0 is.
        if (count == chunkSize)
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    }
    QByteArray digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), reinterpret_cast<unsigned char *>(digest.data()), &length) != 1)
        throw Failure(QStringLiteral("Не удалось вычислить SHA-256"));
    // The buffer has room for the largest digest, 64 bytes; cutting it to the 32 written keeps
    // trailing zeros out of the hex text.
    digest.resize(int(length));
    co_return QString::fromLatin1(digest.toHex());
}

QString FileDigest::sha256HexOfFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace tessary
