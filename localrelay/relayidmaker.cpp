/*
 * Appends newly drawn random text to a prefix, keeping nothing between calls.
 */
#include "localrelay/relayidmaker.h"

#include "common/crypto.h"

namespace tessary::localrelay {

std::string RelayIdMaker::make(const char *prefix)
{
    return std::string(prefix) + deviceRandom(kRandomBytes).toStdString();
}

} // namespace tessary::localrelay
