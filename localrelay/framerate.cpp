#include "localrelay/framerate.h"

#include <algorithm>

namespace tessary::localrelay {

bool FrameRate::take(const QString &user, qint64 cost)
{
    const qint64 now = _clock.elapsed();
    auto found = _buckets.find(user);
    if (found == _buckets.end())
        found = _buckets.emplace(user, Bucket{kBurst, now}).first;
    Bucket &bucket = found->second;
    bucket.held = std::min(kBurst, bucket.held + (now - bucket.at) * kPerSecond / 1000);
    bucket.at = now;
    if (bucket.held < cost)
        return false;
    bucket.held -= cost;
    // A full bucket says nothing the next frame would not: users come and go.
    if (_buckets.size() > 4096)
        std::erase_if(_buckets, [](const auto &entry) { return entry.second.held >= kBurst; });
    return true;
}

} // namespace tessary::localrelay
