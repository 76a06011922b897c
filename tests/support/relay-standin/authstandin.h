#pragma once

#include "common/json.h"
#include "relay-standin/relaystandin.h"

#include <QByteArray>
#include <QString>
#include <map>

namespace tessary::test {

// The relay's sign-in families on a stand-in relay: password and remembered sign-in
// ("/api/auth/remembered/…", proofs checked with Ed25519, sessions sealed with AES-256-GCM
// under the key the device chose), browser flows ("/api/auth/flows…"), installation
// recovery ("/api/auth/installations/…"), "/api/me" and "/api/logout". State lives here;
// a test may have any path act and then drop its reply, as a lost answer would.
class AuthStandin
{
public:
    explicit AuthStandin(RelayStandin &relay);

    void addUser(const QString &name, const QString &password) { _users[name] = password; }
    bool hasUser(const QString &name) const { return _users.count(name) > 0; }
    QString passwordOf(const QString &name) const { return _users.count(name) ? _users.at(name) : QString(); }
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
    using Act = std::function<StandinReply(const StandinRequest &)>;
    void on(const QByteArray &method, const QString &pattern, Act act);
    void addRemembered();
    void addInstallations();
    void addFlows();
    void addAccount();

    StandinReply rememberedBegin(const StandinRequest &request);
    StandinReply rememberedFinish(const StandinRequest &request);
    StandinReply rememberedResult(const StandinRequest &request);
    StandinReply installationChallenge(const StandinRequest &request);
    StandinReply installationProof(const StandinRequest &request, bool restore);
    StandinReply installationResult(const StandinRequest &request);
    Json newSession(const QString &deviceId, bool trusted, const QString &username);
    const Json *sessionOf(const StandinRequest &request) const;
    Json context(const QString &kind) const;

    RelayStandin &_relay;
    std::map<QString, QString> _users;
    std::map<QString, Json> _sessions;
    std::map<QString, QString> _refreshTokens;   // refresh token → session token
    std::map<QString, int> _drops;
    std::map<QString, Json> _installations;   // by request id
};

} // namespace tessary::test
