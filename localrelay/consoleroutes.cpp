/*
 * Answers the relay's requests about conversations, jobs and device views: the constructor
 * registers the handlers, and each of them asks caller() for a signed-in caller before it looks at
 * any record. A job gets a rising number when it enters _jobs; the indexes hold that number rather
 * than a position, and positionOf turns it into a place in the list. So _jobs, _jobNumbers, the
 * indexes and _jobShares must change together, which addJob, removeJobs and indexJobs take care
 * of. Conversations are made on demand, one for a host and project, and pruned by host together
 * with their archives. The text of a network's job listing is kept until one of its jobs is added,
 * removed or handed out for change.
 */
#include "localrelay/consoleroutes.h"

#include "localrelay/archivepages.h"
#include "localrelay/relayidmaker.h"

#include <QUrl>

#include <set>

namespace tessary::localrelay {
namespace {

RelayReply signInFirst()
{
    return RelayReply::error(401, QStringLiteral("Войдите снова"));
}

// A path segment as the relay reads it: percent-decoded.
QString decoded(const QString &segment)
{
    // Decoding comes after the route has matched, so the result can hold a slash although the
    // pattern's segment could not: "a%2Fb" becomes "a/b".
    return QUrl::fromPercentEncoding(segment.toUtf8());
}

} // namespace

ConsoleRoutes::ConsoleRoutes(RelayServer &relay, AuthRoutes &auth)
    : _relay(relay)
    , _auth(auth)
    , _archive(relay, "archives", "archive_items")
{
    // The handlers capture this object, so it has to live for as long as the relay may call them.
    addRoutes();
}

// The session is checked before the relay is asked: a request whose bearer has no session gets no
// caller, whatever the relay would have said of it.
std::optional<RelayServer::Caller> ConsoleRoutes::caller(const RelayRequest &request) const
{
    if (!_auth.hasSession(request.bearer()))
        return std::nullopt;
    return _relay.caller(request);
}

bool ConsoleRoutes::reaches(const RelayRequest &request, const QString &host) const
{
    const std::optional<RelayServer::Caller> from = caller(request);
    return from && _relay.reaches(*from, host);
}

// An unknown conversation and one out of reach both give false, so a handler that relies on this
// alone answers the two alike.
bool ConsoleRoutes::reachesConversation(const RelayRequest &request, const QString &id) const
{
    const auto found = _conversations.find(id);
    return found != _conversations.end() && reaches(request, jsonString(found->second, "host_id"));
}

// Null while the network has no entry. An entry may still have an empty current conversation, so
// callers check both.
const ConsoleRoutes::Selection *ConsoleRoutes::selectionOf(const QString &network) const
{
    const auto found = _selections.find(network);
    return found == _selections.end() ? nullptr : &found->second;
}

// A state other than these four, a missing or unfamiliar one included, counts as finished, and
// such a job may be dropped to make room.
bool ConsoleRoutes::jobOpen(const Json &job) const
{
    const QString state = jsonString(job, "state");
    return state == QLatin1String("queued") || state == QLatin1String("accepted") || state == QLatin1String("running")
        || state == QLatin1String("waiting_approval");
}

// Rebuilds the numbers, the indexes and the shares from _jobs as it stands. The networks and users
// go into fresh maps because the old ones are still read during the walk; swapping them in at the
// end also sheds the entries of jobs no longer in the list.
void ConsoleRoutes::indexJobs()
{
    jobsChanged();
    _jobsById.clear();
    _jobsByCommand.clear();
    _jobsOfNetwork.clear();
    _jobNumbers.clear();
    // Counted afresh under the same bounds, then put in place of the old count, so nothing is
    // counted twice.
    FairBudget shares(_jobShares.bounds());
    std::map<std::string, QString> networks;
    std::map<std::string, QString> users;
    for (std::size_t i = 0; i < _jobs.size(); ++i) {
        // The counter is not reset on a rebuild: if it stands at 7, two jobs get 7 and 8. The
        // numbers therefore rise along the list, which the binary searches in positionOf and
        // removeJobs depend on.
        const std::uint64_t number = _nextJobNumber++;
        _jobNumbers.push_back(number);
        const std::string id = jsonMember(_jobs[i], "id").is_string() ? _jobs[i]["id"].get<std::string>() : std::string();
        _jobsById[id] = number;
        if (jsonMember(_jobs[i], "command_id").is_string())
            _jobsByCommand[_jobs[i]["command_id"].get<std::string>()] = number;
        // A network already noted for the job is kept; the relay is asked for the device's present
        // network only when there is none. A job without a noted user is counted under an empty
        // name.
        const auto known = _jobNetworks.find(id);
        const QString network = known != _jobNetworks.end() ? known->second : _relay.networkOfDevice(jsonString(_jobs[i], "host_id"));
        const auto user = _jobUsers.find(id);
        networks[id] = network;
        _jobsOfNetwork[network].push_back(number);
        users[id] = user != _jobUsers.end() ? user->second : QString();
        shares.add(users[id], network, 1);
    }
    _jobNetworks = std::move(networks);
    _jobUsers = std::move(users);
    _jobShares = shares;
}

// The caller checks the shares beforehand; nothing is refused here. The new number is higher than
// those before it, so appending keeps both _jobNumbers and the network's own list in rising order.
// The network's kept listing lacks the new job and is dropped.
void ConsoleRoutes::addJob(const Json &job, const QString &user, const QString &network)
{
    const std::string id = jsonText(job, "id");
    const std::uint64_t number = _nextJobNumber++;
    _jobsById[id] = number;
    if (jsonMember(job, "command_id").is_string())
        _jobsByCommand[job["command_id"].get<std::string>()] = number;
    _jobNetworks[id] = network;
    _jobsOfNetwork[network].push_back(number);
    _jobUsers[id] = user;
    _jobShares.add(user, network, 1);
    _jobs.push_back(job);
    _jobNumbers.push_back(number);
    _listed.erase(network);
}

// Numbers stay with their jobs while positions shift. With the numbers 4, 7, 9, asking for 7 gives
// position 1; asking for 8 lands on 9, which differs, so there is no position.
std::optional<std::size_t> ConsoleRoutes::positionOf(std::uint64_t number) const
{
    const auto found = std::lower_bound(_jobNumbers.begin(), _jobNumbers.end(), number);
    if (found == _jobNumbers.end() || *found != number)
        return std::nullopt;
    return std::size_t(found - _jobNumbers.begin());
}

// Goes from key to number and from number to position. The position holds only until jobs are
// removed or the list is rebuilt.
std::optional<std::size_t> ConsoleRoutes::jobAt(const std::map<std::string, std::uint64_t> &index, const std::string &value) const
{
    const auto found = index.find(value);
    return found == index.end() ? std::nullopt : positionOf(found->second);
}

// A network's oldest finished jobs go while it holds more than its share; a job still
// running stays.
void ConsoleRoutes::pruneJobs()
{
    // With no user or network named, the bounds of each network and of the whole are applied, but
    // not those of the users.
    dropFinishedJobs(std::nullopt, 0);
}

// Room for one more job of `user` on `network`: the oldest finished jobs of that network
// go while it holds its share, those of that user while the user holds its share, and
// anybody's while all hold the whole. A share full of finished jobs never refuses a new
// one; only jobs still running do.
void ConsoleRoutes::makeRoomForJob(const QString &user, const QString &network)
{
    dropFinishedJobs(std::make_pair(user, network), 1);
}

// Finding what may go costs what could go: a request that makes room for its network
// alone looks through that network's jobs, and nothing is rebuilt when none can go (a host
// that is away keeps its jobs queued, and each refused command walked and copied everyone's
// jobs and their indexes on the relay's thread).
void ConsoleRoutes::dropFinishedJobs(const std::optional<std::pair<QString, QString>> &making, qint64 room)
{
    // An excess is what is held plus the room wanted, less the bound: a network holding exactly
    // kJobsPerNetwork with room for 1 wanted has an excess of 1, so one finished job has to go.
    // Zero or less means nothing is owed there.
    std::map<QString, qint64> networkExcess;
    std::map<QString, qint64> userExcess;
    if (making) {
        networkExcess[making->second] = _jobShares.ofAccount(making->second) + room - kJobsPerNetwork;
        userExcess[making->first] = _jobShares.ofUser(making->first) + room - kJobsPerUser;
    } else {
        for (const auto &[network, positions] : _jobsOfNetwork)
            networkExcess[network] = _jobShares.ofAccount(network) - kJobsPerNetwork;
    }
    qint64 totalExcess = _jobShares.held() + room - kJobsInAll;
    const auto positive = [](const auto &entry) { return entry.second > 0; };
    if (totalExcess <= 0 && std::none_of(networkExcess.begin(), networkExcess.end(), positive)
        && std::none_of(userExcess.begin(), userExcess.end(), positive))
        return;
    const auto valueOf = [](const std::map<std::string, QString> &index, const std::string &id) {
        const auto found = index.find(id);
        return found == index.end() ? QString() : found->second;
    };
    std::set<std::size_t> going;
    // Marks a job as going when any excess that applies to it is still positive, and then lowers
    // all of them, since one departure eases its network, its user and the whole at once. Both
    // walks below run from the oldest job on, so the oldest finished ones are taken first.
    const auto consider = [&](std::size_t at) {
        const Json &job = _jobs[at];
        const std::string id = jsonMember(job, "id").is_string() ? job["id"].get<std::string>() : std::string();
        const auto network = networkExcess.find(valueOf(_jobNetworks, id));
        const auto user = userExcess.find(valueOf(_jobUsers, id));
        const bool over = totalExcess > 0 || (network != networkExcess.end() && network->second > 0)
            || (user != userExcess.end() && user->second > 0);
        // An open job is passed over without lowering an excess, so the walk looks further for a
        // finished one. If there are too few, an excess stays positive, and command() finds that
        // out by asking the shares again.
        if (!over || jobOpen(job))
            return;
        --totalExcess;
        if (network != networkExcess.end())
            --network->second;
        if (user != userExcess.end())
            --user->second;
        // Only noted here: taking the job out now would shift the positions that the rest of the
        // walk uses.
        going.insert(at);
        _relay.changed("jobs", QString::fromStdString(id));
    };
    // The short walk is enough only when neither the user nor the whole is over, because their
    // finished jobs may lie on other networks.
    if (making && totalExcess <= 0 && userExcess[making->first] <= 0) {
        // The network's oldest ended jobs come first: the walk ends once enough of them go.
        qint64 &excess = networkExcess[making->second];
        for (const std::uint64_t number : jobsOf(making->second)) {
            if (excess <= 0)
                break;
            if (const std::optional<std::size_t> at = positionOf(number))
                consider(*at);
        }
    } else {
        // This walk goes to the end of the list; once no excess is left, consider() turns the
        // remaining jobs down.
        for (std::size_t at = 0; at < _jobs.size(); ++at)
            consider(at);
    }
    removeJobs(going);
}

// What goes takes its own entries with it; the list closes up behind it, a move of each
// later job, and the other jobs' entries stay as they are.
void ConsoleRoutes::removeJobs(const std::set<std::size_t> &going)
{
    // Nothing to remove means no pass over the list at all.
    if (going.empty())
        return;
    // The entries go first, while the positions in `going` still match _jobs and _jobNumbers;
    // closing up the list comes after.
    for (const std::size_t at : going) {
        const Json &job = _jobs[at];
        const std::uint64_t number = _jobNumbers[at];
        const std::string id = jsonMember(job, "id").is_string() ? job["id"].get<std::string>() : std::string();
        // An entry is erased only if it still leads to this job. When a later job has the same id
        // or command id, the entry holds that job's number and must stay.
        const auto forget = [number](std::map<std::string, std::uint64_t> &index, const std::string &key) {
            const auto found = index.find(key);
            if (found != index.end() && found->second == number)
                index.erase(found);
        };
        forget(_jobsById, id);
        if (jsonMember(job, "command_id").is_string())
            forget(_jobsByCommand, job["command_id"].get<std::string>());
        const auto network = _jobNetworks.find(id);
        const auto user = _jobUsers.find(id);
        const QString networkName = network != _jobNetworks.end() ? network->second : QString();
        // Given back under the same user and network names the job was counted under; other names
        // would leave the shares out of step with the list.
        _jobShares.give(user != _jobUsers.end() ? user->second : QString(), networkName, 1);
        if (const auto listed = _jobsOfNetwork.find(networkName); listed != _jobsOfNetwork.end()) {
            std::vector<std::uint64_t> &numbers = listed->second;
            const auto found = std::lower_bound(numbers.begin(), numbers.end(), number);
            if (found != numbers.end() && *found == number)
                numbers.erase(found);
            // An emptied network leaves the index, so pruneJobs does not go on visiting networks
            // that have no jobs.
            if (numbers.empty())
                _jobsOfNetwork.erase(listed);
        }
        _listed.erase(networkName);
        if (network != _jobNetworks.end())
            _jobNetworks.erase(network);
        if (user != _jobUsers.end())
            _jobUsers.erase(user);
    }
    // Closes the gaps in one pass and keeps the order. With five jobs and positions 1 and 3 going,
    // job 0 stays, 2 moves to 1, 4 moves to 2, and both lists are cut to three. The numbers move
    // along with their jobs, or positionOf would find the wrong one.
    std::size_t kept = 0;
    for (std::size_t at = 0; at < _jobs.size(); ++at) {
        if (going.count(at))
            continue;
        if (kept != at) {
            _jobs[kept] = std::move(_jobs[at]);
            _jobNumbers[kept] = _jobNumbers[at];
        }
        ++kept;
    }
    // The JSON value has no resize of its own, so the array inside it is cut. get_ref throws if
    // _jobs is not an array.
    _jobs.get_ref<Json::array_t &>().resize(kept);
    _jobNumbers.resize(kept);
}

void ConsoleRoutes::prune()
{
    pruneJobs();
    pruneConversations();
}

// The lowest ids go first; each network's current conversation stays.
void ConsoleRoutes::pruneConversations(const std::optional<QString> &host)
{
    // Gathered over all networks, since a conversation on this host may be the current one of any
    // of them.
    std::set<QString> current;
    for (const auto &[network, selection] : _selections)
        current.insert(selection.current);
    std::set<QString> crowded;
    // With a host named, only its conversations are looked at; otherwise each host that has a
    // conversation is.
    if (host) {
        crowded.insert(*host);
    } else {
        for (const auto &[id, record] : _conversations)
            crowded.insert(jsonString(record, "host_id"));
    }
    for (const QString &each : crowded) {
        // A copy of the ids, so that removing conversations inside the loop does not disturb the
        // walk.
        const std::set<QString> ids = _conversations.on(each);
        qsizetype excess = qsizetype(ids.size()) - kConversationsPerHost;
        for (auto it = ids.begin(); it != ids.end() && excess > 0; ++it) {
            // Skipped without lowering the excess, so the next id is tried instead. A host may
            // stay above its bound when what is left is current somewhere.
            if (current.count(*it))
                continue;
            --excess;
            // The archive goes with its record; otherwise its messages would stay behind with no
            // conversation to reach them through.
            _archive.remove(*it);
            _relay.changed("conversations", *it);
            _conversations.remove(*it);
        }
    }
}

// Starts from the host's view and lays the conversation's own fields over it, so on a shared key
// the conversation wins. An unknown conversation gives null, which the general route turns into a
// 404.
Json ConsoleRoutes::conversationAnswer(const QString &id) const
{
    const auto found = _conversations.find(id);
    if (found == _conversations.end())
        return nullptr;
    const QString host = jsonString(found->second, "host_id");
    const auto view = _hosts.find(host);
    Json answer = view == _hosts.end() ? Json::object() : view->second;
    for (const auto &[key, value] : found->second.items()) {
        // Keys with a leading underscore, such as _archive_thread, are the relay's own notes and
        // do not go to the client.
        if (key != "project_id" && !key.starts_with('_'))
            answer[key] = value;
    }
    answer["conversation_id"] = toStd(id);
    answer["host_id"] = toStd(host);
    // The archive the host keeps of the folder's thread pages before the live messages.
    answer["history_paging"] = "before-v1";
    // An archive left over from another thread counts as empty here, in agreement with page(),
    // which shows nothing of it.
    const qint64 total = archiveCurrent(id) ? _archive.total(id) : 0;
    answer["archive_total"] = total;
    answer["history_total"] = total;
    return answer;
}

// Finds the conversation of a folder or makes it. The id follows from its parts, host "h1" and
// project "p1" giving "conv-h1-p1", so a folder whose record was pruned gets the same id when it
// is made again. Pruning is left to the callers, as this may add one more to the host.
QString ConsoleRoutes::conversationFor(const QString &host, const QString &project)
{
    if (const std::optional<QString> known = _conversations.of(host, project))
        return *known;
    const QString id = QStringLiteral("conv-") + host + QLatin1Char('-') + project;
    Json record = Json::object();
    record["host_id"] = toStd(host);
    record["project_id"] = toStd(project);
    _conversations.put(id, record);
    _relay.changed("conversations", id);
    return id;
}

// The host's view holds the selected project's thread at its top level and the others' in its
// project list, hence the two lookups. An empty result means the thread is not known, not that the
// folder has a new one.
QString ConsoleRoutes::threadOf(const QString &id) const
{
    const auto found = _conversations.find(id);
    if (found == _conversations.end())
        return QString();
    const auto view = _hosts.find(jsonString(found->second, "host_id"));
    if (view == _hosts.end())
        return QString();
    const Json project = found->second["project_id"];
    if (jsonMember(view->second, "selected_id") == project)
        return jsonString(view->second, "thread_id");
    for (const Json &each : jsonList(view->second, "projects")) {
        if (jsonMember(each, "id") == project)
            return jsonString(each, "thread_id");
    }
    return QString();
}

// A folder that started a new thread shows none of the old one's archive; until its host
// archives the new one, the conversation pages nothing.
bool ConsoleRoutes::archiveCurrent(const QString &id) const
{
    const auto found = _conversations.find(id);
    if (found == _conversations.end() || !_archive.has(id))
        return false;
    const QString archived = jsonString(found->second, "_archive_thread");
    const QString now = threadOf(id);
    // With "t1" archived, a present thread "t1" or an unknown one still shows the archive, while
    // "t2" hides it. An archive with no thread noted is not shown.
    return !archived.isEmpty() && (now.isEmpty() || now == archived);
}

// A host archives the finished messages of a folder's thread, every message again from
// the first on each pass, in batches: a known message keeps its place, a new one comes
// last, and another thread of the folder starts the archive anew.
RelayReply ConsoleRoutes::keepArchive(const RelayRequest &request)
{
    const std::optional<RelayServer::Caller> from = caller(request);
    if (!from)
        return signInFirst();
    const Json &body = request.json();
    const QString project = jsonString(body, "project_id");
    const QString thread = jsonString(body, "thread_id");
    const Json list = jsonList(body, "messages");
    const std::vector<Json> messages(list.begin(), list.end());
    // A batch is taken whole or not at all: one to 40 messages, and a single invalid one refuses
    // the rest before anything is stored.
    const bool valid = !project.isEmpty() && project.size() <= 256 && !thread.isEmpty() && thread.size() <= 256
        && !messages.empty() && messages.size() <= 40
        && std::all_of(messages.begin(), messages.end(), [](const Json &each) { return MessageArchive::validMessage(each); });
    if (!valid)
        return RelayReply::error(422, QStringLiteral("Некорректный архив разговора"));
    // The host is the calling device itself, not something named in the body, so a device archives
    // only under its own conversations.
    const QString id = conversationFor(from->device, project);
    // A copy: the stored record stays as it was until the put below. The lookup cannot miss,
    // because conversationFor has just found or made the record.
    Json record = _conversations.find(id)->second;
    const bool sameThread = jsonString(record, "_archive_thread") == thread;
    const MessageArchive::Owner owner{from->network, request.user};
    const bool kept = sameThread ? _archive.merge(id, owner, messages) : _archive.replace(id, owner, messages);
    if (!kept)
        return RelayReply::error(507, QStringLiteral("Архив разговора не помещается на сервере. Освободите место, удалив старые разговоры"));
    // The thread is noted only once its messages are kept. After a refusal the record still names
    // the old thread, so the next batch starts the archive anew again instead of merging into the
    // old one.
    if (!sameThread) {
        record["_archive_thread"] = toStd(thread);
        _conversations.put(id, record);
        _relay.changed("conversations", id);
    }
    pruneConversations(from->device);
    Json answer = Json::object();
    answer["id"] = RelayIdMaker::make("archive-");
    answer["conversation_id"] = toStd(id);
    return RelayReply::json(answer);
}

// The pointer leads into _jobs and may be written through; it is good only until a job is added or
// removed. Null for an unknown id.
Json *ConsoleRoutes::job(const QString &jobId)
{
    const std::optional<std::size_t> at = jobAt(_jobsById, toStd(jobId));
    return at ? touched(*at) : nullptr;
}

// The caller may change the job through the pointer, so the listing that contains it is dropped
// beforehand, whether or not a change follows. Without a known network it cannot be told which
// listing that is, and jobsChanged() is called instead.
Json *ConsoleRoutes::touched(std::size_t at)
{
    Json &found = _jobs[at];
    const auto network = _jobNetworks.find(jsonText(found, "id"));
    if (network != _jobNetworks.end())
        _listed.erase(network->second);
    else
        jobsChanged();
    return &found;
}


Json *ConsoleRoutes::jobOf(const QString &commandId)
{
    const std::optional<std::size_t> at = jobAt(_jobsByCommand, toStd(commandId));
    return at ? touched(*at) : nullptr;
}

void ConsoleRoutes::addRoutes()
{
    addConversationRoutes();
    addCommandRoutes();
}

// The first route that matches answers: the named conversation paths ("current",
// "resolve") go in before the general one.
void ConsoleRoutes::addConversationRoutes()
{
    _relay.route("POST", QStringLiteral("/api/conversations/archive"),
                 [this](const RelayRequest &request) { return keepArchive(request); });
    _relay.route("GET", QStringLiteral("/api/conversations/current"), [this](const RelayRequest &request) {
        const std::optional<RelayServer::Caller> from = caller(request);
        if (!from)
            return signInFirst();
        const Selection *selection = selectionOf(from->network);
        // Reach is checked again at each read: a conversation chosen earlier may since be out of
        // the caller's reach.
        if (!selection || selection->current.isEmpty() || !reachesConversation(request, selection->current))
            return RelayReply::error(404, QStringLiteral("Текущий разговор не выбран"));
        Json answer = conversationAnswer(selection->current);
        // The client sends this number back as expected_revision when it selects, which is how
        // select() notices a choice made in between.
        answer["selection_revision"] = selection->revision;
        return RelayReply::json(answer);
    });
    _relay.route("GET", QStringLiteral("/api/conversations/resolve"), [this](const RelayRequest &request) {
        if (!caller(request))
            return signInFirst();
        const QString host = request.query.queryItemValue(QStringLiteral("host_id"), QUrl::FullyDecoded);
        const QString project = request.query.queryItemValue(QStringLiteral("project_id"), QUrl::FullyDecoded);
        const auto view = _hosts.find(host);
        // Checked before conversationFor, which would otherwise store a record for whatever host
        // and project the query names.
        if (view == _hosts.end() || project.isEmpty() || project.size() > 256 || !reaches(request, host))
            return RelayReply::error(404, QStringLiteral("Разговор не найден"));
        const QString id = conversationFor(host, project);
        // Built before the pruning, which may drop this very conversation if its id is among the
        // lowest and no network has it as current.
        const Json answer = conversationAnswer(id);
        pruneConversations(host);
        return RelayReply::json(answer);
    });
    // Unlike the other patterns, this one lets the id contain slashes.
    _relay.route("GET", QStringLiteral("/api/conversations/(.+)/messages"),
                    [this](const RelayRequest &request) { return page(request); });
    _relay.route("GET", QStringLiteral("/api/conversations/([^/]+)"), [this](const RelayRequest &request) {
        if (!caller(request))
            return signInFirst();
        const QString id = decoded(request.capture(1));
        // A conversation of another family (a VS Code chat's) is that family's to answer.
        if (!_conversations.count(id))
            return RelayReply::pass();
        const Json answer = reachesConversation(request, id) ? conversationAnswer(id) : Json();
        if (answer.is_null())
            return RelayReply::error(404, QStringLiteral("Разговор не найден"));
        return RelayReply::json(answer);
    });
    _relay.route("POST", QStringLiteral("/api/conversations/([^/]+)/select"),
                    [this](const RelayRequest &request) { return select(request); });
    _relay.route("GET", QStringLiteral("/api/hosts/([^/]+)/view"), [this](const RelayRequest &request) {
        if (!caller(request))
            return signInFirst();
        const QString host = decoded(request.capture(1));
        const auto view = _hosts.find(host);
        if (view == _hosts.end() || !reaches(request, host))
            return RelayReply::error(404, QStringLiteral("Устройство не найдено"));
        return RelayReply::json(view->second);
    });
}

RelayReply ConsoleRoutes::select(const RelayRequest &request)
{
    const std::optional<RelayServer::Caller> from = caller(request);
    if (!from)
        return signInFirst();
    const QString id = decoded(request.capture(1));
    if (!reachesConversation(request, id))
        return RelayReply::error(404, QStringLiteral("Разговор не найден"));
    const Json &body = request.json();
    if (!body.is_object())
        return RelayReply::error(422, QStringLiteral("Некорректный выбор"));
    // This makes the network's entry on its first selection, and the entry stays even if the
    // request is refused below; its current conversation is then empty.
    Selection &selection = _selections[from->network];
    // Cut before both comparing and storing, so a long id still matches itself when it is sent
    // again.
    const QString requestId = jsonString(body, "request_id").left(128);
    // The same request again (its answer was lost) changes nothing a second time.
    const bool repeated = !requestId.isEmpty() && requestId == selection.last && selection.current == id;
    const Json expected = jsonMember(body, "expected_revision");
    // At revision 4, a request expecting 4 is taken and makes it 5; another device still expecting
    // 4 gets the 409. The first request sent again also expects 4, but counts as repeated and is
    // answered with 5. A null expectation skips the check.
    if (!repeated && !expected.is_null() && expected != Json(selection.revision))
        return RelayReply::error(409, QStringLiteral("Выбор уже изменён на другом устройстве"));
    if (!repeated) {
        ++selection.revision;
        selection.current = id;
        selection.last = requestId;
        _relay.changed("selections", from->network);
    }
    Json answer = Json::object();
    answer["conversation_id"] = toStd(id);
    answer["selection_revision"] = selection.revision;
    return RelayReply::json(answer);
}

RelayReply ConsoleRoutes::page(const RelayRequest &request)
{
    if (!caller(request))
        return signInFirst();
    const QString id = decoded(request.capture(1));
    // Passed on before reach is considered, since the id may belong to another family's
    // conversation.
    if (!_conversations.count(id))
        return RelayReply::pass();
    if (!reachesConversation(request, id))
        return RelayReply::error(404, QStringLiteral("Разговор не найден"));
    static const std::vector<Json> nothing;
    return RelayReply::json(archivePage(id, archiveCurrent(id) ? _archive.items(id) : nothing, request.query));
}

void ConsoleRoutes::addCommandRoutes()
{
    _relay.route("GET", QStringLiteral("/api/jobs"), [this](const RelayRequest &request) { return jobList(request); });
    // An empty conversation tells command() to take the host and project from the body; the route
    // below takes them from the conversation in the path.
    _relay.route("POST", QStringLiteral("/api/commands"),
                    [this](const RelayRequest &request) { return command(request, QString()); });
    _relay.route("POST", QStringLiteral("/api/conversations/([^/]+)/commands"),
                    [this](const RelayRequest &request) { return command(request, decoded(request.capture(1))); });
    _relay.route("POST", QStringLiteral("/api/jobs/([^/]+)/(stop|reply)"),
                    [this](const RelayRequest &request) { return jobAction(request); });
}

// A reference into the index, so it must not be held while jobs are added or removed.
const std::vector<std::uint64_t> &ConsoleRoutes::jobsOf(const QString &network) const
{
    static const std::vector<std::uint64_t> none;
    const auto found = _jobsOfNetwork.find(network);
    return found == _jobsOfNetwork.end() ? none : found->second;
}

// A network's jobs, oldest first; "offset" and "limit" in the query take a part of them.
// What a listing costs is what it lists: the network's jobs are found by their index, not
// by a walk over everyone's.
RelayReply ConsoleRoutes::jobList(const RelayRequest &request)
{
    const std::optional<RelayServer::Caller> from = caller(request);
    if (!from)
        return signInFirst();
    // A value that is missing, negative or not a number falls back to the default, which for the
    // limit is the whole list.
    const auto number = [&request](const char *key, qint64 otherwise) {
        bool ok = false;
        const qint64 value = request.query.queryItemValue(QLatin1String(key)).toLongLong(&ok);
        return ok && value >= 0 ? value : otherwise;
    };
    if (from->network.isEmpty())
        return RelayReply::json(Json::array());
    const std::vector<std::uint64_t> &numbers = jobsOf(from->network);
    // The offset is clamped first and the limit to what remains after it. With 10 jobs, offset 8
    // and limit 5 list the last two; offset 50 becomes 10, leaves a limit of 0 and gives an empty
    // array.
    const qint64 offset = std::min<qint64>(number("offset", 0), qint64(numbers.size()));
    const qint64 limit = std::min<qint64>(number("limit", qint64(numbers.size())), qint64(numbers.size()) - offset);
    // One text is kept for a network, that of the last part asked for; another offset or limit
    // replaces it. Even an empty listing is written as "[]", so an empty text means that nothing
    // is kept.
    Listed &kept = _listed[from->network];
    if (kept.text.isEmpty() || kept.offset != offset || kept.limit != limit) {
        // Written job by job as the array's text: a copy of every job listed only to write
        // it cost as much again on the relay's thread.
        std::string listed = "[";
        for (qint64 i = offset; i < offset + limit; ++i) {
            const std::optional<std::size_t> at = positionOf(numbers[std::size_t(i)]);
            if (!at)
                continue;
            // Judged by the text and not by the index: if the first number were skipped above, a
            // test on the index would put a comma right after the bracket.
            if (listed.size() > 1)
                listed += ',';
            listed += compactJson(_jobs[*at]);
        }
        listed += ']';
        kept = Listed{offset, limit, QByteArray(listed.data(), qsizetype(listed.size()))};
    }
    return RelayReply::text(200, kept.text, "application/json");
}

RelayReply ConsoleRoutes::jobAction(const RelayRequest &request)
{
    const std::optional<RelayServer::Caller> from = caller(request);
    if (!from)
        return signInFirst();
    const QString id = decoded(request.capture(1));
    Json *found = job(id);
    if (!found || !_relay.reaches(*from, jsonString(*found, "host_id")))
        return RelayReply::error(404, QStringLiteral("Задача не найдена"));
    const Json &body = request.json();
    if (!body.is_object())
        return RelayReply::error(422, QStringLiteral("Некорректная команда"));
    // A copy for the callback, since the pointer from job() would not survive a change to the list
    // of jobs.
    const Json taken = *found;
    const QString kind = request.capture(2);
    // A false from the callback means the action was not taken on, and the client is told to try
    // later. With no callback set, the request is simply answered.
    if (onJobAction && !onJobAction(taken, kind, body, from->device))
        return RelayReply::error(429, QStringLiteral("Слишком много команд ждут компьютер. Повторите позже"));
    return RelayReply::json(Json::object());
}

RelayReply ConsoleRoutes::command(const RelayRequest &request, const QString &conversation)
{
    const std::optional<RelayServer::Caller> from = caller(request);
    if (!from)
        return signInFirst();
    const Json &body = request.json();
    if (!body.is_object() || !jsonMember(body, "command_id").is_string())
        return RelayReply::error(422, QStringLiteral("Некорректная команда"));
    QString host = jsonString(body, "host_id");
    QString project = jsonString(body, "project_id");
    // A conversation in the path decides the host and project, whatever the body says of them; its
    // reach is checked before either is used.
    if (!conversation.isEmpty()) {
        const auto found = _conversations.find(conversation);
        if (found == _conversations.end() || !reaches(request, jsonString(found->second, "host_id")))
            return RelayReply::error(404, QStringLiteral("Разговор не найден"));
        host = jsonString(found->second, "host_id");
        project = jsonString(found->second, "project_id");
    }
    // A command id that is too long is refused rather than cut, because two long ids could become
    // the same one and the second command would be taken for a repeat.
    if (!_hosts.count(host) || !_relay.reaches(*from, host) || jsonString(body, "command_id").size() > 128)
        return RelayReply::error(422, QStringLiteral("Некорректная команда"));
    const QString commandId = jsonString(body, "command_id");
    // The relay takes a command id once: a repeated post gets the same job, and nothing
    // goes to the host again.
    Json *job = jobOf(commandId);
    // The command ids are shared by all networks, so the job found may be someone else's; its id
    // and state are then not given away.
    if (job && !_relay.reaches(*from, jsonString(*job, "host_id")))
        return RelayReply::error(409, QStringLiteral("Команда с таким номером уже принята"));
    if (!job) {
        const QString network = _relay.networkOfDevice(host);
        // Making room is tried only when the shares are full, and the shares are asked again
        // afterwards, because jobs still open cannot be dropped.
        if (!_jobShares.fits(request.user, network, 1))
            makeRoomForJob(request.user, network);
        if (!_jobShares.fits(request.user, network, 1))
            return RelayReply::error(429, QStringLiteral("Слишком много незавершённых задач. Дождитесь их окончания и повторите"));
        Json made = Json::object();
        made["id"] = RelayIdMaker::make("job-");
        made["host_id"] = toStd(host);
        made["project_id"] = toStd(project);
        made["command_id"] = toStd(commandId);
        made["state"] = "queued";
        made["detail"] = "";
        // The job is in the list and its indexes before the callback runs, so the callback can
        // already find it by id or command id.
        addJob(made, request.user, network);
        _relay.changed("jobs", jsonString(made, "id"));
        if (onNewCommand)
            onNewCommand(made, body, conversation, from->device);
        // Looked up again after the callback, so the answer carries the state as the callback left
        // it and not the one in `made`.
        job = jobOf(commandId);
    }
    Json answer = Json::object();
    answer["job_id"] = (*job)["id"];
    answer["state"] = (*job)["state"];
    return RelayReply::json(answer);
}

} // namespace tessary::localrelay
