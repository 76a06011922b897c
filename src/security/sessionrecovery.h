#pragma once

#include "common/json.h"

#include <QString>
#include <QUrl>
#include <QCoroTask>
#include <functional>
#include <optional>

namespace tessary {

// Makes sure that the device key the local security broker holds ends up bound to the
// device this installation is signed in as: a login for the broker's own, still unbound
// device binds the key; a login as another device record restores the broker's device
// and its session replaces the login. Both prove the key on a context the relay issues
// and the broker signs, and both are journaled in the profile so that a crash neither
// repeats an unconfirmed request nor loses a result the relay already gave.
class SessionRecovery
{
public:
    using BrokerCall = std::function<QCoro::Task<Json>(Json)>;
    using IdleCheck = std::function<QCoro::Task<bool>()>;
    // (path, JSON body or none, bearer token) → the reply object.
    using RelayCall = std::function<QCoro::Task<Json>(QString, std::optional<Json>, QString)>;

    SessionRecovery(QString directory, BrokerCall broker, IdleCheck idle);

    // The login map the caller should adopt: the login unchanged, the journaled login
    // after a bind, or the restored session after a restore.
    QCoro::Task<Json> adopt(QUrl base, Json login, RelayCall call);
    // Whether this login continues an unfinished recovery or one already completed.
    QCoro::Task<bool> canResume(Json login);
    bool running() const { return _running; }

    static BrokerCall linuxSessionSigner(QString securityDirectory);
    static RelayCall sessionHttpCall(QUrl base);

    static QString journalName() { return QStringLiteral("session-recovery.private.json"); }
    static QString completionName() { return QStringLiteral("session-recovery-complete.private.json"); }
    static QString pointerName() { return QStringLiteral("network-session.json"); }

private:
    struct Broker
    {
        QString device;
        QString key;
        Json networks;
    };

    QCoro::Task<Json> doAdopt(QUrl base, Json login, RelayCall call);
    QCoro::Task<> idleCheck();
    QCoro::Task<Broker> brokerStatus();
    QCoro::Task<std::optional<Json>> fromCompletion(QString base, Broker broker, QString network, Json login,
                                                    RelayCall call);
    QCoro::Task<Json> fresh(QString base, Broker broker, QString network, Json login, RelayCall call);
    QCoro::Task<Json> proceed(Json journal, RelayCall call);
    QCoro::Task<Json> challenge(Json journal, RelayCall call);
    QCoro::Task<Json> bind(Json journal, RelayCall call);
    QCoro::Task<Json> restore(Json journal, RelayCall call);
    QCoro::Task<> checkCurrent(Json journal, QString token, RelayCall call, QString message);
    QCoro::Task<> privateWrite(QString name, Json map);

    QString path(const QString &name) const;
    std::optional<Json> readPrivate(const QString &name) const;
    void remove(const QString &name) const;

    QString _directory;
    BrokerCall _broker;
    IdleCheck _idle;
    bool _running = false;
};

} // namespace tessary
