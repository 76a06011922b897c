#pragma once

#include <QByteArray>
#include <QString>
#include <map>
#include <sys/types.h>

namespace tessary::test {

// The processor groups a desktop gives each user of the computer: logged in, a user's
// programs run in a slice of their own (systemd's user-UID.slice), and the kernel shares
// the processors among the slices, not among the programs. The bench reproduces that with
// a cpu cgroup for the owner (the bench, its client and the relay it starts) and one for
// each other user, so that the other users' own programs spinning on the processors take
// their users' share, as they would on a desktop, and the figures show what the relay
// does with its share. Without them the other users' programs, many of them spinning,
// each weigh as much as the relay's thread. Where the kernel offers no cpu controller to root (a container),
// `available()` is false and the programs share the processors as they come; `why()`
// says so in the bench's output.
class UserSlices
{
public:
    // `wanted`: false leaves every program where it is (`why()` says so).
    explicit UserSlices(bool wanted);
    ~UserSlices();
    UserSlices(const UserSlices &) = delete;
    UserSlices &operator=(const UserSlices &) = delete;

    bool available() const { return _available; }
    const QString &why() const { return _why; }
    // Moves this process (and so what it starts from now on) into the owner's slice.
    bool enterOwners();
    // The file a program started for `uid` writes its process id into to join that user's
    // slice (made on first use); empty when there are no slices.
    QByteArray procsFor(uid_t uid);
    // For QProcess::setChildProcessModifier: joins the slice of `procs` (from procsFor);
    // only what may run between fork and exec.
    static void join(const QByteArray &procs);

private:
    QString make(const QString &name);

    QString _root;   // the cpu hierarchy's top, where the slices are made
    bool _available = false;
    QString _why;
    std::map<QString, QString> _made;   // slice name -> its folder
    bool _entered = false;
};

} // namespace tessary::test
