#pragma once

#include <string>

namespace tessary::localrelay {

// The ids this relay hands out (jobs, resource jobs, archives, uploads): a prefix and 128
// random bits as unpadded base64url. A counter kept in memory would start again at one
// after a restart, and a host that rightly refuses an id it has already taken would then
// drop real work; random ids never repeat, whatever the relay kept.
class RelayIdMaker
{
public:
    static std::string make(const char *prefix);

    static constexpr int kRandomBytes = 16;
};

} // namespace tessary::localrelay
