#pragma once

// The relay's console family as the tests' relay serves it: host views, conversations and
// the shared network's current conversation as the test sets them, what was posted is kept
// (command bodies with "_path", selections with "_conversation", stops and replies with
// "_job"), a test moves a command's job as its host would (`advance`), has command posts
// taken and then never answered, and keeps some commands' jobs out of the list.
#include "localrelay/consoleroutes.h"
#include "relay-standin/relaystandin.h"
#include "relay-standin/standinrequest.h"

#include <functional>
#include <set>

namespace tessary::test {

class ConsoleStandin : public localrelay::ConsoleRoutes
{
public:
    ConsoleStandin(RelayStandin &relay, localrelay::AuthRoutes &auth);

    // What "/api/hosts/<id>/view" answers, by host.
    std::map<QString, Json> &hosts;
    // Conversations by id: {"host_id", "project_id", …}.
    localrelay::ConversationList &conversations;
    // The shared network's current conversation (empty: none) and its selection revision.
    QString &current;
    qint64 &revision;

    // The jobs as "/api/jobs" lists them; a test writes them only through these, which
    // keep the relay's indexes of them.
    const Json &jobs() const;
    void editJobs(const std::function<void(Json &jobs)> &edit);
    void setJobs(const Json &jobs);
    void addJob(const Json &job);

    std::vector<Json> commands;
    std::vector<Json> selects;
    std::vector<Json> stops;
    std::vector<Json> replies;
    // Every post taken, as "command", "select", "stop" or "reply" with its body.
    std::function<void(const QString &kind, const Json &body)> onPosted;

    // The next this many command posts are taken (their job made and handed on) and then
    // never answered, as when the answer is lost on the way back.
    int stalledCommands = 0;
    // Commands whose jobs the relay takes but never lists.
    std::set<QString> unlisted;

    // Moves the job of a command to a state; a completed folder or model command changes
    // the host's view as the host would. False when there is no such job.
    bool advance(const QString &commandId, const QString &state, const QString &detail = {});

private:
    void keep(const QString &kind, const Json &body);

    RelayStandin &_standin;
};

} // namespace tessary::test
