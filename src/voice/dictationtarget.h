#pragma once

#include "common/json.h"

#include <QCoroTask>
#include <chrono>

namespace tessary {

class NetworkLink;

// The trusted computer of the person's network that recognises a dictation for a desktop
// without a speech service of its own: the first host of the refreshed device list, in
// its order, that is trusted, not revoked, usable, online and offers relay dictation.
// {"id": its device id, "name": its name or "Компьютер"}. Each host's view is given
// `viewLimit` to answer; one that does not is passed over.
QCoro::Task<Json> resolveDictationTarget(NetworkLink *link,
                                         std::chrono::milliseconds viewLimit = std::chrono::milliseconds(8000));

} // namespace tessary
