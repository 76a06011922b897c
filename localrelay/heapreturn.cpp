#include "localrelay/heapreturn.h"

#include <algorithm>
#include <malloc.h>

namespace tessary::localrelay {

HeapReturn::HeapReturn()
    : HeapReturn(Heap{[] { return qint64(::mallinfo2().fordblks); }, [] { ::malloc_trim(0); }})
{
}

HeapReturn::HeapReturn(Heap heap)
    : _heap(std::move(heap))
{
}

void HeapReturn::freed(qint64 bytes)
{
    _freed += std::max<qint64>(bytes, 0);
}

bool HeapReturn::observe(int open)
{
    _peak = std::max(_peak, open);
    if (_freed >= kFreedWorthReturning) {
        _freed = 0;
        _peak = open;
        _heap.release();
        return true;
    }
    if (_peak - open < kCrowd || open > _peak / 2)
        return false;
    // The next fall is measured from here: a crowd that comes back and goes again is
    // another one.
    _peak = open;
    if (_heap.unused() < kWorthReturning)
        return false;
    _freed = 0;
    _heap.release();
    return true;
}

} // namespace tessary::localrelay
