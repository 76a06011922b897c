#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QtGlobal>
#include <deque>
#include <map>
#include <vector>

namespace tessary::localrelay {

class ResetCloser;

// Accepted connections that wait, unread, for their user's turn: a user of this computer
// that already holds its share of connections that said nothing has its new ones kept
// here instead of set up (no TLS, no reading), and they are set up newest first once that
// user has room again: the newest is the one its sender most likely still waits for, while
// the oldest may long have been given up. A connection that waits costs the relay a
// descriptor, and its sender, which waits for its TLS answer, opens no other connection
// meanwhile. The room is bounded per user and in all: a user's oldest gives way to its
// newest, and what waited too long is closed with a reset.
class WaitingRoom
{
public:
    struct Bounds
    {
        int perUser = 256;
        int total = 4096;
        qint64 patienceMs = 10000;
    };

    WaitingRoom() = default;
    explicit WaitingRoom(Bounds bounds)
        : _bounds(bounds)
    {
    }
    ~WaitingRoom();
    WaitingRoom(const WaitingRoom &) = delete;
    WaitingRoom &operator=(const WaitingRoom &) = delete;

    void setBounds(Bounds bounds) { _bounds = bounds; }
    // Where the descriptors it turns away are closed (else where they are turned away); it
    // must outlive the room.
    void setCloser(ResetCloser *closer) { _closer = closer; }
    // Keeps the descriptor for `user`; false (and the descriptor closed) when there is no room.
    bool hold(const QString &user, qintptr handle);
    // The user's newest connection, taken out; -1 when none waits.
    qintptr take(const QString &user);
    // Whether a connection of the user waits whose sender is still there: the newest ones
    // whose senders left (a crowd that gave up) are closed first, so that none of them is
    // set up, nor takes the place of a connection that is still used.
    bool waits(const QString &user);
    // The users that have connections waiting.
    std::vector<QString> users() const;
    int total() const { return _total; }
    // Closes the connections that waited past the patience.
    void expire();

private:
    struct Waiting
    {
        qintptr handle;
        QElapsedTimer since;
    };
    void closeOldest(std::deque<Waiting> &queue);
    // Closes the descriptor with a reset: nothing of it stays in the kernel's tables.
    void refuse(qintptr handle);
    static bool left(qintptr handle);

    Bounds _bounds;
    ResetCloser *_closer = nullptr;
    std::map<QString, std::deque<Waiting>> _waiting;
    int _total = 0;
};

} // namespace tessary::localrelay
