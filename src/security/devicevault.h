#pragma once

#include "common/json.h"
#include "security/exclusivesection.h"
#include "security/linuxdevicestore.h"

#include <QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace tessary {

// The identity of one installation for one relay endpoint: the installation profile,
// the Ed25519 device key (in the broker on a host, a seed in the broker's vault on a
// console) and the state map that sign-in, pairing and recovery keep between runs.
class AliasJob;

class DeviceVault
{
public:
    DeviceVault(QString directory, QString base, bool brokered);

    QString directory() const { return _directory; }
    QString base() const { return _base; }
    LinuxDeviceStore &store() { return _store; }

    QCoro::Task<QString> alias();
    QCoro::Task<Json> state();
    QCoro::Task<> save(Json map);
    QCoro::Task<QString> publicKey();
    QCoro::Task<Json> sign(Json map);
    static QCoro::Task<bool> verify(Json signedObject, QString publicKey);
    static bool verifyNow(const Json &signedObject, const QString &publicKey);
    QCoro::Task<> endLogin();

    // Runs the action inside the profile's exclusive section and gives its result.
    template<typename T>
    QCoro::Task<T> exclusive(std::function<QCoro::Task<T>()> action)
    {
        const auto turn = co_await ExclusiveSection::enter(_directory);
        if constexpr (std::is_void_v<T>) {
            co_await action();
        } else {
            co_return co_await action();
        }
    }

private:
    QCoro::Task<QString> computeAlias();
    QCoro::Task<> runAliasJob(std::shared_ptr<AliasJob> job, QString key);
    QCoro::Task<QString> consoleSeed();
    QCoro::Task<> forgetSession();
    Json readProfile();
    void writeProfile(const Json &profile);

    QString _directory;
    QString _base;
    LinuxDeviceStore _store;
    std::optional<QString> _alias;
};

} // namespace tessary
