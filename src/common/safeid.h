#pragma once

#include "common/json.h"

#include <QString>

namespace tessary {

// Whether an id that came from outside (a relay's job, a device, a command) is 1 to 128
// ASCII letters, digits, "_" or "-": such an id can be written into a file name, a path
// or an instruction for the agent without changing what they say.
bool isSafeId(const QString &id);
bool isSafeId(const Json &id);

inline constexpr int kSafeIdLength = 128;

// A device's (or a network's) id as the relay and the pairing give them: 1 to 100 of the
// same characters.
bool isDeviceId(const QString &id);
inline constexpr int kDeviceIdLength = 100;

} // namespace tessary
