#include "localrelay/relaystate.h"

#include "common/failure.h"
#include "common/statefile.h"
#include "localrelay/authroutes.h"
#include "localrelay/deviceroutes.h"

namespace tessary::localrelay {
namespace {

const QString linked = QStringLiteral("Файл локального сервера не должен быть ссылкой");

} // namespace

RelayState::RelayState(QString folder, AuthRoutes &auth, DeviceRoutes &devices)
    : _folder(std::move(folder))
    , _auth(auth)
    , _devices(devices)
{
}

QString RelayState::file() const
{
    return _folder + QStringLiteral("/relay-state.json");
}

void RelayState::load()
{
    const std::optional<QByteArray> bytes = StateFile::read(file(), linked, kLimit);
    if (!bytes)
        return;
    const Json state = parseJsonObject(*bytes, QStringLiteral("Файл локального сервера повреждён: ") + file());
    _auth.importState(jsonMember(state, "accounts"));
    const Json devices = jsonMember(state, "devices");
    if (devices.is_array()) {
        for (const Json &record : devices) {
            if (record.is_object() && jsonIsString(record, "id") && !_devices.device(jsonString(record, "id")))
                _devices.devices.push_back(record);
        }
    }
    _saved = snapshot();
    _savedRevision = {_auth.revision(), _devices.revision()};
}

QByteArray RelayState::snapshot() const
{
    Json state = Json::object();
    // Schema 2 keeps only the hashes of tokens; schema 1 kept the tokens themselves.
    state["schema"] = 2;
    state["accounts"] = _auth.exportState();
    Json devices = Json::array();
    for (const Json &record : _devices.devices)
        devices.push_back(record);
    state["devices"] = devices;
    return compactJsonBytes(state);
}

void RelayState::saveIfChanged(bool thorough)
{
    const std::pair<quint64, quint64> revision{_auth.revision(), _devices.revision()};
    if (!thorough && revision == _savedRevision)
        return;
    _savedRevision = revision;
    const QByteArray bytes = snapshot();
    if (bytes == _saved)
        return;
    // What could not be read back is never written: the file as it was still loads.
    if (bytes.size() > kLimit)
        throw Failure(QStringLiteral("Состояние локального сервера больше допустимого; изменения не сохранены"));
    StateFile::replaceOwnerOnly(file(), bytes, linked);
    _saved = bytes;
}

} // namespace tessary::localrelay
