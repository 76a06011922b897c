#pragma once

#include <QString>
#include <QCoroTask>

namespace tessary {

// SHA-256 of files that may be far larger than we want in memory (the agent binary is
// over a hundred megabytes): the bytes are read in chunks and the event loop gets a turn
// between chunks, so a window stays responsive while a runtime is being verified.
class FileDigest
{
public:
    // Lowercase hex SHA-256 of everything readable from the open descriptor, from its
    // current position to its end. The descriptor stays owned by the caller and must stay
    // open until the task ends. Throws Failure(readMessage) on a read error.
    static QCoro::Task<QString> sha256Hex(int fd, QString readMessage);

    // The same in one go, for files small enough to hash while the loop waits (received
    // transfers); the empty text when the file cannot be read.
    static QString sha256HexOfFile(const QString &path);

    static constexpr qint64 chunkSize = 1 << 20;
};

} // namespace tessary
