// The command family: conversations, jobs, host views and the paths that take commands.
#include "localrelay/relayidmaker.h"
#include "localrelay/relayserver.h"

namespace tessary::localrelay {
namespace {

RelayReply accepted(RelayServer::State &state, const RelayRequest &request)
{
    Json body = request.json();
    if (!body.is_object())
        return RelayReply::error(422, QStringLiteral("Некорректная команда"));
    body["_path"] = toStd(request.path);
    state.commands.push_back(body);
    Json answer = Json::object();
    answer["job_id"] = RelayIdMaker::make("job-");
    answer["state"] = "queued";
    return RelayReply::json(answer);
}

} // namespace

void RelayServer::addCommandRoutes()
{
    route("GET", QStringLiteral("/api/conversations/([^/]+)"), [this](const RelayRequest &request) {
        const auto found = _state.conversations.find(request.capture(1));
        const std::optional<Caller> from = caller(request);
        // A conversation of another family (a VS Code chat's) is that family's to answer.
        if (found == _state.conversations.end())
            return RelayReply::pass();
        if (!from || !reaches(*from, jsonString(found->second, "host_id")))
            return RelayReply::error(404, QStringLiteral("Разговор не найден"));
        return RelayReply::json(found->second);
    });
    route("GET", QStringLiteral("/api/hosts/([^/]+)/view"), [this](const RelayRequest &request) {
        const std::optional<Caller> from = caller(request);
        if (!from || !reaches(*from, request.capture(1)))
            return RelayReply::error(404, QStringLiteral("Устройство не найдено"));
        const auto found = _state.hostViews.find(request.capture(1));
        if (found != _state.hostViews.end())
            return RelayReply::json(found->second);
        Json view = Json::object();
        view["host_id"] = toStd(request.capture(1));
        view["security_core_required"] = false;
        return RelayReply::json(view);
    });
    // The relay lists jobs as a bare array.
    route("GET", QStringLiteral("/api/jobs"), [this](const RelayRequest &) { return RelayReply::json(_state.jobs); });
    for (const QString &pattern : {QStringLiteral("/api/commands"), QStringLiteral("/api/conversations/[^/]+/commands"),
                                   QStringLiteral("/api/jobs/[^/]+/(?:stop|reply)")}) {
        route("POST", pattern, [this](const RelayRequest &request) { return accepted(_state, request); });
    }
}

} // namespace tessary::localrelay
