#include "localrelay/deliveryroutes.h"

#include "localrelay/authroutes.h"
#include "localrelay/consoleroutes.h"
#include "localrelay/relayserver.h"

namespace tessary::localrelay {
namespace {

Json jsonMember(const Json &map, const char *key)
{
    return map.is_object() && map.contains(key) ? map[key] : Json(nullptr);
}

} // namespace

DeliveryRoutes::DeliveryRoutes(RelayServer &relay, AuthRoutes &auth, ConsoleRoutes &console, QObject *parent)
    : QObject(parent)
    , _relay(relay)
    , _auth(auth)
    , _console(console)
{
    connect(&relay, &RelayServer::bridgeMessageFrom, this, &DeliveryRoutes::hostSaid);
    connect(&relay, &RelayServer::bridgeOpened, this, &DeliveryRoutes::channelsChanged);
    connect(&relay, &RelayServer::bridgeClosed, this, &DeliveryRoutes::channelsChanged);
    console.onNewCommand = [this](const Json &job, const Json &body, const QString &conversation, const QString &sender) {
        command(job, body, conversation, sender);
    };
    console.onJobAction = [this](const Json &job, const QString &kind, const Json &body, const QString &sender) {
        jobAction(job, kind, body, sender);
    };
}

bool DeliveryRoutes::redeliver(const std::string &job)
{
    const auto found = _delivered.find(job);
    if (found == _delivered.end())
        return false;
    deliver(found->second.first, job, found->second.second);
    return true;
}

QString DeliveryRoutes::deviceOf(const QString &token) const
{
    const auto session = _auth.sessions().find(token);
    return session == _auth.sessions().end() ? QString() : jsonString(session->second, "device_id");
}

void DeliveryRoutes::hostSaid(const QString &token, const Json &message)
{
    const QString host = deviceOf(token);
    const Json type = jsonMember(message, "type");
    if (type == "snapshot" && !host.isEmpty()) {
        Json view = message;
        view.erase("type");
        view["host_id"] = toStd(host);
        view["online"] = true;
        view["relay_full_access"] = true;
        view["relay_file_transfer"] = true;
        view["relay_model_selection"] = true;
        view["relay_dictation"] = true;
        _console.hosts[host] = view;
        _served.insert(host);
    } else if (type == "job_state") {
        Json *job = _console.job(jsonString(message, "job_id"));
        if (!job)
            return;
        (*job)["state"] = jsonMember(message, "state");
        if (message.contains("detail"))
            (*job)["detail"] = message["detail"];
    }
}

// A host is online exactly while a channel that presented its session is open.
void DeliveryRoutes::channelsChanged()
{
    std::map<QString, bool> open;
    for (const QString &token : _relay.bridgeTokens())
        open[deviceOf(token)] = true;
    for (const QString &host : _served) {
        const auto view = _console.hosts.find(host);
        if (view != _console.hosts.end())
            view->second["online"] = open.count(host) > 0;
    }
}

void DeliveryRoutes::deliver(const QString &host, const std::string &job, Json frame)
{
    _delivered[job] = {host, frame};
    _relay.sendToBridgeOf(frame, [this, host](const QString &token) { return deviceOf(token) == host; });
}

void DeliveryRoutes::command(const Json &job, const Json &body, const QString &conversation, const QString &sender)
{
    Json frame = Json::object();
    frame["type"] = "command";
    frame["job_id"] = job["id"];
    frame["sender_id"] = toStd(sender);
    for (const auto &[key, value] : body.items()) {
        if (key != "host_id")
            frame[key] = value;
    }
    if (!conversation.isEmpty()) {
        // What the console signed: the conversation, and the folder and agent thread its
        // host had when the console read the conversation.
        const Json answer = _console.conversationAnswer(conversation, false);
        frame["conversation_id"] = toStd(conversation);
        frame["project_id"] = jsonMember(answer, "selected_id");
        frame["native_thread_id"] = jsonMember(answer, "thread_id");
    }
    deliver(jsonString(job, "host_id"), job["id"].get<std::string>(), frame);
}

void DeliveryRoutes::jobAction(const Json &job, const QString &kind, const Json &body, const QString &sender)
{
    Json frame = body;
    frame["type"] = kind == QLatin1String("stop") ? "stop" : "approval";
    frame["job_id"] = job["id"];
    frame["sender_id"] = toStd(sender);
    const QString host = jsonString(job, "host_id");
    _relay.sendToBridgeOf(frame, [this, host](const QString &token) { return deviceOf(token) == host; });
}

} // namespace tessary::localrelay
