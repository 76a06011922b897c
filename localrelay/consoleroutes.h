#pragma once

#include "common/json.h"
#include "localrelay/authroutes.h"
#include "localrelay/conversationlist.h"
#include "localrelay/fairbudget.h"
#include "localrelay/messagearchive.h"
#include "localrelay/relayserver.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <set>
#include <vector>

namespace tessary::localrelay {

// The relay's console family: host views, the account's current
// conversation and its shared selection ("/select" with a revision), conversations resolved
// for a host and folder, commands and the jobs they make (whose states their hosts move), a
// job's stop and reply, and a conversation's archive pages ("/messages"). Every path wants
// a session of AuthRoutes and reaches only the hosts of its own network: their views, the
// conversations and jobs on them, and its network's own current conversation.
class ConsoleRoutes
{
public:
    ConsoleRoutes(RelayServer &relay, AuthRoutes &auth);

    // Where a relay that serves hosts hands things on (DeliveryRoutes): a command whose job
    // was just made, with the conversation it was posted to (empty for "/api/commands") and
    // the device that posted it; and a job's stop or reply ("stop", "reply").
    std::function<void(const Json &job, const Json &body, const QString &conversation, const QString &sender)>
        onNewCommand;
    // The action is refused when it cannot be kept for the host (false).
    std::function<bool(const Json &job, const QString &kind, const Json &body, const QString &sender)> onJobAction;

    // A conversation's answer: its host's view with the conversation's fields over it, and
    // how its archive pages ("history_paging", "archive_total").
    Json conversationAnswer(const QString &id) const;
    // A job to read or change: its network's listing is written again when next asked for.
    Json *jobOf(const QString &commandId);
    Json *job(const QString &jobId);
    // Jobs were changed by other means: every listing is written again.
    void jobsChanged() { _listed.clear(); }
    // Keeps each network's newest jobs and each host's newest conversations.
    void prune();

    // Every job counts, finished or not: a network, a user of the computer (whatever
    // accounts it uses) and all together hold so many; past them a network's oldest
    // finished job makes room, and a command that finds none is refused.
    static constexpr int kJobsPerNetwork = 200;
    static constexpr int kJobsPerUser = 1024;
    static constexpr int kJobsInAll = 8192;
    static constexpr int kConversationsPerHost = 256;

private:
    friend class RelayTables;
    friend class RoutesSeam;
    // The views of the hosts it serves are kept here.
    friend class DeliveryRoutes;
    // A network's current conversation (empty: none, 404), its revision
    // ("selection_revision") and the request id of the latest selection.
    struct Selection
    {
        QString current;
        qint64 revision = 1;
        QString last;
    };
    void addRoutes();
    void addConversationRoutes();
    void addCommandRoutes();
    std::optional<RelayServer::Caller> caller(const RelayRequest &request) const;
    bool reaches(const RelayRequest &request, const QString &host) const;
    bool reachesConversation(const RelayRequest &request, const QString &id) const;
    // The network's selection; a network that never selected has none.
    const Selection *selectionOf(const QString &network) const;
    RelayReply jobAction(const RelayRequest &request);
    RelayReply jobList(const RelayRequest &request);
    // The numbers of the network's jobs, oldest first (see `_jobNumbers`).
    const std::vector<std::uint64_t> &jobsOf(const QString &network) const;
    // Where the job of that number stands in `_jobs`, if it is still there.
    std::optional<std::size_t> positionOf(std::uint64_t number) const;
    RelayReply select(const RelayRequest &request);
    RelayReply page(const RelayRequest &request);
    RelayReply keepArchive(const RelayRequest &request);
    // The agent thread the conversation's folder has on its host now (empty: unknown).
    QString threadOf(const QString &id) const;
    // Whether the conversation's archive is that of the thread its folder has now.
    bool archiveCurrent(const QString &id) const;
    RelayReply command(const RelayRequest &request, const QString &conversation);
    QString conversationFor(const QString &host, const QString &project);
    // Jobs by id and by command id, their networks and holders: found without a scan.
    // Built again whenever the list is replaced (read back, edited); a job that goes or
    // comes changes only its own entries.
    void indexJobs();
    // The job at `at`, its network's listing forgotten.
    Json *touched(std::size_t at);
    // Adds a job at the end of the list and of its indexes, held by `user` and `network`.
    void addJob(const Json &job, const QString &user, const QString &network);
    void pruneJobs();
    void makeRoomForJob(const QString &user, const QString &network);
    void dropFinishedJobs(const std::optional<std::pair<QString, QString>> &making, qint64 room);
    // Takes the jobs at these positions out of the list and of their indexes.
    void removeJobs(const std::set<std::size_t> &going);
    // Keeps each host's newest conversations: of the one host, or of all with none named.
    void pruneConversations(const std::optional<QString> &host = std::nullopt);
    std::optional<std::size_t> jobAt(const std::map<std::string, std::uint64_t> &index, const std::string &value) const;
    bool jobOpen(const Json &job) const;

    RelayServer &_relay;
    AuthRoutes &_auth;
    // What "/api/hosts/<id>/view" answers: the host snapshot's keys and the relay's own
    // ("online", "relay_full_access", …). An unknown host answers 404.
    std::map<QString, Json> _hosts;
    // Conversations by id: {"host_id", "project_id"} plus what their answers add; members
    // whose name starts with "_" are the relay's own and never answered.
    ConversationList _conversations;
    // What hosts archived of their conversations ("/api/conversations/archive").
    MessageArchive _archive;
    // Jobs as "/api/jobs" lists them, made by posted commands.
    Json _jobs = Json::array();
    std::map<QString, Selection> _selections;   // by network
    // Each job in `_jobs` has a number that no other job had before it, in the list's
    // order: the indexes name jobs by number, so that a job taken out of the middle of the
    // list leaves every other entry as it was (rebuilding them all for each job that made
    // room cost the owner's every command a walk over everyone's jobs).
    std::vector<std::uint64_t> _jobNumbers;
    std::uint64_t _nextJobNumber = 0;
    std::map<std::string, std::uint64_t> _jobsById;
    std::map<std::string, std::uint64_t> _jobsByCommand;
    std::map<std::string, QString> _jobNetworks;   // by job id
    std::map<std::string, QString> _jobUsers;      // by job id: the user of the computer that posted it
    std::map<QString, std::vector<std::uint64_t>> _jobsOfNetwork;   // job numbers, oldest first
    FairBudget _jobShares{{kJobsPerUser, kJobsPerNetwork, kJobsInAll}};
    // The text of each network's last listing, kept until one of its jobs may have changed:
    // a crowd asking for the same list again and again has it written once.
    struct Listed
    {
        qint64 offset = 0;
        qint64 limit = 0;
        QByteArray text;
    };
    std::map<QString, Listed> _listed;
};

} // namespace tessary::localrelay
