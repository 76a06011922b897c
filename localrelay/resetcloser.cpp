#include "localrelay/resetcloser.h"

#include <algorithm>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessary::localrelay {

ResetCloser::ResetCloser(int bound)
    : _bound(std::size_t(std::max(1, bound)))
{
    _thread = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "relay-closer");
        run();
    });
}

ResetCloser::~ResetCloser()
{
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_one();
    _thread.join();
}

void ResetCloser::resetNow(qintptr handle)
{
    closeNow(int(handle), true);
}

void ResetCloser::closeNow(int handle, bool reset)
{
    if (reset) {
        const linger now{1, 0};
        ::setsockopt(handle, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    ::close(handle);
}

// The thread is woken only when it sleeps: waking it costs the relay's thread about as
// much as the close it hands over.
void ResetCloser::hand(qintptr handle, bool reset)
{
    bool wake = false;
    {
        std::lock_guard lock(_mutex);
        if (_queued.size() < _bound && !_stopping) {
            wake = _asleep;
            _asleep = false;
            _queued.emplace_back(int(handle), reset);
            handle = -1;
        }
    }
    if (handle >= 0)
        closeNow(int(handle), reset);
    else if (wake)
        _wake.notify_one();
}

// After each round the thread lets a little while pass before it looks again, so that a
// crowd's descriptors are taken in rounds instead of each with a wake of its own.
void ResetCloser::run()
{
    std::vector<std::pair<int, bool>> taken;
    for (;;) {
        {
            std::unique_lock lock(_mutex);
            if (_queued.empty() && !_stopping) {
                _asleep = true;
                _wake.wait(lock, [this] { return _stopping || !_queued.empty(); });
                _asleep = false;
            }
            if (_queued.empty())
                return;
            taken.swap(_queued);
        }
        for (const auto &[handle, reset] : taken)
            closeNow(handle, reset);
        taken.clear();
        std::this_thread::sleep_for(kPause);
    }
}

} // namespace tessary::localrelay
