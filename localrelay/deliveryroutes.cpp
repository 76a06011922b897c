#include "localrelay/deliveryroutes.h"

#include "localrelay/authroutes.h"
#include "localrelay/consoleroutes.h"
#include "localrelay/relayserver.h"

namespace tessary::localrelay {
namespace {

// A job's state as a host reports it: a short word, and a detail of a few kilobytes.
bool validState(const Json &message)
{
    const Json state = tessary::jsonMember(message, "state");
    const Json detail = tessary::jsonMember(message, "detail");
    return state.is_string() && !state.get<std::string>().empty() && state.get<std::string>().size() <= 32
        && (detail.is_null() || (detail.is_string() && detail.get<std::string>().size() <= 16 * 1024));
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
    const Json *session = _auth.session(token);
    return session ? jsonString(*session, "device_id") : QString();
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
        // This relay grants consoles no full access: their tasks run under the host's
        // approvals, whatever a console wishes.
        view["relay_full_access"] = false;
        view["relay_file_transfer"] = true;
        view["relay_model_selection"] = true;
        view["relay_dictation"] = true;
        keepView(host, std::move(view));
    } else if (type == "job_state" && validState(message)) {
        // A host moves only the jobs that were given to it.
        Json *job = _console.job(jsonString(message, "job_id"));
        if (!job || host.isEmpty() || jsonString(*job, "host_id") != host)
            return;
        (*job)["state"] = message["state"];
        if (message.contains("detail"))
            (*job)["detail"] = message["detail"];
        _relay.changed("jobs", jsonString(*job, "id"));
    }
}

// The views of all hosts share a budget: when a new one does not fit, the views of hosts
// that are off line longest go first; a view that still does not fit is not kept.
void DeliveryRoutes::keepView(const QString &host, Json view)
{
    const qint64 size = qint64(compactJson(view).size());
    _viewBytes[host] = size;
    qint64 total = 0;
    for (const auto &[each, bytes] : _viewBytes)
        total += bytes;
    const std::vector<QString> open = [this] {
        std::vector<QString> tokens;
        for (const QString &token : _relay.bridgeTokens())
            tokens.push_back(deviceOf(token));
        return tokens;
    }();
    for (auto it = _served.begin(); it != _served.end() && total > kViewBudget;) {
        const QString each = *it;
        if (each == host || std::find(open.begin(), open.end(), each) != open.end()) {
            ++it;
            continue;
        }
        total -= _viewBytes[each];
        _viewBytes.erase(each);
        _console.hosts.erase(each);
        it = _served.erase(it);
    }
    if (total > kViewBudget) {
        _viewBytes.erase(host);
        return;
    }
    _console.hosts[host] = std::move(view);
    _served.insert(host);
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
    // Only jobs the console family still holds may be sent again: the deliveries of jobs
    // it let go are forgotten once they are as many again as its jobs, so that each
    // delivery costs a constant share of one look through them.
    if (_delivered.size() > 2 * _console.jobs.size() + std::size_t(ConsoleRoutes::kJobsPerNetwork)) {
        std::erase_if(_delivered, [this](const auto &entry) { return !_console.job(fromStd(entry.first)); });
    }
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
