// The command family: conversations, jobs, host views and the paths that take commands.
#include "relay-standin/relaystandin.h"

namespace tessary::test {
namespace {

// Keeps the posted body with the request's path added as "_path", and numbers the job by the
// list's length after the push: the first kept command answers "job-1", the second "job-2". A body
// that is not an object is refused with 422 before the push, so it uses up no number.
StandinReply accepted(RelayStandin::State &state, const StandinRequest &request)
{
    Json body = request.json();
    if (!body.is_object())
        return StandinReply::error(422, QStringLiteral("Некорректная команда"));
    body["_path"] = toStd(request.path);
    state.commands.push_back(body);
    Json answer = Json::object();
    answer["job_id"] = "job-" + std::to_string(state.commands.size());
    answer["state"] = "queued";
    return StandinReply::json(answer);
}

} // namespace

void RelayStandin::addCommandRoutes()
{
    route("GET", QStringLiteral("/api/conversations/([^/]+)"), [this](const StandinRequest &request) {
        const auto found = _state.conversations.find(request.capture(1));
        if (found == _state.conversations.end())
            return StandinReply::error(404, QStringLiteral("Разговор не найден"));
        return StandinReply::json(found->second);
    });
    route("GET", QStringLiteral("/api/hosts/([^/]+)/view"), [this](const StandinRequest &request) {
        const auto found = _state.hostViews.find(request.capture(1));
        // A host without an entry in hostViews still gets a 200 with a minimal view, unlike an
        // unknown conversation above, which is a 404.
        if (found != _state.hostViews.end())
            return StandinReply::json(found->second);
        Json view = Json::object();
        view["host_id"] = toStd(request.capture(1));
        view["security_core_required"] = false;
        return StandinReply::json(view);
    });
    // The relay lists jobs as a bare array.
    route("GET", QStringLiteral("/api/jobs"), [this](const StandinRequest &) { return StandinReply::json(_state.jobs); });
    // These patterns capture nothing, so the conversation or job id of a post can be read back
    // only from "_path". A stop or reply is counted as a command too: it gets a new job number,
    // not that of the job it names.
    for (const QString &pattern : {QStringLiteral("/api/commands"), QStringLiteral("/api/conversations/[^/]+/commands"),
                                   QStringLiteral("/api/jobs/[^/]+/(?:stop|reply)")}) {
        route("POST", pattern, [this](const StandinRequest &request) { return accepted(_state, request); });
    }
}

} // namespace tessary::test
