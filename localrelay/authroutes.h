#pragma once

#include "common/json.h"
#include "localrelay/relayserver.h"

#include <QByteArray>
#include <QString>
#include <map>

namespace tessary::localrelay {

// The relay's sign-in families: password and remembered sign-in
// ("/api/auth/remembered/…", proofs checked with Ed25519, sessions sealed with AES-256-GCM
// under the key the device chose), browser flows ("/api/auth/flows…"), installation
// recovery ("/api/auth/installations/…"), "/api/me" and "/api/logout". State lives here;
// a test may have any path act and then drop its reply, as a lost answer would.
class AuthRoutes
{
public:
    explicit AuthRoutes(RelayServer &relay);

    // An account of the shared network `network`; its password is kept as typed too, so a
    // test can read it back (accounts read from a state file have only their hash).
    void addUser(const QString &name, const QString &password);
    bool hasUser(const QString &name) const { return _users.count(name) > 0; }
    QString passwordOf(const QString &name) const { return _users.count(name) ? _users.at(name).password : QString(); }

    // How a relay of real accounts decides what a test otherwise scripts: each registered
    // account gets a network of its own, and each sign-in's device and its trust come from
    // `assignDevice` (given the account's network and the sign-in's begin body) instead of
    // `nextDevice` and `loginTrusted`.
    struct Assigned
    {
        QString device;
        bool trusted = false;
    };
    bool ownNetworks = false;
    // What "/api/auth/methods" offers besides the password.
    Json methods = Json{{"google", true}, {"passkey", true}};
    std::function<Assigned(const QString &network, const Json &begin)> assignDevice;
    // The network of an account; `network` for one that has none of its own.
    QString networkOf(const QString &name) const;

    // What a restart must keep: accounts (password hashes, networks), sessions, remembered
    // renewals and bound installation keys. `importState` takes what `exportState` gave.
    Json exportState() const;
    void importState(const Json &state);
    // Step-up tokens "/api/auth/password" takes instead of the current password.
    std::map<QString, QString> stepUps;   // token → user name

    // Sessions the relay knows, by token: {"device_id", "network_id", "username", "trusted"}.
    QString issueSession(const QString &deviceId, bool trusted = true, const QString &username = QStringLiteral("anna"));
    const std::map<QString, Json> &sessions() const { return _sessions; }
    // The owner approved the device: "/api/me" reports every session of it as trusted.
    void trustDevice(const QString &deviceId);

    // The path (without "/tessary") acts as usual, then its answer is dropped, `times` times.
    void dropAfterActing(const QString &path, int times = 1) { _drops[path] += times; }

    // Remembered sign-in: what a new login's device is called and whether it is trusted,
    // how long access lasts, how the context's times are shifted from the real clock.
    QString nextDevice = QStringLiteral("host-1");
    bool loginTrusted = true;
    qint64 accessLifetime = 3600;
    qint64 contextShift = 0;
    qint64 contextLifetime = 60;
    QString network = QStringLiteral("net-1");
    int finishes = 0;        // proofs accepted by finish
    int restores = 0;        // proofs accepted by restore
    int binds = 0;
    std::map<QString, Json> remembered;   // by request id

    // Installation recovery: the relay's view of each device's bound key (empty: unbound).
    std::map<QString, QString> installationKeys;

    // Browser flows by id: {"reply", "phase", "result" (the opened result), "purpose"}.
    std::map<QString, Json> flows;
    Json lastFlowRequest;
    void completeFlow(const QString &flowId, const Json &result);

    // AES-256-GCM seal of a JSON object as the relay sends it.
    static QString seal(const Json &plain, const QByteArray &key, const QString &associated);
    static QString sha256Hex(const QString &text);

private:
    using Act = std::function<RelayReply(const RelayRequest &)>;
    void on(const QByteArray &method, const QString &pattern, Act act);
    void addRemembered();
    void addInstallations();
    void addFlows();
    void addAccount();

    RelayReply rememberedBegin(const RelayRequest &request);
    RelayReply rememberedFinish(const RelayRequest &request);
    RelayReply rememberedResult(const RelayRequest &request);
    RelayReply installationChallenge(const RelayRequest &request);
    RelayReply installationProof(const RelayRequest &request, bool restore);
    RelayReply installationResult(const RelayRequest &request);
    const Json *sessionOf(const RelayRequest &request) const;
    Json context(const QString &kind) const;

    struct Account
    {
        QString password;   // as typed, for tests; empty once read back from a file
        QString salt;
        QString hash;       // PBKDF2-HMAC-SHA-256 of the password
        QString network;
    };
    static Account account(const QString &password, const QString &network);
    static bool passwordMatches(const Account &account, const QString &password);
    Json newSession(const QString &deviceId, bool trusted, const QString &username, const QString &network);

    RelayServer &_relay;
    std::map<QString, Account> _users;
    std::map<QString, Json> _sessions;
    std::map<QString, QString> _refreshTokens;   // refresh token → session token
    std::map<QString, int> _drops;
    std::map<QString, Json> _installations;   // by request id
};

} // namespace tessary::localrelay
