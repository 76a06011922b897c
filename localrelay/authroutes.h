#pragma once

#include "common/json.h"
#include "localrelay/fairbudget.h"
#include "localrelay/keyderiver.h"
#include "localrelay/relayserver.h"
#include "localrelay/sessionrecords.h"
#include "localrelay/signinguard.h"

#include <QByteArray>
#include <QString>
#include <map>
#include <memory>
#include <set>

namespace tessary::localrelay {

class AccountRoutes;
class FlowRoutes;
class InstallationRoutes;
class RememberedRoutes;

// The relay's sign-in families: password and remembered sign-in
// ("/api/auth/remembered/…", proofs checked with Ed25519, sessions sealed with AES-256-GCM
// under the key the device chose), browser flows ("/api/auth/flows…"), installation
// recovery ("/api/auth/installations/…"), "/api/me" and "/api/logout". Their state lives
// here and each family's paths in a class of its own (RememberedRoutes, FlowRoutes,
// InstallationRoutes, AccountRoutes).
//
// Tokens are kept only as their SHA-256: a session of a remembered sign-in lasts until its
// "access_expires", its refresh token gives one renewal (the renewal's own token gives the
// next) and only to the key that signed in. Passwords are tried at a bounded rate per
// local user and account (SignInGuard), unknown names cost the same key derivation as
// known ones, and a new account needs a name of 3 to 64 Latin letters, digits, "_" or "-"
// and a password of at least 10 characters.
class AuthRoutes
{
public:
    explicit AuthRoutes(RelayServer &relay);
    ~AuthRoutes();
    AuthRoutes(const AuthRoutes &) = delete;
    AuthRoutes &operator=(const AuthRoutes &) = delete;

    bool hasUser(const QString &name) const { return _users.count(name) > 0; }

    // Each registered account gets a network of its own, and each password sign-in's device
    // and its trust come from `assignDevice`
    // (given the account's network and the sign-in's begin body; by default a new device,
    // untrusted), which answers through `done`, at once or once it knows. What it names at
    // the begin is only a proposal: `adoptDevice` makes it the account's once the device
    // has signed the context with its key, and says whether it is trusted then (none: the
    // id was taken meanwhile). By default it takes only an id that nothing holds (no
    // session, renewal or installation key), untrusted: without a device list nobody can
    // say the key is that device's or that it was approved.
    struct Assigned
    {
        QString device;
        bool trusted = false;
        QString refusal;   // set instead of a device: why this sign-in gets none
    };
    std::function<void(const QString &network, const Json &begin, std::function<void(Assigned)> done)> assignDevice;
    std::function<std::optional<Assigned>(const QString &network, const Json &begin, const QString &device)> adoptDevice;
    // Told after each remembered sign-in that finished: the device, its network and trust.
    std::function<void(const QString &network, const QString &device, bool trusted)> signedIn;
    // Whether a device is trusted in its network (an installation restored for it gets
    // that trust). By default none is: only a device list knows which were approved.
    std::function<bool(const QString &device)> deviceTrusted;
    // The network of an account; empty for a name without one (it reaches no device).
    QString networkOf(const QString &name) const;
    // The network of a device by its sessions; empty for a device without any.
    QString networkOfDevice(const QString &device) const;

    // What a restart must keep: accounts (password hashes, networks), sessions, remembered
    // renewals and bound installation keys. `importState` takes what `exportState` gave,
    // and the older form that held the tokens themselves.
    Json exportState() const;
    void importState(const Json &state);
    // Drops what has ended: expired sessions and renewals, sign-ins never finished.
    void prune();
    // Counts the changes of what `exportState` gives, so that a save is skipped cheaply
    // when nothing changed.
    quint64 revision() const { return _revision; }
    void markChanged() { ++_revision; }

    // Sessions the relay knows: {"device_id", "network_id", "username", "trusted"} and, for
    // one that ends, "expires"; none for a token it does not know or that has expired.
    const Json *session(const QString &token) const;
    bool hasSession(const QString &token) const { return session(token) != nullptr; }
    std::size_t sessionCount() const { return _sessions.size(); }
    // The owner approved the device: "/api/me" reports every session of it as trusted.
    void trustDevice(const QString &deviceId);
    // The device was blocked or forgotten: its sessions and renewals end.
    void endSessionsOf(const QString &deviceId);
    // The device was forgotten: the installation key bound to it goes too.
    void forgetInstallation(const QString &deviceId);

    // Remembered sign-in: how long a signed context stays valid.
    static constexpr qint64 kContextLifetime = 60;
    // Remembered sign-ins under way, by request id.
    const std::map<QString, Json> &remembered() const { return _remembered; }

    // AES-256-GCM seal of a JSON object as the relay sends it, under a key of exactly
    // `kResultKeyBytes`; throws Failure for any other key or when OpenSSL fails.
    static constexpr int kResultKeyBytes = 32;
    static QString seal(const Json &plain, const QByteArray &key, const QString &associated);
    static QString sha256Hex(const QString &text);

