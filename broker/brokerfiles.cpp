/*
 * Reads, replaces and checks the broker's state files and the folder that holds them. A missing
 * file is an ordinary answer from readFile, while other failures leave as a runtime_error naming
 * the path. Writing works on a sibling in the same folder, so that the final rename swaps old
 * content for new in one step and a reader sees one or the other whole.
 */
#include "brokerfiles.h"

#include "common/regularfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace broker {

namespace {

std::runtime_error systemError(const std::string &what, const std::string &path)
{
    return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

std::string parentOf(const std::string &path)
{
    // "/state/keys" gives "/state", "/keys" gives "/" and a bare "keys" gives ".", so the result
    // can be opened as a folder in each case.
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

} // namespace

std::optional<std::string> readFile(const std::string &path, long long maxBytes)
{
    tessary::RegularFileRead file = tessary::readRegularFile(path, maxBytes);
    using Outcome = tessary::RegularFileRead::Outcome;
    switch (file.outcome) {
    case Outcome::Read:
        return std::move(file.bytes);
    case Outcome::Missing:
        return std::nullopt;
    case Outcome::Link:
        throw std::runtime_error("refusing state file " + path + ": it is a symbolic link");
    case Outcome::NotRegular:
        throw std::runtime_error("refusing state file " + path + ": not a regular file");
    case Outcome::TooLarge:
        throw std::runtime_error("refusing state file " + path + ": larger than " + std::to_string(maxBytes) + " bytes");
    case Outcome::Failed:
        break;
    }
    // systemError takes its reason from errno, so the error number carried in the outcome is put
    // back there first.
    errno = file.error;
    throw systemError("cannot read", path);
}

void writePrivateFile(const std::string &path, const std::string &bytes)
{
    const std::string temporary = path + ".tmp";
    ::unlink(temporary.c_str());
    // O_EXCL refuses a name that already exists, a link included, which is why a leftover from an
    // interrupted write is unlinked first.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw systemError("cannot create", temporary);
    size_t written = 0;
    // write may take fewer bytes than offered, so each turn goes on from what is already written.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            ::unlink(temporary.c_str());
            throw systemError("cannot write", temporary);
        }
        written += size_t(n);
    }
    // The umask may have narrowed the mode given to open. The data is flushed before the rename,
    // or a power cut could leave the final name on incomplete content.
    if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw systemError("cannot flush", temporary);
    }
    ::close(fd);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw systemError("cannot rename over", path);
    }
    const int dir = ::open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

void ensurePrivateDirectory(const std::string &path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno != ENOENT)
            throw systemError("cannot inspect", path);
        // EEXIST means that someone made the path since the first look; the second lstat then lets
        // the tests below judge what is there.
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            throw systemError("cannot create", path);
        if (::lstat(path.c_str(), &info) != 0)
            throw systemError("cannot inspect", path);
    }
    if (!S_ISDIR(info.st_mode))
        throw std::runtime_error("not a plain folder: " + path);
    if (info.st_uid != ::geteuid())
        throw std::runtime_error("folder belongs to another user: " + path);
    if (::chmod(path.c_str(), 0700) != 0)
        throw systemError("cannot protect", path);
}

bool isRegularFile(const std::string &path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace broker
