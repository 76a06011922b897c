#include "localrelay/deliveryroutes.h"

#include "localrelay/authroutes.h"
#include "localrelay/consoleroutes.h"
#include "localrelay/jsoncost.h"
#include "localrelay/relayidmaker.h"
#include "localrelay/relayserver.h"

#include <QDateTime>
#include <set>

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

bool open(const Json &job)
{
    const Json state = jsonMember(job, "state");
    return state == Json("queued") || state == Json("accepted") || state == Json("running")
        || state == Json("waiting_approval");
}

// What a host reports of a job it runs, not of one that ended.
bool taken(const Json &state)
{
    return state == Json("accepted") || state == Json("running") || state == Json("waiting_approval");
}

} // namespace

QString DeliveryRoutes::notDeliveredText()
{
    return QStringLiteral("Компьютер был не в сети, и поручение не дошло до него вовремя. "
                          "Отправьте его снова, когда компьютер подключится.");
}

QString DeliveryRoutes::unconfirmedText()
{
    return QStringLiteral("Компьютер не подтвердил поручение. Проверьте результат на компьютере.");
}

QString DeliveryRoutes::notRunningText()
{
    return QStringLiteral("Компьютер больше не выполняет эту задачу. Проверьте результат на компьютере.");
}

DeliveryRoutes::DeliveryRoutes(RelayServer &relay, AuthRoutes &auth, ConsoleRoutes &console, QObject *parent)
    : QObject(parent)
    , _relay(relay)
    , _auth(auth)
    , _console(console)
    , _outbox(relay, [this](const QString &token) { return deviceOf(token); })
{
    _outbox.setExpired(QStringLiteral("command"), [this](const HostOutbox::Entry &entry) { expired(entry); });
    connect(&relay, &RelayServer::bridgeMessageFrom, this, &DeliveryRoutes::hostSaid);
    connect(&relay, &RelayServer::bridgeOpened, this, &DeliveryRoutes::channelsChanged);
    connect(&relay, &RelayServer::bridgeClosed, this, &DeliveryRoutes::channelsChanged);
    console.onNewCommand = [this](const Json &job, const Json &body, const QString &conversation, const QString &sender) {
        command(job, body, conversation, sender);
    };
    console.onJobAction = [this](const Json &job, const QString &kind, const Json &body, const QString &sender) {
        return jobAction(job, kind, body, sender);
    };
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
    // A host closes a channel that stays silent: its pings are answered on that channel.
    if (type == "ping") {
        _relay.sendToBridgeOf(Json{{"type", "pong"}}, [&token](const QString &each) { return each == token; });
        return;
    }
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
        view.erase("active_job");
        view.erase("finished_jobs");
        keepView(host, token, std::move(view));
        if (message.contains("active_job") || message.contains("finished_jobs"))
            reconcile(host, message);
        _outbox.settled(host);
    } else if (type == "job_state" && validState(message)) {
        jobState(host, message);
    }
}

// A host moves only the jobs that were given to it, and none that has ended.
void DeliveryRoutes::jobState(const QString &host, const Json &message)
{
    Json *job = _console.job(jsonString(message, "job_id"));
    if (!job || host.isEmpty() || jsonString(*job, "host_id") != host || !open(*job))
        return;
    (*job)["state"] = message["state"];
    if (message.contains("detail"))
        (*job)["detail"] = message["detail"];
    _relay.changed("jobs", jsonString(*job, "id"));
}

void DeliveryRoutes::endJob(Json &job, const char *state, const QString &detail)
{
    job["state"] = state;
    job["detail"] = toStd(detail);
    _relay.changed("jobs", jsonString(job, "id"));
}

// The host's own account of its jobs: how its last ones ended (what it sent while the relay
// could not hear it arrives here) and which one it runs. A job it took and neither runs
// nor reports ended in a way the relay never heard of (the host was restarted).
void DeliveryRoutes::reconcile(const QString &host, const Json &snapshot)
{
    std::set<std::string> ended;
    for (const Json &each : jsonList(snapshot, "finished_jobs")) {
        if (!each.is_object() || !jsonIsString(each, "job_id") || !validState(each) || taken(each["state"])
            || each["state"] == Json("queued"))
            continue;
        const std::string id = each["job_id"].get<std::string>();
        ended.insert(id);
        jobState(host, each);
        _outbox.acknowledged(host, id);
    }
    const Json active = jsonMember(snapshot, "active_job");
    if (active.is_string()) {
        Json *job = _console.job(fromStd(active.get<std::string>()));
        if (job && jsonString(*job, "host_id") == host && jsonMember(*job, "state") == Json("queued")) {
            (*job)["state"] = "running";
            _relay.changed("jobs", jsonString(*job, "id"));
        }
        _outbox.acknowledged(host, active.get<std::string>());
    }
    for (Json &job : _console._jobs) {
        if (jsonString(job, "host_id") != host || !taken(jsonMember(job, "state")))
            continue;
        const Json id = jsonMember(job, "id");
        if (id == active || (id.is_string() && ended.count(id.get<std::string>())))
            continue;
        endJob(job, "unknown", notRunningText());
        _console.jobsChanged();
    }
}

