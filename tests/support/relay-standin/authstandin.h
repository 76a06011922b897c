#pragma once

// The relay's sign-in families as the tests' relay serves them: accounts added with a
// password (in the shared network "net-1", or each in its own as the relay makes them),
// sessions issued at once, both quick sign-in methods offered, how long access lasts and
// which installation keys are bound set by the test, the device and trust a
// password sign-in gets scripted (`nextDevice`, `loginTrusted`), a restored installation
// trusted while no device family says otherwise, contexts made at another
// time or for longer than the relay makes them, answers dropped after the relay acted,
// browser sign-ins completed as a browser page would, step-up tokens that change a password,
// and counts of what was accepted.
#include "localrelay/authroutes.h"
#include "relay-standin/relaystandin.h"
#include "relay-standin/standinrequest.h"

namespace tessary::test {

class AuthStandin : public localrelay::AuthRoutes
{
public:
    enum class Networks { Shared, Own };
    explicit AuthStandin(RelayStandin &relay, Networks networks = Networks::Shared);

    // An account of the shared network (of none when each account has its own).
    void addUser(const QString &name, const QString &password);
    // Whether the account's password is this one.
    bool passwordIs(const QString &name, const QString &password) const;
    // A session of the device, as a sign-in would issue it (in the shared network, a name
    // without an account gets one there).
    QString issueSession(const QString &deviceId, bool trusted = true, const QString &username = QStringLiteral("anna"));

    // The browser sign-in of the flow is done: its poll answers `result`, sealed under the
    // flow's result key.
    void completeFlow(const QString &flowId, const Json &result);
    // Step-up tokens "/api/auth/password" takes instead of the current password, as a relay
    // that re-authenticates in the browser issues them: token → user name.
    std::map<QString, QString> stepUps;

    // The path (without "/tessary") acts as usual, then its answer is dropped, `times` times.
    void dropAfterActing(const QString &path, int times = 1);

    // What a password sign-in's device is called and whether it is trusted (the same id
    // is taken again by each sign-in, held or not).
    QString nextDevice = QStringLiteral("host-1");
    bool loginTrusted = true;
    // How a remembered sign-in's context is made: shifted from the real clock, and valid
    // for so long.
    qint64 contextShift = 0;
    qint64 contextLifetime = kContextLifetime;

    // How long a remembered sign-in's access lasts.
    qint64 &accessLifetime;
    // Installation recovery: each device's bound key.
    std::map<QString, QString> &installationKeys;
    // Browser flows by id, for a test that changes one as a faulty relay would.
    std::map<QString, Json> &flows;

    int finishes = 0;   // proofs accepted by a remembered finish
    int restores = 0;   // proofs accepted by an installation restore
    int binds = 0;      // by an installation bind
    Json lastFlowRequest;

private:
    void shareNetwork();
    void shiftContexts();
    void takeStepUps();

    RelayStandin &_standin;
};

} // namespace tessary::test
