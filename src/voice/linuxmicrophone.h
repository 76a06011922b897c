#pragma once

#include "common/json.h"

#include <QString>

namespace tessary {

// The capture source a recording uses, from the sound server's list of sources (the
// JSON array of "pactl --format=json list sources") and its default source's name
// (empty: none). Monitors of outputs are never chosen; the default source wins, else
// the first unmuted connected one, else the first unmuted one, else the first one. A
// muted choice fails rather than falling back, so the person learns to switch it on.
Json selectLinuxMicrophone(const Json &sources, const QString &defaultName);

} // namespace tessary
