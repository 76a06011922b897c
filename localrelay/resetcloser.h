#pragma once

#include <QtGlobal>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tessary::localrelay {

// Accepted descriptors the relay turns away, closed on a thread of its own. Under a crowd
// of connections opened only to be refused, the kernel's work of closing each one (freeing
// the socket, sending its reset) took a fifth of the relay's thread: the thread that also
// reads and answers the owner's requests. The relay's thread now only hands the descriptor
// over. The queue is bounded: past `bound`, a descriptor is closed where it is handed, so
// that a closing thread slowed by a busy computer never holds more of the relay's
// descriptors than that. A descriptor handed over is the closer's: its number is not
// reused until it is closed.
class ResetCloser
{
public:
    explicit ResetCloser(int bound = 1024);
    // Closes what was handed, then stops.
    ~ResetCloser();
    ResetCloser(const ResetCloser &) = delete;
    ResetCloser &operator=(const ResetCloser &) = delete;

    // Closed with a reset: nothing of it stays in the kernel's tables.
    void reset(qintptr handle) { hand(handle, true); }
    // Closed as usual, for a connection whose sender already left.
    void close(qintptr handle) { hand(handle, false); }

    static void resetNow(qintptr handle);
    static constexpr std::chrono::milliseconds kPause{2};

private:
    void hand(qintptr handle, bool reset);
    void run();
    static void closeNow(int handle, bool reset);

    const std::size_t _bound;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::vector<std::pair<int, bool>> _queued;
    bool _stopping = false;
    bool _asleep = false;
    std::thread _thread;
};

} // namespace tessary::localrelay
