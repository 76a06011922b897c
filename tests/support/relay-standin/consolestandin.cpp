/*
 * Wraps the relay's console routes so that a test can watch and bend them. Each override first
 * lets the relay answer through passOn and then acts on the reply: accepted posts go through keep,
 * which files the body by kind and tells onPosted, while the job list may be filtered. advance
 * works from the other end: it changes a command's job and, once that is completed, looks the
 * command up among the kept ones to update its host's view. The public references are bound
 * through RoutesSeam to the base routes' own data, so a test's writes reach the routes directly.
 */
#include "relay-standin/consolestandin.h"

#include "relay-standin/routesseam.h"

#include <QUrl>

namespace tessary::test {
namespace {

QString decoded(const QString &segment)
{
    return QUrl::fromPercentEncoding(segment.toUtf8());
}

} // namespace

ConsoleStandin::ConsoleStandin(RelayStandin &relay, localrelay::AuthRoutes &auth)
    : ConsoleRoutes(relay, auth)
    , hosts(localrelay::RoutesSeam::hostsOf(*this))
    , conversations(localrelay::RoutesSeam::conversationsOf(*this))
    , current(localrelay::RoutesSeam::currentOf(*this, relay.sharedNetwork()))
    , revision(localrelay::RoutesSeam::revisionOf(*this, relay.sharedNetwork()))
    , _standin(relay)
{
    const auto command = [this](const StandinRequest &request) {
        // The relay answers first, so a refused command is not kept and does not use up one of the
        // stalled ones.
        const StandinReply reply = _standin.passOn(request);
        if (reply.status != 200)
            return reply;
        Json body = request.json();
        body["_path"] = toStd(request.path);
        keep(QStringLiteral("command"), body);
        // Checked after keep, so the command is already on record and onPosted has run when its
        // answer is withheld. With stalledCommands at 2, the next two accepted commands stall and
        // the third gets its reply.
        if (stalledCommands > 0) {
            --stalledCommands;
            return StandinReply::stalled();
        }
        return reply;
    };
    relay.override("POST", QStringLiteral("/api/commands"), command);
    relay.override("POST", QStringLiteral("/api/conversations/([^/]+)/commands"), command);
    relay.override("POST", QStringLiteral("/api/conversations/([^/]+)/select"), [this](const StandinRequest &request) {
        const StandinReply reply = _standin.passOn(request);
        // A selection answered with 409 is kept as well as an accepted one; the other posts here
        // are kept only on 200.
        if (reply.status == 200 || reply.status == 409) {
            Json body = request.json();
            body["_conversation"] = toStd(decoded(request.capture(1)));
            keep(QStringLiteral("select"), body);
        }
        return reply;
    });
    relay.override("POST", QStringLiteral("/api/jobs/([^/]+)/(stop|reply)"), [this](const StandinRequest &request) {
        const StandinReply reply = _standin.passOn(request);
        if (reply.status == 200) {
            Json body = request.json();
            body["_job"] = toStd(decoded(request.capture(1)));
            // The path's second capture, "stop" or "reply", serves directly as the kind that keep
            // files by.
            keep(request.capture(2), body);
        }
        return reply;
    });
    relay.override("GET", QStringLiteral("/api/jobs"), [this](const StandinRequest &request) {
        StandinReply reply = _standin.passOn(request);
        // With nothing unlisted the relay's reply goes back untouched. Otherwise only this answer
        // is filtered: the jobs stay in the relay, where jobs() still shows them.
        if (reply.status != 200 || unlisted.empty())
            return reply;
        Json listed = Json::array();
        for (const Json &job : tryParseJson(reply.body)) {
            if (!unlisted.count(jsonString(job, "command_id")))
                listed.push_back(job);
        }
        return StandinReply::json(listed);
    });
}

const Json &ConsoleStandin::jobs() const
{
    return localrelay::RoutesSeam::jobsOf(*this);
}

void ConsoleStandin::editJobs(const std::function<void(Json &jobs)> &edit)
{
    localrelay::RoutesSeam::editJobs(*this, edit);
}

void ConsoleStandin::setJobs(const Json &jobs)
{
    editJobs([&jobs](Json &kept) { kept = jobs; });
}

void ConsoleStandin::addJob(const Json &job)
{
    localrelay::RoutesSeam::addJob(*this, job);
}

// The body is filed before onPosted is called, so the callback already finds it in its list. Any
// kind other than the three named lands in replies, so a new kind needs its own branch.
void ConsoleStandin::keep(const QString &kind, const Json &body)
{
    if (kind == QLatin1String("command"))
        commands.push_back(body);
    else if (kind == QLatin1String("select"))
        selects.push_back(body);
    else if (kind == QLatin1String("stop"))
        stops.push_back(body);
    else
        replies.push_back(body);
    if (onPosted)
        onPosted(kind, body);
}

// State and detail are both overwritten, so leaving out detail clears the earlier one. The host's
// view changes only for the state "completed".
bool ConsoleStandin::advance(const QString &commandId, const QString &state, const QString &detail)
{
    Json *job = jobOf(commandId);
    if (!job)
        return false;
    (*job)["state"] = toStd(state);
    (*job)["detail"] = toStd(detail);
    _standin.changed("jobs", jsonString(*job, "id"));
    if (state != QLatin1String("completed"))
        return true;
    // The first kept command with this id decides and ends the search, even when its host has no
    // view. Other actions than the two below leave the view as it was.
    for (const Json &posted : commands) {
        if (jsonMember(posted, "command_id") != Json(toStd(commandId)))
            continue;
        auto view = hosts.find(jsonString(posted, "host_id"));
        if (view == hosts.end())
            break;
        if (jsonMember(posted, "action") == Json("select_project"))
            view->second["selected_id"] = posted["project_id"];
        if (jsonMember(posted, "action") == Json("set_model")) {
            view->second["model"] = posted["model"];
            view->second["effort"] = posted["effort"];
        }
        break;
    }
    return true;
}

} // namespace tessary::test
