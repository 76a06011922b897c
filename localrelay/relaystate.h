#pragma once

#include "common/json.h"

#include <QByteArray>
#include <QString>

namespace tessary::localrelay {

class AuthRoutes;
class DeviceRoutes;

// The file an older relay kept its accounts and devices in, "relay-state.json" in the
// relay's folder: read once into the families when the relay's database has not taken it
// yet (RelayTables), then put aside so that nothing of it is lost and it is never read
// again.
class RelayState
{
public:
    RelayState(QString folder, AuthRoutes &auth, DeviceRoutes &devices);

    // Reads the file into the families; a missing file is nothing. Throws Failure when
    // the file is a link, too large or not a JSON object (it is left as it is).
    void load();
    // Renames the file to "relay-state.json.imported" (a name after it when that is
    // taken); one of the oldest form, which held tokens in the clear, is written there in
    // the form that keeps only their hashes.
    void putAside();
    // Where a file taken in goes: "<file>.imported", or "<file>.imported-<n>" when taken.
    static QString asideOf(const QString &file);

    QString file() const;
    static constexpr qint64 kLimit = 16 * 1024 * 1024;

private:
    QByteArray snapshot() const;

    QString _folder;
    AuthRoutes &_auth;
    DeviceRoutes &_devices;
    bool _tokensInTheClear = false;
};

} // namespace tessary::localrelay
