#pragma once

#include "common/json.h"

#include <QByteArray>
#include <QString>

namespace tessary::localrelay {

class AuthRoutes;
class DeviceRoutes;

// The local relay's accounts and devices in one owner-only file, "relay-state.json" in the
// relay's folder, so that a restart of the relay keeps every account, device, session and
// remembered renewal. Written whole after each request that changed it.
class RelayState
{
public:
    RelayState(QString folder, AuthRoutes &auth, DeviceRoutes &devices);

    // Reads the file into the families; a missing file is an empty relay. Throws Failure
    // when the file is a link, too large or not a JSON object (it is left as it is).
    void load();
    // Writes the file when what it would hold has changed: looked at only when the
    // families counted a change since the last write, or always with `thorough`.
    void saveIfChanged(bool thorough = false);

    QString file() const;
    static constexpr qint64 kLimit = 16 * 1024 * 1024;

private:
    QByteArray snapshot() const;

    QString _folder;
    AuthRoutes &_auth;
    DeviceRoutes &_devices;
    QByteArray _saved;
    std::pair<quint64, quint64> _savedRevision{~0ULL, ~0ULL};
};

} // namespace tessary::localrelay
