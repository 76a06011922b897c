#include "localrelay/resourceroutes.h"

#include "common/crypto.h"
#include "localrelay/authroutes.h"
#include "localrelay/relayserver.h"

namespace tessary::localrelay {

ResourceRoutes::ResourceRoutes(RelayServer &relay, AuthRoutes &auth, QObject *parent)
    : QObject(parent)
    , _relay(relay)
    , _auth(auth)
{
    connect(&relay, &RelayServer::bridgeMessage, this, &ResourceRoutes::report);
    addRoutes();
}

QString ResourceRoutes::caller(const QString &token) const
{
    const auto found = _auth.sessions().find(token);
    return found == _auth.sessions().end() ? QString() : jsonString(found->second, "device_id");
}

void ResourceRoutes::deliver(const Json &frame, const QString &host)
{
    _relay.sendToBridgeOf(frame, [this, host](const QString &token) { return caller(token) == host; });
}

bool ResourceRoutes::redeliver(const QString &commandId)
{
    const auto found = actions.find(commandId);
    if (found == actions.end())
        return false;
    deliver(found->second.frame, jsonString(found->second.packet, "host_id"));
    return true;
}

void ResourceRoutes::report(const Json &message)
{
    if (!message.is_object() || message.value("type", Json()) != "job_state"
        || message.value("response_kind", Json()) != "resource-result-v1")
        return;
    for (auto &[id, action] : actions) {
        if (message.value("job_id", Json()) == Json(action.job)) {
            action.state = message.value("state", std::string());
            action.detail = message.value("detail", std::string());
            action.reports.push_back(message);
        }
    }
}

void ResourceRoutes::addRoutes()
{
    _relay.override("GET", QStringLiteral("/api/resource-capabilities/([^/]+)"), [this](const RelayRequest &request) {
        if (caller(request.bearer()).isEmpty())
            return RelayReply::error(401, QStringLiteral("Войдите снова"));
        const QString device = request.capture(1);
        if (const auto found = capabilities.find(device); found != capabilities.end())
            return RelayReply::json(found->second);
        bool online = false;
        for (const QString &token : _relay.bridgeTokens())
            online = online || caller(token) == device;
        Json answer = Json::object();
        answer["online"] = online;
        answer["protocol"] = 1;
        return RelayReply::json(answer);
    });
    _relay.override("POST", QStringLiteral("/api/resource-actions"), [this](const RelayRequest &request) {
        const QString sender = caller(request.bearer());
        if (sender.isEmpty())
            return RelayReply::error(401, QStringLiteral("Войдите снова"));
        const Json packet = request.json();
        if (!packet.is_object() || !packet.value("command_id", Json()).is_string()
            || !packet.value("host_id", Json()).is_string() || !packet.value("intent", Json()).is_string()
            || !packet.value("security", Json()).is_string())
            return RelayReply::error(422, QStringLiteral("Некорректный запрос ресурса"));
        Action action;
        action.packet = packet;
        action.sender = sender;
        action.job = "rjob-" + std::to_string(++_jobs);
        Json frame = Json::object();
        frame["type"] = "resource_command";
        frame["job_id"] = action.job;
        frame["command_id"] = packet["command_id"];
        frame["sender_id"] = toStd(sender);
        frame["text"] = packet["intent"];
        frame["security"] = packet["security"];
        frame["project_id"] = "resource-native-v1";
        frame["full_access"] = false;
        action.frame = alter ? alter(frame) : frame;
        const QString id = jsonString(packet, "command_id");
        actions[id] = action;
        deliver(action.frame, jsonString(packet, "host_id"));
        Json answer = Json::object();
        answer["id"] = action.job;
        return RelayReply::json(answer);
    });
    _relay.override("GET", QStringLiteral("/api/resource-actions/([^/]+)"), [this](const RelayRequest &request) {
        const auto found = actions.find(request.capture(1));
        if (found == actions.end() || found->second.sender != caller(request.bearer()))
            return RelayReply::error(404, QStringLiteral("Запрос не найден"));
        Json answer = Json::object();
        answer["state"] = found->second.state;
        answer["detail"] = found->second.detail;
        return RelayReply::json(answer);
    });
    _relay.override("POST", QStringLiteral("/api/resource-audio"), [this](const RelayRequest &request) {
        if (caller(request.bearer()).isEmpty())
            return RelayReply::error(401, QStringLiteral("Войдите снова"));
        const QString id = resourceHash(request.body + QByteArray::number(int(announcements.size()))).left(40);
        announcements[id] = request.json();
        Json answer = Json::object();
        answer["id"] = toStd(id);
        return RelayReply::json(answer);
    });
    _relay.override("PUT", QStringLiteral("/api/resource-audio/([a-f0-9]{40})"), [this](const RelayRequest &request) {
        if (!announcements.count(request.capture(1)))
            return RelayReply::error(404, QStringLiteral("Запись не найдена"));
        audio[request.capture(1)] = request.body;
        return RelayReply::json(Json::object());
    });
    _relay.override("GET", QStringLiteral("/api/resource-audio/([a-f0-9]{40})"), [this](const RelayRequest &request) {
        const QString id = request.capture(1);
        if (beforeDownload)
            beforeDownload(id);
        const auto found = audio.find(id);
        if (found == audio.end())
            return RelayReply::error(404, QStringLiteral("Запись не найдена"));
        return RelayReply::text(200, found->second, "audio/wav");
    });
}

} // namespace tessary::localrelay
