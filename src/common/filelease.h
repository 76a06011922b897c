#pragma once

#include <QString>

namespace tessary {

// A lock on a file that several programs of this user can share at once, for as long as
// each needs what the file stands for (this computer's relay, while it uses it). The lock
// belongs to the open file, not to the process's other descriptors, and the system lets
// it go the moment its program ends, however it ends, a `kill -9` included: no holder can
// outlive its program. The descriptor is closed on exec, so a program started meanwhile
// holds nothing. Nothing here ever waits for another holder.
class FileLease
{
public:
    FileLease() = default;
    ~FileLease();
    FileLease(const FileLease &) = delete;
    FileLease &operator=(const FileLease &) = delete;

    // A share of the lease beside any others; false when the file cannot be opened (a
    // link, a folder, no such folder) or somebody holds it alone.
    bool share(const QString &path);
    // The lease alone; false when anybody holds a share of it or it alone, or the file
    // cannot be opened.
    bool takeAlone(const QString &path);
    void release();
    bool holding() const { return _fd >= 0; }

    // Whether any program holds the lease at `path` in any way; false when the file cannot
    // be opened. Asks without taking anything.
    static bool held(const QString &path);

private:
    bool take(const QString &path, short type);

    int _fd = -1;
};

} // namespace tessary
