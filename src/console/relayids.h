#pragma once

#include "common/failurekinds.h"

#include <QString>

namespace tessary {

// An id that came from a relay answer or a file on disk and is about to become a segment of
// a relay path. Only plain ids pass: a "/", "?", "%" or a dot segment could make the path
// name another resource, or slip a command past the rule that signs it.
class RelayIds
{
public:
    enum class Kind { Host, Conversation, Job };

    static bool safe(const QString &id);
    // The id itself, or a FormatFailure (an `UnsafeRelayId`) that says which id was refused.
    static QString segment(const QString &id, Kind kind);
};

// Refused before anything was sent.
class UnsafeRelayId : public FormatFailure
{
public:
    using FormatFailure::FormatFailure;
};

} // namespace tessary
