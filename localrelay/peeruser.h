#pragma once

#include <QHostAddress>
#include <QString>
#include <optional>

namespace tessary::localrelay {

// Which user of this computer holds the client end of a loopback connection: the owner of
// the socket whose local end is the peer's and whose remote end is the relay's, as the
// kernel knows it (asked for that one socket; where the kernel answers no such question,
// found in the tables /proc/net/tcp and /proc/net/tcp6). Every local user connects from
// the loopback, so this is the only "source" that tells one of them from another.
struct PeerUser
{
    // The user id, or none when the connection is no longer known.
    static std::optional<uint> of(const QHostAddress &peer, quint16 peerPort, const QHostAddress &relay, quint16 relayPort);
    // The same for a connection from 127.0.0.1 to 127.0.0.1.
    static std::optional<uint> of(quint16 peerPort, quint16 relayPort);
    // "user:<uid>", or "unknown" (all such callers share one account of attempts).
    static QString source(const QHostAddress &peer, quint16 peerPort, const QHostAddress &relay, quint16 relayPort);
    static QString source(quint16 peerPort, quint16 relayPort);
    // The same from the text of one of those tables.
    static std::optional<uint> find(const QByteArray &table, quint16 peerPort, quint16 relayPort);

private:
    struct Lookup
    {
        bool answered = false;   // false: the kernel could not be asked
        std::optional<uint> uid;
    };
    static Lookup ask(const QHostAddress &peer, quint16 peerPort, const QHostAddress &relay, quint16 relayPort);
};

} // namespace tessary::localrelay
