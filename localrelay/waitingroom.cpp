#include "localrelay/waitingroom.h"

#include "localrelay/resetcloser.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace tessary::localrelay {

WaitingRoom::~WaitingRoom()
{
    for (auto &[user, queue] : _waiting) {
        for (const Waiting &each : queue)
            refuse(each.handle);
    }
}

// A user whose share of the room is full has its oldest connection give way to the new
// one. A room full in all makes place for a user that waits less than the one that waits
// most: that one's oldest connection goes, so that many waiting connections of one user
// never keep another user's out.
bool WaitingRoom::hold(const QString &user, qintptr handle)
{
    if (_bounds.perUser <= 0 || _bounds.total <= 0) {
        refuse(handle);
        return false;
    }
    const auto found = _waiting.find(user);
    const int mine = found == _waiting.end() ? 0 : int(found->second.size());
    if (mine >= _bounds.perUser) {
        closeOldest(found->second);
    } else if (_total >= _bounds.total) {
        const auto most = std::max_element(_waiting.begin(), _waiting.end(),
                                           [](const auto &a, const auto &b) { return a.second.size() < b.second.size(); });
        if (most == _waiting.end() || int(most->second.size()) <= mine + 1) {
            refuse(handle);
            return false;
        }
        closeOldest(most->second);
    }
    Waiting waiting{handle, {}};
    waiting.since.start();
    _waiting[user].push_back(waiting);
    ++_total;
    return true;
}

// A queue emptied here stays in the map: the connection that made room takes its place.
void WaitingRoom::closeOldest(std::deque<Waiting> &queue)
{
    refuse(queue.front().handle);
    queue.pop_front();
    --_total;
}

qintptr WaitingRoom::take(const QString &user)
{
    const auto found = _waiting.find(user);
    if (found == _waiting.end())
        return -1;
    const qintptr handle = found->second.back().handle;
    found->second.pop_back();
    --_total;
    if (found->second.empty())
        _waiting.erase(found);
    return handle;
}

bool WaitingRoom::waits(const QString &user)
{
    const auto found = _waiting.find(user);
    if (found == _waiting.end())
        return false;
    std::deque<Waiting> &queue = found->second;
    while (!queue.empty() && left(queue.back().handle)) {
        if (_closer)
            _closer->close(queue.back().handle);
        else
            ::close(int(queue.back().handle));
        queue.pop_back();
        --_total;
    }
    if (!queue.empty())
        return true;
    _waiting.erase(found);
    return false;
}

// The sender closed its end (or it was reset): what is left to read ends there. One that
// sent something and then closed still counts as there: its request is read as usual.
bool WaitingRoom::left(qintptr handle)
{
    char byte = 0;
    const ssize_t got = ::recv(int(handle), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

std::vector<QString> WaitingRoom::users() const
{
    std::vector<QString> all;
    all.reserve(_waiting.size());
    for (const auto &[user, queue] : _waiting)
        all.push_back(user);
    return all;
}

void WaitingRoom::expire()
{
    for (auto it = _waiting.begin(); it != _waiting.end();) {
        std::deque<Waiting> &queue = it->second;
        while (!queue.empty() && queue.front().since.elapsed() > _bounds.patienceMs) {
            refuse(queue.front().handle);
            queue.pop_front();
            --_total;
        }
        it = queue.empty() ? _waiting.erase(it) : std::next(it);
    }
}

void WaitingRoom::refuse(qintptr handle)
{
    if (_closer)
        _closer->reset(handle);
    else
        ResetCloser::resetNow(handle);
}

} // namespace tessary::localrelay
