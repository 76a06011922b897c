#pragma once

#include "common/failure.h"

#include <QString>

namespace tessary {

// The scope of one console pairing: the relay endpoint, the console's network and its own
// device. A change of any of them makes every pairing step in flight stale.
struct PairingContext
{
    QString base;
    QString network;
    QString device;

    bool operator==(const PairingContext &other) const
    {
        return base == other.base && network == other.network && device == other.device;
    }
    bool operator!=(const PairingContext &other) const { return !(*this == other); }
};

// The relay refused the pairing for good; retrying or scanning again will not help.
class PairingBlocked : public Failure
{
public:
    using Failure::Failure;
};

} // namespace tessary
