#include "relay-standin/deliverystandin.h"

#include "relay-standin/authstandin.h"
#include "relay-standin/relaystandin.h"

namespace tessary::test {

DeliveryStandin::DeliveryStandin(RelayStandin &relay, AuthStandin &auth, QObject *parent)
    : QObject(parent)
    , _relay(relay)
    , _auth(auth)
{
    // A later snapshot replaces the earlier one whole; messages of other types are ignored.
    connect(&relay, &RelayStandin::bridgeMessage, this, [this](const Json &message) {
        if (message.is_object() && message.value("type", Json()) == "snapshot")
            _snapshot = message;
    });
    addRoutes();
}

// Sends the stored frame with its old job_id and takes no new number. The frame stays stored, so a
// job can be redelivered repeatedly.
bool DeliveryStandin::redeliver(const std::string &job)
{
    const auto found = _delivered.find(job);
    if (found == _delivered.end())
        return false;
    _relay.sendToBridge(found->second);
    return true;
}

void DeliveryStandin::addRoutes()
{
    // The host id is echoed from the path, and the flag comes from the one kept snapshot whichever
    // host is asked for.
    _relay.override("GET", QStringLiteral("/api/hosts/([^/]+)/view"), [this](const StandinRequest &request) {
        if (!_auth.sessions().count(request.bearer()))
            return StandinReply::error(401, QStringLiteral("Войдите снова"));
        Json view = Json::object();
        view["host_id"] = toStd(request.capture(1));
        view["security_core_required"] = _snapshot.value("security_core_required", false);
        return StandinReply::json(view);
    });
    _relay.override("POST", QStringLiteral("/api/commands"), [this](const StandinRequest &request) {
        const auto session = _auth.sessions().find(request.bearer());
        if (session == _auth.sessions().end())
            return StandinReply::error(401, QStringLiteral("Войдите снова"));
        const Json body = request.json();
        if (!body.is_object() || !body.value("host_id", Json()).is_string())
            return StandinReply::error(422, QStringLiteral("Некорректная команда"));
        _relay.state().commands.push_back(body);
        // The counter moves only after the checks above, so a refused post leaves no gap in the
        // job numbers.
        const std::string job = "job-" + std::to_string(++_jobs);
        Json frame = Json::object();
        frame["type"] = "command";
        frame["job_id"] = job;
        frame["sender_id"] = session->second.value("device_id", Json());
        // The command's members go at the top level of the frame: {"host_id": "h1", "action": "x"}
        // adds only "action" beside type, job_id and sender_id.
        for (const auto &[key, value] : body.items()) {
            if (key != "host_id")
                frame[key] = value;
        }
        // Stored before it is sent, so the job can already be redelivered by whatever reacts to
        // the send.
        _delivered[job] = frame;
        _relay.sendToBridge(frame);
        Json answer = Json::object();
        answer["job_id"] = job;
        answer["state"] = "queued";
        return StandinReply::json(answer);
    });
}

} // namespace tessary::test
