#pragma once

#include <QtGlobal>
#include <functional>

namespace tessary::localrelay {

// Gives the memory a crowd of connections used back to the system once the crowd is gone.
// The allocator keeps the pages of freed buffers that lie between blocks still in use (only
// the heap's free top goes back by itself), so that after a load the relay would hold
// most of what the load took. Returning them walks the whole heap: it is done once, when
// the connections fall to half of their peak or less, and only when enough lies unused.
class HeapReturn
{
public:
    // What the heap holds unused (bytes), and giving that back.
    struct Heap
    {
        std::function<qint64()> unused;
        std::function<void()> release;
    };
    // The relay's own heap (glibc's).
    HeapReturn();
    explicit HeapReturn(Heap heap);

    // So many connections fewer than the peak before the fall counts as a crowd gone.
    static constexpr int kCrowd = 32;
    // Less unused than this is not worth a walk of the heap.
    static constexpr qint64 kWorthReturning = 8LL * 1024 * 1024;

    // Told now and then how many connections are open; true when it gave memory back.
    bool observe(int open);

private:
    Heap _heap;
    int _peak = 0;
};

} // namespace tessary::localrelay
