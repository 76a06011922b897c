#pragma once

#include <QString>
#include <optional>

namespace tessary::localrelay {

// Which user of this computer holds the client end of a loopback connection: the owner of
// the socket whose local port is the peer's and whose remote port is the relay's, as the
// kernel lists it in /proc/net/tcp and /proc/net/tcp6. Every local user connects from
// 127.0.0.1, so this is the only "source" that tells one of them from another.
struct PeerUser
{
    // The user id, or none when the connection is no longer listed.
    static std::optional<uint> of(quint16 peerPort, quint16 relayPort);
    // "user:<uid>", or "unknown" (all such callers share one account of attempts).
    static QString source(quint16 peerPort, quint16 relayPort);
    // The same from the text of one of those tables (for tests).
    static std::optional<uint> find(const QByteArray &table, quint16 peerPort, quint16 relayPort);
};

} // namespace tessary::localrelay
