#pragma once

#include <QElapsedTimer>
#include <QString>
#include <map>

namespace tessary::localrelay {

// How much parsing the hosts' frames may cost the relay's thread, per user of this
// computer: what a frame would cost parsed (JsonCost) is taken from a bucket of the user's
// that fills again at a steady rate, so that one user's channels sending large snapshots
// again and again never take the thread from the others; a frame that finds its user's
// bucket empty is not parsed.
class FrameRate
{
public:
    static constexpr qint64 kPerSecond = 48LL * 1024 * 1024;
    static constexpr qint64 kBurst = 192LL * 1024 * 1024;

    FrameRate() { _clock.start(); }

    // Takes `cost` from the user's bucket when it holds that much; false otherwise.
    bool take(const QString &user, qint64 cost);

private:
    struct Bucket
    {
        qint64 held = kBurst;
        qint64 at = 0;   // milliseconds of `_clock` when it was last filled
    };
    QElapsedTimer _clock;
    std::map<QString, Bucket> _buckets;
};

} // namespace tessary::localrelay
