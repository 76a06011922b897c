/*
 * Brings an older relay's JSON state into the families' memory, then moves its file to a free name
 * beside it. load() also notes whether the file was of a form other than schema 2, and putAside()
 * goes by that note: it either renames the file as it is, or writes a fresh copy from what the
 * families hold and removes the original.
 */
#include "localrelay/relaystate.h"

#include "common/failure.h"
#include "common/statefile.h"
#include "localrelay/authroutes.h"
#include "localrelay/deviceroutes.h"

#include <QFile>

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
    // Schema 2 keeps only the hashes of tokens; schema 1 kept the tokens themselves.
    _tokensInTheClear = jsonMember(state, "schema") != Json(2);
    _auth.importState(jsonMember(state, "accounts"));
    const Json devices = jsonMember(state, "devices");
    if (devices.is_array()) {
        for (const Json &record : devices) {
            // An id the family already holds is passed over, so a device in memory wins over the
            // file's copy. A record without a text id is skipped and the rest are still read.
            if (record.is_object() && jsonIsString(record, "id") && !_devices.device(jsonString(record, "id")))
                _devices._devices.append(record);
        }
    }
}

QString RelayState::asideOf(const QString &file)
{
    QString aside = file + QStringLiteral(".imported");
    // The first numbered name is 2: with ".imported" and ".imported-2" taken, the loop ends at
    // ".imported-3".
    for (int n = 2; StateFile::exists(aside); ++n)
        aside = file + QStringLiteral(".imported-") + QString::number(n);
    return aside;
}

void RelayState::putAside()
{
    if (!StateFile::exists(file()))
        return;
    const QString aside = asideOf(file());
    if (_tokensInTheClear) {
        // The copy is written before the original is removed, so an exception while writing leaves
        // the original in place.
        StateFile::replaceOwnerOnly(aside, snapshot(), linked);
        QFile::remove(file());
        return;
    }
    if (!QFile::rename(file(), aside))
        throw Failure(QStringLiteral("Не удалось отложить файл локального сервера: ") + file());
}

QByteArray RelayState::snapshot() const
{
    Json state = Json::object();
    state["schema"] = 2;
    state["accounts"] = _auth.exportState();
    Json devices = Json::array();
    for (const Json &record : _devices.devices())
        devices.push_back(record);
    state["devices"] = devices;
    return compactJsonBytes(state);
}

} // namespace tessary::localrelay