// A command whose time is up ends: as never delivered when its host never got it, as
// unconfirmed when it was sent and never answered.
void DeliveryRoutes::expired(const HostOutbox::Entry &entry)
{
    Json *job = _console.job(fromStd(entry.key));
    if (!job || jsonMember(*job, "state") != Json("queued"))
        return;
    if (entry.sent)
        endJob(*job, "unknown", unconfirmedText());
    else
        endJob(*job, "failed", notDeliveredText());
}

std::set<QString> DeliveryRoutes::onlineHosts() const
{
    std::set<QString> open;
    for (const QString &token : _relay.bridgeTokens())
        open.insert(deviceOf(token));
    return open;
}

// A host's view is held within the shares of its account and of the user of the computer
// whose channel sent it (ViewShares), by what it costs in memory; the views that make room
// for it go, and a view that finds none is not kept (the host's last one stays).
void DeliveryRoutes::keepView(const QString &host, const QString &token, Json view)
{
    const Json *session = _auth.session(token);
    ViewShares::Hold hold;
    hold.user = _relay.channelUser(token);
    hold.account = session ? jsonString(*session, "network_id") : QString();
    hold.cost = JsonCost::of(view);
    const std::set<QString> open = onlineHosts();
    const qint64 before = _views.held();
    const std::optional<std::vector<QString>> gone
        = _views.admit(host, hold, [&open](const QString &each) { return open.count(each) > 0; });
    if (!gone)
        return;
    for (const QString &each : *gone) {
        _console._hosts.erase(each);
        _served.erase(each);
    }
    _console._hosts[host] = std::move(view);
    _served.insert(host);
    // A view of many megabytes is many small blocks: what the allocator keeps of the ones
    // let go (this host's last view, those that made room) goes back to the system.
    _relay.letGo(before - (_views.held() - hold.cost));
}

void DeliveryRoutes::dropView(const QString &host)
{
    _views.forget(host);
    _console._hosts.erase(host);
    _served.erase(host);
}

// A host is online exactly while a channel that presented its session is open. A large
// view of a host that left is let go: it is the host's to send again when it is back.
void DeliveryRoutes::channelsChanged()
{
    const std::set<QString> open = onlineHosts();
    qint64 freed = 0;
    for (const QString &host : std::set<QString>(_served)) {
        const bool online = open.count(host) > 0;
        if (!online && _views.costOf(host) > ViewShares::kOffline) {
            freed += _views.costOf(host);
            dropView(host);
            continue;
        }
        const auto view = _console._hosts.find(host);
        if (view != _console._hosts.end())
            view->second["online"] = online;
    }
    _relay.letGo(freed);
}

void DeliveryRoutes::deliver(const QString &host, const std::string &job, Json frame)
{
    HostOutbox::Entry entry;
    entry.key = job;
    entry.host = host;
    entry.deadline = HostOutbox::deadlineOf(frame, QDateTime::currentMSecsSinceEpoch());
    entry.kind = QStringLiteral("command");
    entry.kept = true;
    entry.frame = std::move(frame);
    if (!_outbox.put(std::move(entry))) {
        if (Json *made = _console.job(fromStd(job)))
            endJob(*made, "failed", QStringLiteral("Слишком много поручений ждут компьютер. Повторите позже"));
    }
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
        const Json answer = _console.conversationAnswer(conversation);
        frame["conversation_id"] = toStd(conversation);
        frame["project_id"] = jsonMember(answer, "selected_id");
        frame["native_thread_id"] = jsonMember(answer, "thread_id");
    }
    deliver(jsonString(job, "host_id"), job["id"].get<std::string>(), std::move(frame));
}

bool DeliveryRoutes::jobAction(const Json &job, const QString &kind, const Json &body, const QString &sender)
{
    Json frame = body;
    frame["type"] = kind == QLatin1String("stop") ? "stop" : "approval";
    frame["job_id"] = job["id"];
    frame["sender_id"] = toStd(sender);
    HostOutbox::Entry entry;
    // Each stop or answer is its own: a second one replaces none that waits.
    entry.key = jsonText(job, "id") + '/' + frame["type"].get<std::string>() + '/'
        + (jsonIsString(body, "command_id") ? body["command_id"].get<std::string>() : RelayIdMaker::make(""));
    entry.host = jsonString(job, "host_id");
    entry.deadline = HostOutbox::deadlineOf(frame, QDateTime::currentMSecsSinceEpoch());
    entry.frame = std::move(frame);
    entry.kind = kind == QLatin1String("stop") ? QStringLiteral("stop") : QStringLiteral("approval");
    entry.kept = true;
    return _outbox.put(std::move(entry));
}

} // namespace tessary::localrelay
