#include "localrelay/peeruser.h"

#include <QFile>

namespace tessary::localrelay {
namespace {

// The port of an "ADDRESS:PORT" column (hexadecimal), or -1.
int portOf(const QByteArray &column)
{
    const qsizetype colon = column.lastIndexOf(':');
    bool ok = false;
    const int port = colon < 0 ? -1 : column.mid(colon + 1).toInt(&ok, 16);
    return ok ? port : -1;
}

} // namespace

std::optional<uint> PeerUser::find(const QByteArray &table, quint16 peerPort, quint16 relayPort)
{
    const QList<QByteArray> lines = table.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> columns = lines[i].simplified().split(' ');
        if (columns.size() < 8)
            continue;
        if (portOf(columns[1]) != peerPort || portOf(columns[2]) != relayPort)
            continue;
        bool ok = false;
        const uint uid = columns[7].toUInt(&ok);
        if (ok)
            return uid;
    }
    return std::nullopt;
}

std::optional<uint> PeerUser::of(quint16 peerPort, quint16 relayPort)
{
    if (peerPort == 0 || relayPort == 0)
        return std::nullopt;
    for (const char *path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(path));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        if (const std::optional<uint> found = find(file.readAll(), peerPort, relayPort))
            return found;
    }
    return std::nullopt;
}

QString PeerUser::source(quint16 peerPort, quint16 relayPort)
{
    const std::optional<uint> uid = of(peerPort, relayPort);
    return uid ? QStringLiteral("user:%1").arg(*uid) : QStringLiteral("unknown");
}

} // namespace tessary::localrelay
