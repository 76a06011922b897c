#pragma once

#include <QtGlobal>
#include <functional>

namespace tessary::localrelay {

// Gives the memory a load used back to the system once the load is gone.
// The allocator keeps the pages of freed buffers that lie between blocks still in use (only
// the heap's free top goes back by itself), so that after a load the relay would hold
// most of what the load took. Returning them walks the whole heap: it is done once, when
// the connections fall to half of their peak or less and enough lies unused, or at the
// next look after the relay let go of large things it knows of (views of hosts that left).
// That look comes after the closed channels are gone as well, whose buffers would
// otherwise be freed only after the memory went back, and stay.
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

    // So much let go of since the last return is worth one.
    static constexpr qint64 kFreedWorthReturning = 4LL * 1024 * 1024;

    // The relay let go of about `bytes`; it goes back at the next look.
    void freed(qint64 bytes);

    // Told now and then how many connections are open; true when it gave memory back.
    bool observe(int open);

private:
    Heap _heap;
    int _peak = 0;
    qint64 _freed = 0;
};

} // namespace tessary::localrelay
