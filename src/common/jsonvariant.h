#pragma once

#include "common/json.h"

#include <QVariant>

namespace tessary {

// The value as QML reads it: objects become QVariantMap, arrays QVariantList, null an
// invalid QVariant. Integers stay integers.
QVariant jsonToVariant(const Json &value);

} // namespace tessary
