#include "relay-standin/authstandin.h"

#include "common/crypto.h"
#include "relay-standin/routesseam.h"

#include <QDateTime>

namespace tessary::test {

AuthStandin::AuthStandin(RelayStandin &relay, Networks networks)
    : AuthRoutes(relay)
    , accessLifetime(localrelay::RoutesSeam::accessLifetimeOf(*this))
    , installationKeys(localrelay::RoutesSeam::installationKeysOf(*this))
    , flows(localrelay::RoutesSeam::flowsOf(*this))
    , _standin(relay)
{
    if (networks == Networks::Shared)
        shareNetwork();
    else
        relay.setSharedNetwork(QString());
    localrelay::RoutesSeam::offerMethods(*this, Json{{"google", true}, {"passkey", true}});
    assignDevice = [this](const QString &, const Json &, std::function<void(Assigned)> done) {
        done(Assigned{nextDevice, loginTrusted, QString()});
    };
    // An installation restored on the tests' relay is trusted, as the owner's own, until a
    // device family made afterwards (PairingStandin) answers from its records instead.
    deviceTrusted = [](const QString &) { return true; };
    // The scripted device is the sign-in's however often it is given, with its scripted trust.
    adoptDevice = [this](const QString &, const Json &, const QString &device) -> std::optional<Assigned> {
        return Assigned{device, loginTrusted, QString()};
    };
    // What reached the families and was accepted is counted (what a test's own override
    // answered never reached them).
    const auto count = [this](const char *path, int &counter) {
        _standin.override("POST", QString::fromLatin1(path), [this, &counter](const StandinRequest &request) {
            const StandinReply reply = _standin.passOn(request);
            if (reply.status == 200)
                ++counter;
            return reply;
        });
    };
    count("/api/auth/remembered/finish", finishes);
    count("/api/auth/installations/restore", restores);
    count("/api/auth/installations/bind", binds);
    _standin.override("POST", QStringLiteral("/api/auth/flows"), [this](const StandinRequest &request) {
        lastFlowRequest = request.json();
        return _standin.passOn(request);
    });
    shiftContexts();
    takeStepUps();
}

void AuthStandin::completeFlow(const QString &flowId, const Json &result)
{
    Json &flow = flows.at(flowId);
    flow["phase"] = "complete";
    flow["result"] = result;
    const QByteArray key = crypto::base64UrlDecode(jsonString(flow["reply"], "result_key").toLatin1());
    flow["sealed"] = toStd(seal(result, key, flowId));
}

// A step-up token of the session's own account stands for its current password; any other
// change goes to the relay's own route.
void AuthStandin::takeStepUps()
{
    _standin.override("POST", QStringLiteral("/api/auth/password"), [this](const StandinRequest &request) {
        const Json *caller = session(request.bearer());
        const Json body = request.json();
        const auto stepUp = stepUps.find(jsonString(body, "step_up"));
        if (!caller || stepUp == stepUps.end() || stepUp->second != jsonString(*caller, "username"))
            return StandinReply::pass();
        const QString name = stepUp->second;
        const QString password = jsonString(body, "new_password");
        if (!validPassword(password) || !_users.count(name))
            return StandinReply::pass();
        markChanged();
        _users[name] = account(password, networkOf(name));
        _relay.changed("accounts", name);
        return StandinReply::json(Json{{"changed", true}});
    });
}

// Every account registered is moved into the shared network once the relay made it, and
// a device is of that network unless its sessions say otherwise.
void AuthStandin::shareNetwork()
{
    _standin.setDeviceNetworks([this](const QString &device) {
        const QString network = networkOfDevice(device);
        return network.isEmpty() ? _standin.sharedNetwork() : network;
    });
    _standin.override("POST", QStringLiteral("/api/register"), [this](const StandinRequest &request) {
        return RelayStandin::afterward(_standin.passOn(request), [this](const StandinReply &reply) {
            const QString name = jsonString(tryParseJson(reply.body), "username");
            const auto made = _users.find(name);
            if (reply.status == 201 && made != _users.end()) {
                made->second.network = _standin.sharedNetwork();
                markChanged();
                _relay.changed("accounts", name);
            }
            return reply;
        });
    });
}

void AuthStandin::addUser(const QString &name, const QString &password)
{
    markChanged();
    _users[name] = account(password, _standin.sharedNetwork());
    _relay.changed("accounts", name);
}

bool AuthStandin::passwordIs(const QString &name, const QString &password) const
{
    const auto found = _users.find(name);
    return found != _users.end() && passwordMatches(found->second, password);
}

QString AuthStandin::issueSession(const QString &deviceId, bool trusted, const QString &username)
{
    // Every session of the shared network is of an account there, as the relay's own are (its
    // sign-ins and renewals take the account's network): a name the test never added gets
    // one whose password nobody knows.
    if (!_standin.sharedNetwork().isEmpty() && !_users.count(username))
        addUser(username, QString::fromLatin1(crypto::secureRandom(24).toBase64()));
    return jsonString(newSession(deviceId, trusted, username, networkOf(username)), "token");
}

void AuthStandin::dropAfterActing(const QString &path, int times)
{
    // The head goes out and the connection closes before the body: a reply lost after the
    // relay acted. (Closing before any byte would make Qt's HTTP layer send the request
    // again by itself.)
    const auto lose = [this](const RelayStandin::Request &request) {
        return RelayStandin::afterward(_standin.passOn(request), [](const RelayStandin::Reply &reply) {
            RelayStandin::Reply lost = reply;
            lost.body.clear();
            lost.contentLength = 64;
            return lost;
        });
    };
    const QString pattern = QRegularExpression::escape(path);
    _standin.override("POST", pattern, lose, times);
    _standin.override("GET", pattern, lose, times);
}

// A context made at another time, or valid for longer, is made by the relay as always and
// then moved, in the answer and in what the finish checks the proof against alike.
void AuthStandin::shiftContexts()
{
    _standin.override("POST", QStringLiteral("/api/auth/remembered/(login|bind|refresh)/begin"), [this](const RelayStandin::Request &request) {
        return RelayStandin::afterward(_standin.passOn(request), [this](const RelayStandin::Reply &reply) {
            if (reply.status != 200 || (contextShift == 0 && contextLifetime == kContextLifetime))
                return reply;
            Json body = tryParseJson(reply.body);
            const QString id = jsonString(jsonMember(body, "context"), "request_id");
            auto &pending = localrelay::RoutesSeam::rememberedOf(*this);
            const auto found = pending.find(id);
            if (found == pending.end())
                return reply;
            const qint64 issued = QDateTime::currentSecsSinceEpoch() + contextShift;
            for (Json *context : {&body["context"], &found->second["context"]}) {
                (*context)["issued"] = issued;
                (*context)["expires"] = issued + contextLifetime;
            }
            return RelayStandin::Reply::json(body);
        });
    });
}

} // namespace tessary::test
