#pragma once

#include "common/json.h"

#include <QByteArrayView>

namespace tessary::localrelay {

// What a JSON text costs in memory once parsed, from the text alone, before it is parsed:
// every value the parser makes holds a slot in its parent and, for an object, an array or
// a string, a block of its own, so that "[{},{},…]" costs many times its bytes. The
// figure is an upper estimate, so that what is bounded by it stays within its bound.
struct JsonCost
{
    // The most a host's frame may cost parsed; a larger one is never parsed.
    static constexpr qint64 kLargestFrame = 80LL * 1024 * 1024;

    static qint64 ofText(QByteArrayView text);
    // The same counted on values already parsed (as deep as the relay lets a text nest).
    static qint64 of(const Json &value);
};

} // namespace tessary::localrelay
