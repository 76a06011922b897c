#pragma once

#include "scopedenv.h"

#include <ctime>
#include <optional>

namespace tessary::test {

// The computer's time zone for one scope: the screens write local times, and a test reads
// them in a zone it names. The C library reads "TZ" only when told to, on the way in and
// on the way out.
class ScopedZone
{
public:
    explicit ScopedZone(const QByteArray &zone)
        : _zone(std::in_place, "TZ", zone)
    {
        ::tzset();
    }
    ~ScopedZone()
    {
        _zone.reset();
        ::tzset();
    }
    ScopedZone(const ScopedZone &) = delete;
    ScopedZone &operator=(const ScopedZone &) = delete;

private:
    std::optional<ScopedEnv> _zone;
};

} // namespace tessary::test
