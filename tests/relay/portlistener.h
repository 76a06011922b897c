#pragma once

// Which process listens on a TCP port of this computer, as the kernel lists it: for tests
// that kill a server they did not start themselves.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <unistd.h>

namespace tessary::test {

// The process that listens on the port, found as the kernel lists it.
inline qint64 listenerOf(quint16 port)
{
    const QByteArray suffix = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    QByteArray inode;
    for (const char *path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile table(QString::fromLatin1(path));
        if (!table.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : table.readAll().split('\n')) {
            const QList<QByteArray> columns = line.simplified().split(' ');
            // State 0A: listening.
            if (columns.size() > 9 && columns[3] == "0A" && columns[1].endsWith(suffix))
                inode = columns[9];
        }
    }
    if (inode.isEmpty())
        return -1;
    const QByteArray wanted = "socket:[" + inode + "]";
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (pid.toLongLong() <= 0)
            continue;
        const QString fds = QStringLiteral("/proc/") + pid + QStringLiteral("/fd");
        for (const QString &fd : QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            char target[128] = {};
            const ssize_t length = ::readlink(QFile::encodeName(fds + QLatin1Char('/') + fd).constData(), target, sizeof target - 1);
            if (length > 0 && QByteArray(target, int(length)) == wanted)
                return pid.toLongLong();
        }
    }
    return -1;
}

} // namespace tessary::test
