#include "relay-standin/authstandin.h"

#include <QDateTime>

namespace tessary::test {

AuthStandin::AuthStandin(RelayStandin &relay)
    : AuthRoutes(relay)
    , _standin(relay)
{
    ownNetworks = false;
    network = QStringLiteral("net-1");
    methods = Json{{"google", true}, {"passkey", true}};
    assignDevice = [this](const QString &, const Json &, std::function<void(Assigned)> done) {
        done(Assigned{nextDevice, loginTrusted, QString()});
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
}

void AuthStandin::addUser(const QString &name, const QString &password)
{
    markChanged();
    _users[name] = account(password, network);
    _relay.changed("accounts", name);
}

bool AuthStandin::passwordIs(const QString &name, const QString &password) const
{
    const auto found = _users.find(name);
    return found != _users.end() && passwordMatches(found->second, password);
}

QString AuthStandin::issueSession(const QString &deviceId, bool trusted, const QString &username)
{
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
            const auto found = remembered.find(id);
            if (found == remembered.end())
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
