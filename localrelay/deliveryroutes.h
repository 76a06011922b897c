#pragma once

#include "common/json.h"

#include <QObject>
#include <QString>
#include <map>
#include <set>
#include <string>

namespace tessary::localrelay {

class AuthRoutes;
class ConsoleRoutes;
class RelayServer;

// The relay between consoles and hosts: it joins the console family (ConsoleRoutes) to the
// hosts' channels. A host's view ("/api/hosts/<id>/view", and under every conversation of
// it) is its latest snapshot with what the relay adds itself: "online" while its channel is
// open, and the relay's own permissions ("relay_full_access", "relay_file_transfer",
// "relay_model_selection", "relay_dictation"). A command whose job the console family made
// goes out at once as a "command" frame with "job_id" and the poster's device as
// "sender_id" on that host's channel; one posted to a conversation also names the
// conversation, its folder and agent thread, as the console signed them. A job's stop and
// reply go out as "stop" and "approval" frames. The host's "job_state" frames move the
// job's state, and only those of the jobs given to that host. A delivered frame can be sent
// again, as a relay does after it lost track of a delivery.
class DeliveryRoutes : public QObject
{
    Q_OBJECT
public:
    DeliveryRoutes(RelayServer &relay, AuthRoutes &auth, ConsoleRoutes &console, QObject *parent = nullptr);

    // Sends a delivered job's frame again, exactly as before; false for an unknown job.
    bool redeliver(const std::string &job);

    // What the hosts' views may hold together.
    static constexpr qint64 kViewBudget = 256LL * 1024 * 1024;

private:
    QString deviceOf(const QString &token) const;
    void hostSaid(const QString &token, const Json &message);
    void channelsChanged();
    void keepView(const QString &host, Json view);
    void deliver(const QString &host, const std::string &job, Json frame);
    void command(const Json &job, const Json &body, const QString &conversation, const QString &sender);
    void jobAction(const Json &job, const QString &kind, const Json &body, const QString &sender);

    RelayServer &_relay;
    AuthRoutes &_auth;
    ConsoleRoutes &_console;
    std::map<std::string, std::pair<QString, Json>> _delivered;   // by job id: the host and the frame
    std::set<QString> _served;   // hosts whose views come from their snapshots
    std::map<QString, qint64> _viewBytes;
};

} // namespace tessary::localrelay
