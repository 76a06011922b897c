#include "common/processmark.h"

#include <QFile>
#include <QRegularExpression>
#include <unistd.h>

namespace tessary {

quint64 ProcessMark::startTime(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // "pid (name) state ppid …": the name may hold spaces and brackets, so the fields are
    // counted from after its last ")". The start time is the 22nd field, the 20th after it.
    const QByteArray line = stat.read(4096);
    const qsizetype closing = line.lastIndexOf(')');
    if (closing < 0)
        return 0;
    const QList<QByteArray> fields = line.mid(closing + 2).split(' ');
    if (fields.size() < 20)
        return 0;
    bool ok = false;
    const quint64 start = fields[19].toULongLong(&ok);
    return ok ? start : 0;
}

QString ProcessMark::self()
{
    static const QString mark = QStringLiteral("%1.%2").arg(::getpid()).arg(startTime(::getpid()));
    return mark;
}

bool ProcessMark::isAlive(const QString &mark)
{
    static const QRegularExpression form(QStringLiteral("\\A([1-9][0-9]{0,9})\\.([1-9][0-9]{0,19})\\z"));
    const QRegularExpressionMatch match = form.match(mark);
    if (!match.hasMatch())
        return false;
    bool pidOk = false;
    bool startOk = false;
    const qint64 pid = match.captured(1).toLongLong(&pidOk);
    const quint64 start = match.captured(2).toULongLong(&startOk);
    return pidOk && startOk && startTime(pid) == start;
}

} // namespace tessary