    // Bounds of what the relay keeps (and so of its state file). Each device holds the
    // session of its latest sign-in (and, for a minute, those it replaced); an account
    // with more than this ends the oldest sessions of its other devices and tells them.
    static constexpr int kAccounts = 256;
    // Of them, what one user of the computer may make, whatever accounts the others made.
    static constexpr int kAccountsPerUser = 24;
    static constexpr int kSessionsPerAccount = 64;
    static constexpr qint64 kRefreshLifetime = 90LL * 24 * 3600;
    // How long the session of a restored installation lasts (it gets no renewal).
    static constexpr qint64 kRestoredLifetime = 24 * 3600;
    static constexpr int kPendingSignIns = 2048;
    // Of them, what one user of the computer and one account may have begun.
    static constexpr int kPendingPerUser = 256;
    static constexpr int kPendingPerAccount = 32;

    static bool validUsername(const QString &name);
    static bool validPassword(const QString &password);

protected:
    struct Account
    {
        QString salt;
        QString hash;       // PBKDF2-HMAC-SHA-256 of the password
        QString network;
        QString user;       // the user of this computer that made it (empty: made before users were told apart)
    };
    static Account account(const QString &password, const QString &network);
    static bool passwordMatches(const Account &account, const QString &password);
    Json newSession(const QString &deviceId, bool trusted, const QString &username, const QString &network,
                    qint64 expires = 0);
    RelayServer &_relay;
    std::map<QString, Account> _users;

private:
    // The route families act on the state kept here.
    friend class RelayTables;
    friend class RememberedRoutes;
    friend class InstallationRoutes;
    friend class FlowRoutes;
    friend class AccountRoutes;
    friend class RoutesSeam;
    using Act = std::function<RelayReply(const RelayRequest &)>;
    void on(const QByteArray &method, const QString &pattern, Act act);
    // Runs `then` with the derived key once the derivation the user queued is done off the
    // relay's thread: a reply that waits for it, or 503 when the user's share is full.
    RelayReply derived(const QString &user, const QString &password, const QByteArray &salt,
                       std::function<RelayReply(const QByteArray &key)> then);
    // Pending sign-ins, installation requests and flows, each held within the shares of
    // the user who began it and of its account ("_user" and "_account" in the record).
    bool takePending(FairBudget &share, std::map<QString, Json> &pending, Json &record, const QString &user,
                     const QString &account);
    void forgetPending(FairBudget &share, std::map<QString, Json> &pending, std::map<QString, Json>::iterator at);
    void forgetRemembered(std::map<QString, Json>::iterator at);
    // A pending record read back: held again in its share, a renewal under way again its
    // refresh token's.
    void keepPending(std::map<QString, Json> &pending, const QString &id, Json record);
    // Whether a record read back is a session (a renewal) as the relay writes it.
    static bool sessionShape(const Json &record);
    static bool renewalShape(const Json &record);
    // Names of accounts whose rows could not be read back: taken, never registered again.
    std::set<QString> _setAside;
    const Json *sessionOf(const RelayRequest &request) const;
    Json context(const QString &kind) const;

    static Account accountOf(const QByteArray &salt, const QByteArray &derived, const QString &network);
    static bool keyMatches(const QString &hash, const QByteArray &derived);
    // The salt of an account, or one for names nobody has (their check costs the same).
    QByteArray saltOf(const QString &name) const;
    // Whether the password is the account's; an unknown name costs the same.
    bool checkPassword(const QString &name, const QString &password) const;
    QString issueRefresh(const QString &sessionHash, const Json &record, const QString &publicKey);
    // Whether any session, renewal or installation key holds the device id.
    bool deviceHeld(const QString &device) const;
    void replaceOlder(const QString &username, const QString &device, const QString &keep);
    void limitSessions(const QString &username, const QString &device);
    // How long a session another sign-in of its device replaced still answers.
    static constexpr qint64 kReplacedGrace = 60;

    // What "/api/auth/methods" offers besides the password.
    Json _methods = Json{{"google", false}, {"passkey", false}};
    // How long a remembered sign-in's access lasts.
    qint64 _accessLifetime = 3600;
    std::map<QString, Json> _remembered;   // by request id
    // Browser flows by id: {"reply", "phase", "result" (the opened result), "purpose"}.
    std::map<QString, Json> _flows;
    // Installation recovery: the relay's view of each device's bound key (empty: unbound).
    std::map<QString, QString> _installationKeys;
    SessionRecords _sessions;       // by SHA-256 of the token
    SessionRecords _refreshTokens;  // by SHA-256: {"session", "device_id", "username", "public_key", "expires"}
    std::map<QString, Json> _installations;  // by request id
    SignInGuard _guard;
    quint64 _revision = 0;
    std::unique_ptr<KeyDeriver> _deriver = std::make_unique<KeyDeriver>();
    FairBudget _rememberedShare{{kPendingPerUser, kPendingPerAccount, kPendingSignIns}};
    FairBudget _installationShare{{kPendingPerUser, kPendingPerAccount, kPendingSignIns}};
    FairBudget _flowShare{{kPendingPerUser, kPendingPerAccount, kPendingSignIns}};
    // The pending renewal of each refresh token: a token begins one renewal at a time.
    std::map<QString, QString> _renewing;   // refresh hash → request id
    // The route families, made last: they register their routes as they are made.
    std::unique_ptr<RememberedRoutes> _rememberedRoutes;
    std::unique_ptr<InstallationRoutes> _installationRoutes;
    std::unique_ptr<FlowRoutes> _flowRoutes;
    std::unique_ptr<AccountRoutes> _accountRoutes;
};

} // namespace tessary::localrelay
