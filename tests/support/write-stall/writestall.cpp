// Preloaded into a program under test: its first write() to a file whose name starts with
// WRITE_STALL_NAME creates the file WRITE_STALL_MARKER and never returns. The test sees
// the marker and kills the program in the middle of that write, as a power cut or an
// out-of-memory kill would. Every other write goes to the C library unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using WriteFunction = ssize_t (*)(int, const void *, size_t);

bool namesTheStalledFile(int fd)
{
    const char *wanted = std::getenv("WRITE_STALL_NAME");
    if (!wanted || !*wanted)
        return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0)
        return false;
    target[length] = '\0';
    const char *slash = std::strrchr(target, '/');
    const char *name = slash ? slash + 1 : target;
    return std::strncmp(name, wanted, std::strlen(wanted)) == 0;
}

[[noreturn]] void stallForEver()
{
    if (const char *marker = std::getenv("WRITE_STALL_MARKER")) {
        const int fd = ::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
    }
    for (;;)
        ::pause();
}

} // namespace

extern "C" ssize_t write(int fd, const void *buffer, size_t count)
{
    static const auto real = reinterpret_cast<WriteFunction>(::dlsym(RTLD_NEXT, "write"));
    const int saved = errno;
    if (namesTheStalledFile(fd))
        stallForEver();
    errno = saved;
    return real(fd, buffer, count);
}
