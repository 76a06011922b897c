#pragma once

#include "common/json.h"
#include "security/authchallengeclock.h"

#include <QString>
#include <QUrl>
#include <QCoroTask>
#include <functional>
#include <optional>

namespace tessary {

class DeviceVault;

// A relay sign-in bound to this installation's device key. The relay makes a short-lived
// context for one request, the device signs it, and the session comes back sealed with a
// one-time key the device chose. Each step is written to the vault's "pending" entry
// before the network call it protects, so a crash or a lost reply neither loses an issued
// session nor repeats a step blindly: the next call continues the journaled request.
class RememberedSession
{
public:
    // (path, JSON body or none, bearer token or none) → the reply object; throws
    // RememberedError on an HTTP error status.
    using Sender = std::function<QCoro::Task<Json>(QString, std::optional<Json>, std::optional<QString>)>;
    using Predicate = std::function<QCoro::Task<bool>()>;

    RememberedSession(DeviceVault *vault, Predicate canChangeAccount, AuthClock clock = systemAuthClock);

    QCoro::Task<Json> login(QString username, QString password, QString deviceName, QString deviceKind,
                            Sender sender);
    QCoro::Task<Json> migrate(Json oldSession, Sender sender);
    QCoro::Task<std::optional<Json>> restore(Sender sender);
    QCoro::Task<> cancelBegin();

    // The sender of this sign-in for a relay endpoint: "https" only, even on loopback.
    static Sender rememberedHttp(QUrl endpoint);

private:
    struct Start
    {
        QString purpose;
        std::optional<Json> old;
        QString name = QStringLiteral("Моё устройство");
        QString kind = QStringLiteral("phone");
        std::optional<QString> username;
        std::optional<QString> password;
    };

    QCoro::Task<Json> doLogin(QString username, QString password, QString deviceName, QString deviceKind,
                              Sender sender);
    QCoro::Task<Json> doMigrate(Json oldSession, Sender sender);
    QCoro::Task<std::optional<Json>> doRestore(Sender sender);
    QCoro::Task<> doCancelBegin();

    QCoro::Task<> guard();
    QCoro::Task<Json> start(Json state, Start request, Sender sender);
    QCoro::Task<Json> signAndFinish(Json state, Json entry, Json reply, Sender sender);
    QCoro::Task<Json> resumeLocked(Json state, Sender sender);
    QCoro::Task<Json> finishOrAsk(Json state, Json entry, Sender sender);
    QCoro::Task<> checkContext(Json entry, Json context);
    void checkOwner(const Json &context) const;

    DeviceVault *_vault;
    Predicate _canChangeAccount;
    AuthClock _clock;
};

} // namespace tessary
