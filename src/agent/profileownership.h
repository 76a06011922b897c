#pragma once

#include <QString>
#include <memory>

namespace tessary {

// One owner per profile: an exclusive advisory lock on the directory's "host-owner.lock",
// held from `acquire` until `close` or the end of the process (the system drops it then).
class ProfileOwnership
{
public:
    // Creates the directory when missing, resolves its links and takes the lock without
    // waiting. Throws Failure when the lock file is a link or another process holds it.
    static std::unique_ptr<ProfileOwnership> acquire(const QString &directory);

    ~ProfileOwnership();
    ProfileOwnership(const ProfileOwnership &) = delete;
    ProfileOwnership &operator=(const ProfileOwnership &) = delete;

    // The locked directory with its symbolic links resolved; every profile file lives here.
    QString directory() const { return _directory; }
    bool isLocked() const { return _fd >= 0; }
    void close();

    static QString lockFileName() { return QStringLiteral("host-owner.lock"); }
    static QString busyText();
    static QString linkText();

private:
    ProfileOwnership(int fd, QString directory);

    int _fd = -1;
    QString _directory;
};

} // namespace tessary
