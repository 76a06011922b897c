/*
 * Reads and writes named texts as vault.read and vault.write session calls. Both methods pass the
 * name through slot(), so a seed written by a store with one brokered flag is looked up under
 * another name by a store with the other.
 */
#include "security/linuxdevicestore.h"

#include "common/crypto.h"
#include "common/failure.h"

namespace tessary {

LinuxDeviceStore::LinuxDeviceStore(QString securityDirectory, bool brokered)
    : _ingress(std::move(securityDirectory))
    , _brokered(brokered)
{
}

QString LinuxDeviceStore::slot(const QString &name) const
{
    if (_brokered || !name.endsWith(QStringLiteral(".seed")))
        return name;
    return QStringLiteral("velmiran-device-v1-") + resourceHash(name.toUtf8()) + QStringLiteral(".state");
}

QCoro::Task<std::optional<QString>> LinuxDeviceStore::read(QString name)
{
    Json request = Json::object();
    request["op"] = "vault.read";
    request["key"] = toStd(slot(name));
    const Json reply = co_await _ingress.sessionCall(request);
    // A missing field becomes null and so counts as a refusal, just like false.
    if (reply.value("allowed", Json()) != true)
        throw Failure(QStringLiteral("Защищённое хранилище Linux недоступно"));
    // An allowed reply without a text value is reported as an empty slot, so callers can tell it
    // from a refusal, which throws.
    const auto value = reply.find("value");
    if (value == reply.end() || !value->is_string())
        co_return std::nullopt;
    co_return fromStd(value->get<std::string>());
}

QCoro::Task<> LinuxDeviceStore::write(QString name, QString text)
{
    Json request = Json::object();
    request["op"] = "vault.write";
    request["key"] = toStd(slot(name));
    request["value"] = toStd(text);
    const Json reply = co_await _ingress.sessionCall(request);
    if (reply.value("allowed", Json()) != true)
        throw Failure(QStringLiteral("Защищённая сессия не сохранена"));
}

} // namespace tessary
