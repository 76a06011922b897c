#include "userslices.h"

#include <QDir>
#include <QFile>
#include <fcntl.h>
#include <unistd.h>

namespace tessary::test {

namespace {

// Where a cpu controller can be given groups: the first hierarchy (cgroup v1) mounts it
// on its own, the unified one (v2) lists it among the top's controllers.
QString cpuHierarchy(QString &why)
{
    if (QFile::exists(QStringLiteral("/sys/fs/cgroup/cpu/cpu.shares")))
        return QStringLiteral("/sys/fs/cgroup/cpu");
    QFile controllers(QStringLiteral("/sys/fs/cgroup/cgroup.controllers"));
    if (controllers.open(QIODevice::ReadOnly) && controllers.readAll().split(' ').contains("cpu"))
        return QStringLiteral("/sys/fs/cgroup");
    why = QStringLiteral("this kernel offers no cpu controller here");
    return {};
}

bool writeTo(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

} // namespace

UserSlices::UserSlices(bool wanted)
    : _root(wanted ? cpuHierarchy(_why) : QString())
{
    if (!wanted)
        _why = QStringLiteral("not asked for (the argument \"slices\" asks for a processor group a user)");
    if (_root.isEmpty())
        return;
    // Unified: the controller must be handed down to the groups made under the top.
    if (_root == QStringLiteral("/sys/fs/cgroup") && !writeTo(_root + QStringLiteral("/cgroup.subtree_control"), "+cpu")) {
        _why = QStringLiteral("the cpu controller could not be handed to new groups");
        return;
    }
    _available = ::geteuid() == 0;
    if (!_available)
        _why = QStringLiteral("only root may make processor groups");
}

// Back to the top and the slices gone: a group can be removed only once nothing is in it,
// so this runs after every program of the bench ended.
UserSlices::~UserSlices()
{
    if (_entered)
        writeTo(_root + QStringLiteral("/cgroup.procs"), QByteArray::number(::getpid()));
    for (const auto &[name, folder] : _made)
        QDir().rmdir(folder);
}

QString UserSlices::make(const QString &name)
{
    if (const auto found = _made.find(name); found != _made.end())
        return found->second;
    const QString folder = _root + QStringLiteral("/tessary-bench-") + name;
    if (!QDir().mkpath(folder))
        return {};
    _made[name] = folder;
    return folder;
}

bool UserSlices::enterOwners()
{
    if (!_available)
        return false;
    const QString folder = make(QStringLiteral("owner"));
    _entered = !folder.isEmpty() && writeTo(folder + QStringLiteral("/cgroup.procs"), QByteArray::number(::getpid()));
    if (!_entered)
        _why = QStringLiteral("the bench could not enter the owner's group");
    return _entered;
}

QByteArray UserSlices::procsFor(uid_t uid)
{
    if (!_available)
        return {};
    const QString folder = make(QStringLiteral("user-%1").arg(uid));
    return folder.isEmpty() ? QByteArray() : (folder + QStringLiteral("/cgroup.procs")).toLocal8Bit();
}

void UserSlices::join(const QByteArray &procs)
{
    if (procs.isEmpty())
        return;
    const int file = ::open(procs.constData(), O_WRONLY | O_CLOEXEC);
    if (file < 0)
        return;
    char digits[24];
    int at = int(sizeof digits);
    for (pid_t pid = ::getpid(); pid > 0 || at == int(sizeof digits); pid /= 10)
        digits[--at] = char('0' + pid % 10);
    [[maybe_unused]] const ssize_t written = ::write(file, digits + at, sizeof digits - std::size_t(at));
    ::close(file);
}

} // namespace tessary::test
