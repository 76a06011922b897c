/*
 * Reads one file whole into memory and reports how that ended as an outcome. It opens first and
 * judges the descriptor afterwards, so type, size and bytes belong to the same file even if the
 * name changes hands meanwhile. Bytes are handed back with the outcome Read alone; the other ways
 * out leave them empty.
 */
#include "common/regularfile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary {

RegularFileRead readRegularFile(const std::string &path, long long maxBytes)
{
    RegularFileRead result;
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        result.error = errno;
        // O_NOFOLLOW makes open give ELOOP when the last name is a link; links among the folders
        // above it are still followed.
        result.outcome = errno == ENOENT ? RegularFileRead::Outcome::Missing
            : errno == ELOOP             ? RegularFileRead::Outcome::Link
                                         : RegularFileRead::Outcome::Failed;
        return result;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        result.outcome = RegularFileRead::Outcome::NotRegular;
        return result;
    }
    if (info.st_size > maxBytes) {
        ::close(fd);
        result.outcome = RegularFileRead::Outcome::TooLarge;
        return result;
    }
    result.bytes.reserve(size_t(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            // errno is saved before close, which may overwrite it.
            result.error = errno;
            ::close(fd);
            result.bytes.clear();
            result.outcome = RegularFileRead::Outcome::Failed;
            return result;
        }
        if (count == 0)
            break;
        // The size seen by fstat can be outdated. With a limit of 100 and 100 bytes held, one more
        // byte makes 101 and ends the read.
        if (static_cast<long long>(result.bytes.size()) + count > maxBytes) {
            ::close(fd);
            result.bytes.clear();
            result.outcome = RegularFileRead::Outcome::TooLarge;
            return result;
        }
        result.bytes.append(buffer, size_t(count));
    }
    ::close(fd);
    result.outcome = RegularFileRead::Outcome::Read;
    return result;
}

} // namespace tessary
