#pragma once

#include "common/sharedflight.h"

#include "common/json.h"
#include "security/authchallengeclock.h"
#include "security/identitylink.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>

namespace tessary {

class DeviceVault;
class NetworkLink;
class RememberedSession;
class SessionRecovery;

// Whether a relay link holds a session and for which device: restore at start, password
// sign-in, registration, adoption of browser and remembered results, sign-out, and the
// host session switched on and off. Every account change waits for the link's guards;
// sign-in steps that a crash could lose are journaled by the remembered sign-in and the
// installation recovery, and the session file is private before it holds a token.
class NetworkLinkSession : public QObject, public IdentityLink
{
    Q_OBJECT
public:
    using Hook = std::function<QCoro::Task<>()>;

    explicit NetworkLinkSession(NetworkLink *link, QObject *parent = nullptr);
    ~NetworkLinkSession() override;

    // The lifecycle a link was built with, or none.
    static NetworkLinkSession *of(NetworkLink *link);

    // The link's neighbours that this lifecycle starts: the device list refresh, and the
    // host session's connect (with force), switch-off and closing of its channel alone.
    // None set: nothing is started.
    void setRefresh(Hook refresh) { _refresh = std::move(refresh); }
    void setHostConnection(Hook connect, std::function<void()> disable, std::function<void()> close)
    {
        _connectHost = std::move(connect);
        _disableHost = std::move(disable);
        _closeHost = std::move(close);
    }
    void setClock(AuthClock clock) { _clock = std::move(clock); }

    QCoro::Task<> restore();
    QCoro::Task<> login(QString username, QString password, QString deviceName);
    QCoro::Task<> registerAccount(QString username, QString password);
    QCoro::Task<> adoptIdentity(Json identity) override;
    QCoro::Task<> logout();
    QCoro::Task<> enable();
    void disable();

    bool rememberedLogin() const { return _rememberedLogin; }
    std::optional<double> accessExpires() const { return _accessExpires; }
    bool enabled() const { return _enabled; }
    QString status() const { return _status; }

    DeviceVault &deviceVault();
    std::shared_ptr<RememberedSession> remembered();

    // IdentityLink, for the browser sign-in card.
    QCoro::Task<Json> call(QString path, std::optional<Json> body) override;
    QUrl base() const override;
    bool signedIn() const override;
    bool controlOnly() const override;
    QString profileDirectory() const override;
    bool accountChangeBlocked() const override;
    std::optional<QString> stepUp() const override { return _stepUp; }
    std::optional<double> stepUpExpires() const override { return _stepUpExpires; }
    void setStepUp(std::optional<QString> token, std::optional<double> expires) override;

    QCoro::Task<> renewRemembered();
    // The end of a console pairing on a trusted device: a plain sign-in is bound to the
    // device key; a remembered one is left as it is.
    QCoro::Task<> bindAfterPairing();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> doRenew(std::shared_ptr<SharedFlight> flight);
    QCoro::Task<> restoreSaved(Json saved);
    QCoro::Task<> bindSaved();
    QCoro::Task<> bindToDeviceKey(Json me, Json network, Json username);
    QCoro::Task<> signOutRemote();
    void clearSession();
    bool showRememberedDenial(std::exception_ptr failure);
    void setRemembered(const Json &session);
    QCoro::Task<> saveRememberedPointer();
    QCoro::Task<> writeSessionFile(bool remembered);
    QCoro::Task<Json> recoverInstallation(Json identity);
    QCoro::Task<bool> executionFree();
    // False once the session is gone.
    static QCoro::Task<bool> executionFreeOf(QPointer<NetworkLinkSession> session);
    QCoro::Task<bool> accountFree();
    void checkOwner(const QString &network, const QString &message) const;
    void writeEnabled();
    bool policyInstalled() const;
    QString file(const QString &name) const;
    void setStatusText(const QString &status);
    void notify();
    void wantAgent();

    NetworkLink *_link;
    std::shared_ptr<DeviceVault> _vault;
    // Shared with the sign-in steps in flight, with the vault they write to: a renewal may
    // end after the link that began it is closed.
    std::shared_ptr<RememberedSession> _remembered;
    std::unique_ptr<SessionRecovery> _recovery;
    std::shared_ptr<SharedFlight> _renewal;
    Hook _refresh;
    Hook _connectHost;
    std::function<void()> _disableHost;
    std::function<void()> _closeHost;
    AuthClock _clock = systemAuthClock;
    std::optional<QString> _stepUp;
    std::optional<double> _stepUpExpires;
    std::optional<double> _accessExpires;
    bool _rememberedLogin = false;
    bool _enabled = true;
    QString _status;
};

} // namespace tessary
