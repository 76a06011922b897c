#pragma once

#include "common/json.h"

#include <QDateTime>
#include <QString>

namespace tessary {

// One device record of the relay's list turned into what the device screens show.

// The short number after "№ ": the relay's "display_id", else the id without "install-"
// and dashes, upper case, at most 12 characters.
QString deviceCode(const Json &device);
// "Android", "Linux", "Windows", "macOS", "iOS", else "Платформа не указана".
QString devicePlatform(const Json &device);
// The presence line; `now` is the moment to measure the last contact from.
QString devicePresence(const Json &device, const QDateTime &now = QDateTime::currentDateTime());
// The icon for the device's form: "phone", "tablet", "laptop", "desktop", else "computer"
// for a host and "device" for anything else.
QString deviceIcon(const Json &device);
// A device of the main list: not revoked, neither blocked nor forgotten.
bool isKnownDevice(const Json &device);
// A device of the "Забытые устройства" section: forgotten, or revoked and not blocked.
bool isArchivedDevice(const Json &device);
bool isBlockedDevice(const Json &device);

} // namespace tessary
